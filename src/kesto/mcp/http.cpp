#include "kesto/mcp/http.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "kesto/core/clock.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/jsonrpc.hpp"
#include "kesto/mcp/random.hpp"
#include "kesto/mcp/session_book.hpp"

namespace kesto::mcp {

namespace {

const Logger& logger() {
  static const Logger instance = get_logger("kesto.mcp.http");
  return instance;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

HttpReply rpc_failure(int status, int code, std::string_view message) {
  return HttpReply::json(status, jsonrpc::make_error(Value(), code, message));
}

// An MCP session of the HTTP transport.
struct HttpSession {
  std::string id;
  std::string caller_identity;
  SessionState state;
  std::atomic<std::int64_t> last_used{0};
};

std::int64_t now_ticks() {
  return monotonic_now().time_since_epoch().count();
}

// Which reply forms the client's Accept header allows. No header allows both.
struct Accepts {
  bool json = true;
  bool event_stream = false;
};

Accepts parse_accept(const Headers& headers) {
  auto accept = headers.get("accept");
  if (!accept) return Accepts{.json = true, .event_stream = false};
  std::string value = lower(*accept);
  bool any = value.find("*/*") != std::string::npos;
  Accepts result;
  result.json =
      any || value.find("application/json") != std::string::npos || value.find("application/*") != std::string::npos;
  result.event_stream = value.find("text/event-stream") != std::string::npos;
  if (!result.json && (any || value.find("text/*") != std::string::npos)) result.event_stream = true;
  return result;
}

}  // namespace

bool pattern_allows(const std::vector<std::string>& patterns, std::string_view value) {
  std::string given = lower(value);
  for (const std::string& pattern_text : patterns) {
    std::string pattern = lower(pattern_text);
    if (pattern == given) return true;
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ":*") == 0) {
      std::string base = pattern.substr(0, pattern.size() - 2);
      if (given == base) return true;
      if (given.size() > base.size() + 1 && given.compare(0, base.size(), base) == 0 && given[base.size()] == ':' &&
          all_digits(std::string_view(given).substr(base.size() + 1))) {
        return true;
      }
    }
  }
  return false;
}

HttpReply HttpReply::json(int status, const Value& body) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = jsonrpc::to_wire(body);
  return reply;
}

struct StreamableHttpServer::Impl {
  const McpServer& mcp;
  HttpOptions options;
  httplib::Server http;
  Middleware middleware;
  struct Route {
    std::string method;
    std::string path;
    RouteHandler handler;
  };
  std::vector<Route> routes;
  int bound_port = -1;

  mutable std::mutex sessions_mutex;
  std::map<std::string, std::shared_ptr<HttpSession>, std::less<>> sessions;
  SessionBook book;

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};

  Impl(const McpServer& server, HttpOptions opts) : mcp(server), options(std::move(opts)) {}

  // -- sessions --------------------------------------------------------------------------

  std::shared_ptr<HttpSession> create_session(const std::string& caller_identity) {
    auto session = std::make_shared<HttpSession>();
    session->id = random_token(32);
    session->caller_identity = caller_identity;
    session->last_used = now_ticks();
    std::lock_guard lock(sessions_mutex);
    SessionBook::Evicted evicted =
        book.admit(session->id, caller_identity, options.max_sessions, options.max_sessions_per_principal);
    if (evicted.count > 0) {
      logger().warning("Session limit %d %s reached — ending %d least recently used session(s)",
                       evicted.per_principal ? options.max_sessions_per_principal : options.max_sessions,
                       std::string(evicted.per_principal ? "per caller" : "overall"), evicted.count);
      for (const std::string& id : evicted.ids) sessions.erase(id);
    }
    sessions.emplace(session->id, session);
    return session;
  }

  // The session of the id when it exists and belongs to the caller, else none.
  std::shared_ptr<HttpSession> find_session(const std::string& id, const std::string& caller_identity) {
    std::lock_guard lock(sessions_mutex);
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second->caller_identity != caller_identity) return nullptr;
    it->second->last_used = now_ticks();
    book.touch(id, caller_identity);
    return it->second;
  }

  bool end_session(const std::string& id, const std::string& caller_identity) {
    std::lock_guard lock(sessions_mutex);
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second->caller_identity != caller_identity) return false;
    sessions.erase(it);
    book.forget(id, caller_identity);
    return true;
  }

  // -- the MCP endpoint ------------------------------------------------------------------

  std::optional<HttpReply> check_security(const HttpRequest& request) const {
    const TransportSecurity& security = options.security;
    if (!security.enabled) return std::nullopt;
    auto host = request.headers.get("host");
    if (!host || !pattern_allows(security.allowed_hosts, *host)) {
      logger().warning("Refused a request with Host %s", host ? *host : std::string("(none)"));
      return rpc_failure(421, jsonrpc::bad_session, "Invalid Host header");
    }
    auto origin = request.headers.get("origin");
    if (origin && !pattern_allows(security.allowed_origins, *origin)) {
      logger().warning("Refused a request with Origin %s", *origin);
      return rpc_failure(403, jsonrpc::bad_session, "Invalid Origin header");
    }
    return std::nullopt;
  }

  // Validates the session header of a request after initialize. Sets `session` or returns
  // the refusal.
  std::optional<HttpReply> require_session(const HttpRequest& request, const RequestContext& context,
                                           std::shared_ptr<HttpSession>& session) {
    auto id = request.headers.get("mcp-session-id");
    if (!id || id->empty()) {
      return rpc_failure(400, jsonrpc::bad_session, "Bad Request: Mcp-Session-Id header is required");
    }
    session = find_session(*id, context.caller_identity);
    if (!session) return rpc_failure(404, jsonrpc::session_not_found, "Session not found");
    return std::nullopt;
  }

  void serve_mcp(const HttpRequest& request, RequestContext& context, httplib::Response& res) {
    if (auto refused = check_security(request)) return write(*refused, res);
    if (request.method == "DELETE") {
      std::shared_ptr<HttpSession> session;
      if (auto refused = require_session(request, context, session)) return write(*refused, res);
      end_session(session->id, context.caller_identity);
      res.status = 200;
      return;
    }
    if (request.method != "POST") {
      res.status = 405;
      res.set_header("Allow", "POST, DELETE");
      return write(rpc_failure(405, jsonrpc::bad_session, "Method Not Allowed"), res);
    }
    auto content_type = request.headers.get("content-type");
    if (!content_type || lower(*content_type).rfind("application/json", 0) != 0) {
      return write(
          rpc_failure(415, jsonrpc::bad_session, "Unsupported Media Type: Content-Type must be application/json"), res);
    }
    Accepts accepts = parse_accept(request.headers);
    if (!accepts.json && !accepts.event_stream) {
      return write(rpc_failure(406, jsonrpc::bad_session,
                               "Not Acceptable: Accept must allow application/json or text/event-stream"),
                   res);
    }
    if (auto version = request.headers.get("mcp-protocol-version")) {
      if (!is_supported_protocol_version(*version)) {
        return write(
            rpc_failure(400, jsonrpc::bad_session, "Bad Request: unsupported MCP-Protocol-Version " + *version), res);
      }
    }
    Value payload;
    try {
      payload = json::parse(request.body, options.max_depth);
    } catch (const std::exception&) {
      return write(rpc_failure(400, jsonrpc::parse_error, "Parse error: the body is not valid JSON"), res);
    }

    bool is_initialize = payload.is_object() && jsonrpc::classify(payload) == jsonrpc::MessageKind::request &&
                         payload["method"] == "initialize";
    std::shared_ptr<HttpSession> session;
    if (is_initialize) {
      if (request.headers.get("mcp-session-id")) {
        return write(HttpReply::json(400, jsonrpc::make_error(payload["id"], jsonrpc::invalid_request,
                                                              "Invalid Request: initialize starts a new session and "
                                                              "must not carry Mcp-Session-Id")),
                     res);
      }
      SessionState fresh;
      std::optional<Value> reply = mcp.handle_message(payload, fresh, context);
      if (!reply || reply->contains("error")) return write(HttpReply::json(400, reply ? *reply : Value()), res);
      session = create_session(context.caller_identity);
      session->state.set_initialized(fresh.protocol_version(), fresh.client_info());
      HttpReply answer = HttpReply::json(200, *reply);
      if (!accepts.json) {
        answer.content_type = "text/event-stream";
        answer.body = "event: message\ndata: " + answer.body + "\n\n";
      }
      answer.headers.emplace_back("Mcp-Session-Id", session->id);
      return write(answer, res);
    }
    if (payload.is_array()) {
      for (const Value& message : payload) {
        if (message.is_object() && message.contains("method") && message["method"] == "initialize") {
          return write(HttpReply::json(400, jsonrpc::make_error(jsonrpc::id_of(message), jsonrpc::invalid_request,
                                                                "Invalid Request: initialize must be sent alone")),
                       res);
        }
      }
    }
    if (auto refused = require_session(request, context, session)) return write(*refused, res);
    context.session_id = session->id;
    context.session_identity = session->id;
    context.protocol_version = session->state.protocol_version();

    // A payload none of whose elements is a message is refused with 400; one that holds only
    // notifications and responses is accepted with 202; anything else is answered.
    bool valid_any = false;
    bool needs_answer = false;
    bool long_running = false;
    auto survey = [&](const Value& message) {
      jsonrpc::MessageKind kind = jsonrpc::classify(message);
      valid_any = valid_any || kind != jsonrpc::MessageKind::invalid;
      needs_answer = needs_answer || kind == jsonrpc::MessageKind::request || kind == jsonrpc::MessageKind::invalid;
      long_running = long_running || mcp.is_long_running(message);
    };
    if (payload.is_array()) {
      for (const Value& message : payload) survey(message);
    } else {
      survey(payload);
    }
    if (!valid_any) {
      std::optional<Value> reply = mcp.handle_payload(payload, session->state, context);
      return write(HttpReply::json(400, reply ? *reply : Value()), res);
    }
    if (!needs_answer) {
      mcp.handle_payload(payload, session->state, context);
      res.status = 202;
      return;
    }
    if (accepts.event_stream && (long_running || !accepts.json)) {
      return stream_reply(std::move(payload), session, context, res);
    }
    std::optional<Value> reply = mcp.handle_payload(payload, session->state, context);
    if (!reply) {
      res.status = 202;
      return;
    }
    write(HttpReply::json(200, *reply), res);
  }

  // Answers as an event stream: comment lines keep the connection alive while the call runs
  // on this worker, then one "message" event carries the answer.
  void stream_reply(Value payload, std::shared_ptr<HttpSession> session, RequestContext context,
                    httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    int interval = std::max(1, options.keep_alive_comment_seconds);
    const McpServer& server = mcp;
    res.set_chunked_content_provider(
        "text/event-stream", [&server, interval, payload = std::move(payload), session, context = std::move(context)](
                                 std::size_t, httplib::DataSink& sink) {
          std::mutex sink_mutex;
          std::condition_variable finished_cv;
          bool finished = false;
          bool writable = true;
          auto send = [&](const std::string& text) {
            if (writable && !sink.write(text.data(), text.size())) writable = false;
          };
          {
            std::lock_guard lock(sink_mutex);
            send(": stream open\n\n");
          }
          std::thread ticker([&] {
            std::unique_lock lock(sink_mutex);
            while (!finished) {
              if (finished_cv.wait_for(lock, std::chrono::seconds(interval), [&] { return finished; })) break;
              send(": keep-alive\n\n");
            }
          });
          std::optional<Value> reply = server.handle_payload(payload, session->state, context);
          {
            std::lock_guard lock(sink_mutex);
            finished = true;
          }
          finished_cv.notify_all();
          ticker.join();
          if (reply) send("event: message\ndata: " + jsonrpc::to_wire(*reply) + "\n\n");
          sink.done();
          return writable;
        });
  }

  // -- routing ---------------------------------------------------------------------------

  static void write(const HttpReply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type.empty() ? "text/plain" : reply.content_type);
    }
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequest request;
    request.method = req.method == "HEAD" ? "GET" : req.method;
    request.path = req.path;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these for its own bookkeeping; they did not come from the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      request.headers.add(name, value);
    }
    request.body = req.body;
    request.remote_address = req.remote_addr;
    request.remote_port = req.remote_port;

    RequestContext context;
    context.transport = TransportKind::http;
    context.headers = request.headers;
    context.remote_address = request.remote_address;
    try {
      if (middleware) {
        if (auto answer = middleware(request, context)) return write(*answer, res);
      }
      if (request.path == options.mcp_path) return serve_mcp(request, context, res);
      bool path_known = false;
      for (const Route& route : routes) {
        if (route.path != request.path) continue;
        path_known = true;
        if (route.method == request.method) return write(route.handler(request), res);
      }
      if (path_known) {
        res.set_header("Allow", allowed_methods(request.path));
        return write(HttpReply::json(405, Value{{"error", "method_not_allowed"}}), res);
      }
      write(HttpReply::json(404, Value{{"error", "not_found"}}), res);
    } catch (const std::exception& e) {
      logger().error("HTTP %s %s failed — %s", request.method, request.path, e.what());
      write(rpc_failure(500, jsonrpc::internal_error, "Internal error"), res);
    }
  }

  std::string allowed_methods(const std::string& path) const {
    std::string methods;
    for (const Route& route : routes) {
      if (route.path != path) continue;
      if (!methods.empty()) methods += ", ";
      methods += route.method;
    }
    return methods;
  }

  void configure() {
    std::size_t threads = std::max<std::size_t>(1, options.worker_threads);
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_payload_max_length(options.max_body_bytes);
    http.set_keep_alive_max_count(std::max<std::size_t>(1, options.keep_alive_max_requests));
    http.set_keep_alive_timeout(options.keep_alive_timeout_seconds);
    http.set_read_timeout(options.read_timeout_seconds, 0);
    http.set_write_timeout(options.write_timeout_seconds, 0);
    // Answers are written as headers and body in two sends; without TCP_NODELAY, Nagle's
    // algorithm holds the second until the client's delayed ACK (about 40 ms).
    http.set_tcp_nodelay(true);
    // httplib's default also sets SO_REUSEPORT, which lets a second server bind the same port
    // and silently take part of the connections; a busy port must be an error instead.
    http.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.Put(".*", handler);
    http.Patch(".*", handler);
    http.Delete(".*", handler);
    http.Options(".*", handler);
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Answers httplib produces itself (413 for an oversized body, 400 for a malformed
      // request line) get a JSON body like every other refusal.
      if (res.body.empty() && res.status == 413) {
        write(rpc_failure(413, jsonrpc::invalid_request, "Request body too large"), res);
      }
    });
    if (options.access_log) {
      http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        logger().info("%s:%d - \"%s %s\" %d", req.remote_addr, req.remote_port, req.method, req.path, res.status);
      });
    }
  }
};

StreamableHttpServer::StreamableHttpServer(const McpServer& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

StreamableHttpServer::~StreamableHttpServer() {
  stop();
}

void StreamableHttpServer::add_route(std::string method, std::string path, RouteHandler handler) {
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(handler)});
}

void StreamableHttpServer::set_middleware(Middleware middleware) {
  impl_->middleware = std::move(middleware);
}

int StreamableHttpServer::bind(const std::string& host, int port) {
  impl_->configure();
  int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) throw OSError("cannot listen on " + host + ":" + std::to_string(port));
  impl_->bound_port = bound;
  return bound;
}

void StreamableHttpServer::run() {
  std::signal(SIGPIPE, SIG_IGN);
  impl_->running = true;
  if (!impl_->stop_requested) impl_->http.listen_after_bind();
  impl_->running = false;
}

void StreamableHttpServer::stop() {
  impl_->stop_requested = true;
  // httplib ignores a stop request that arrives before its accept loop has started.
  while (impl_->running && !impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http.stop();
}

int StreamableHttpServer::port() const {
  return impl_->bound_port;
}

std::size_t StreamableHttpServer::session_count() const {
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->sessions.size();
}

}  // namespace kesto::mcp
