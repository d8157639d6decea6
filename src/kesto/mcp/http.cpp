#include "kesto/mcp/http.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "kesto/core/clock.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/log_throttle.hpp"
#include "kesto/core/mutex.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/random.hpp"
#include "kesto/mcp/jsonrpc.hpp"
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

// A warning that clients can make the server repeat (by reconnecting, re-initialising, sending
// foreign Host headers) is written at most once in this interval.
constexpr auto repeated_warning_interval = std::chrono::seconds(10);

template <typename... Args>
void warn_throttled(LogThrottle& throttle, const std::string& format, const Args&... args) {
  std::optional<std::size_t> held_back = throttle.admit();
  if (!held_back) return;
  if (*held_back == 0) return logger().warning(format, args...);
  logger().warning(format + " (%d more like it held back)", args..., *held_back);
}

// Every value of a header field, in arrival order.
std::vector<std::string> values_of(const Headers& headers, std::string_view lower_name) {
  std::vector<std::string> values;
  for (const auto& [name, value] : headers.fields()) {
    if (lower(name) == lower_name) values.push_back(value);
  }
  return values;
}

std::string printed_values(const std::vector<std::string>& values) {
  if (values.empty()) return "(none)";
  std::string printed;
  for (const std::string& value : values) printed += (printed.empty() ? "" : ", ") + quote(value);
  return printed;
}

// Whether the body of a POST is a JSON array, judged by its first byte that is not white space.
bool looks_like_batch(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '[';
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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

HttpReply empty_reply(int status) {
  HttpReply reply;
  reply.status = status;
  return reply;
}

// A payload to answer as an event stream, off the I/O threads.
struct StreamJob {
  Value payload;
  std::shared_ptr<HttpSession> session;
  RequestContext context;
};

// Whom a request is queued and counted for: the digest of its credential, or its address
// when it carries none. Known before any worker has verified the credential, so that a flood
// is refused without costing one; a caller cannot take another's place without its credential.
std::string admission_key(std::string_view authorization, const std::string& remote_address) {
  if (!authorization.empty()) return "credential:" + digest::sha256_hex(authorization).substr(0, 32);
  return "address:" + remote_address;
}

std::string admission_key(const HttpRequest& request) {
  return admission_key(request.headers.get("authorization").value_or(""), request.remote_address);
}

HttpReply too_many_requests(Admission::Refusal why, const AdmissionLimits& limits) {
  std::string message =
      why == Admission::Refusal::caller_limit
          ? (limits.per_caller > 0 ? "Too Many Requests: this caller already has " + std::to_string(limits.per_caller) +
                                         " requests queued or running; retry later"
                                   : std::string("Too Many Requests: this caller's requests already hold as many "
                                                 "body bytes as it may; retry later"))
          : std::string("Too Many Requests: the server is at its limit of requests queued or running; retry later");
  HttpReply reply = rpc_failure(429, jsonrpc::server_busy, message);
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

// What a request is answered with: a reply, or an event stream whose message is computed
// after its header has gone out.
struct Outcome {
  Outcome() = default;
  explicit Outcome(HttpReply answer) : reply(std::move(answer)) {}

  HttpReply reply;
  std::optional<StreamJob> stream;
};

std::string chunk(std::string_view text) {
  std::ostringstream out;
  out << std::hex << text.size() << "\r\n" << text << "\r\n";
  return out.str();
}

}  // namespace

bool pattern_allows(const std::vector<std::string>& patterns, std::string_view value) {
  if (value.empty()) return false;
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
  class Connection;

  const McpServer& mcp;
  HttpOptions options;
  Middleware middleware;
  // Declared before the I/O context and the pools: their queued work holds tickets.
  Admission admission;
  Admission large_bodies;
  struct Route {
    std::string method;
    std::string path;
    RouteHandler handler;
  };
  std::vector<Route> routes;
  int bound_port = -1;

  mutable Mutex sessions_mutex;
  std::map<std::string, std::shared_ptr<HttpSession>, std::less<>> sessions KESTO_GUARDED_BY(sessions_mutex);
  SessionBook book KESTO_GUARDED_BY(sessions_mutex);

  // Open connections per client address. Declared before the I/O context: connections still
  // queued there when it is destroyed give their place back.
  Mutex addresses_mutex;
  std::unordered_map<std::string, std::size_t> connections_per_address KESTO_GUARDED_BY(addresses_mutex);

  std::atomic<bool> stop_requested{false};

  // Answer bytes queued on all connections that their clients have not taken yet.
  std::atomic<std::size_t> pending_total{0};

  LogThrottle session_limit_warnings{repeated_warning_interval};
  LogThrottle security_warnings{repeated_warning_interval};
  LogThrottle connection_warnings{repeated_warning_interval};
  LogThrottle pending_warnings{repeated_warning_interval};
  LogThrottle admission_warnings{repeated_warning_interval};

  // The pool is declared last so that it is joined first, while the connections its calls
  // hold can still reach the I/O context.
  // The first loop also accepts; each loop is run by one thread, so a connection's events
  // wake the thread that serves it and no other. The other loops are declared first so that
  // they outlive the first: a pending accept there holds a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> more_loops;
  asio::io_context io{1};
  std::size_t next_loop = 0;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  // stop() writes a byte to this pipe: writing is all a signal handler may do.
  asio::posix::stream_descriptor stop_reader{io};
  int stop_writer = -1;
  FairPool pool;
  FairPool batch_pool;

  Impl(const McpServer& server, HttpOptions opts)
      : mcp(server),
        options(std::move(opts)),
        admission(options.admission),
        large_bodies(options.large_bodies),
        pool(std::max<std::size_t>(1, options.worker_threads), options.worker_threads_per_caller),
        batch_pool(std::max<std::size_t>(1, options.batch_worker_threads), 1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) raise_os_error(errno, "pipe");
    stop_reader.assign(fds[0]);
    stop_writer = fds[1];
  }
  ~Impl() {
    if (stop_writer >= 0) ::close(stop_writer);
  }

  // Takes a place for a connection from the address; false when it already holds its share.
  bool admit_connection(const std::string& address) {
    MutexLock lock(addresses_mutex);
    std::size_t& open = connections_per_address[address];
    if (options.max_connections_per_address > 0 && open >= options.max_connections_per_address) {
      if (open == 0) connections_per_address.erase(address);
      return false;
    }
    ++open;
    return true;
  }

  void release_connection(const std::string& address) {
    MutexLock lock(addresses_mutex);
    auto it = connections_per_address.find(address);
    if (it == connections_per_address.end()) return;
    if (--it->second == 0) connections_per_address.erase(it);
  }

  void accept();

  // -- sessions --------------------------------------------------------------------------

  std::shared_ptr<HttpSession> create_session(const std::string& caller_identity) {
    auto session = std::make_shared<HttpSession>();
    session->id = random_token(32);
    session->caller_identity = caller_identity;
    session->last_used = now_ticks();
    MutexLock lock(sessions_mutex);
    SessionBook::Evicted evicted =
        book.admit(session->id, caller_identity, options.max_sessions, options.max_sessions_per_principal);
    if (evicted.count > 0) {
      warn_throttled(session_limit_warnings, "Session limit %d %s reached — ending %d least recently used session(s)",
                     evicted.per_principal ? options.max_sessions_per_principal : options.max_sessions,
                     std::string(evicted.per_principal ? "per caller" : "overall"), evicted.count);
      for (const std::string& id : evicted.ids) sessions.erase(id);
    }
    sessions.emplace(session->id, session);
    return session;
  }

  // The session of the id when it exists and belongs to the caller, else none.
  std::shared_ptr<HttpSession> find_session(const std::string& id, const std::string& caller_identity) {
    MutexLock lock(sessions_mutex);
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second->caller_identity != caller_identity) return nullptr;
    it->second->last_used = now_ticks();
    book.touch(id, caller_identity);
    return it->second;
  }

  bool end_session(const std::string& id, const std::string& caller_identity) {
    MutexLock lock(sessions_mutex);
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second->caller_identity != caller_identity) return false;
    sessions.erase(it);
    book.forget(id, caller_identity);
    return true;
  }

  // -- the MCP endpoint ------------------------------------------------------------------

  // Every copy of Host and Origin counts: a request cannot pass with an allowed first copy
  // and a foreign second one.
  std::optional<HttpReply> check_security(const HttpRequest& request) {
    const TransportSecurity& security = options.security;
    if (!security.enabled) return std::nullopt;
    std::vector<std::string> hosts = values_of(request.headers, "host");
    if (hosts.size() != 1 || !pattern_allows(security.allowed_hosts, hosts.front())) {
      warn_throttled(security_warnings, "Refused a request with Host %s", printed_values(hosts));
      return rpc_failure(421, jsonrpc::bad_session, "Invalid Host header");
    }
    std::vector<std::string> origins = values_of(request.headers, "origin");
    if (origins.size() > 1 || (origins.size() == 1 && !pattern_allows(security.allowed_origins, origins.front()))) {
      warn_throttled(security_warnings, "Refused a request with Origin %s", printed_values(origins));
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

  Outcome serve_mcp(const HttpRequest& request, RequestContext& context) {
    if (auto refused = check_security(request)) return Outcome{*refused};
    if (request.method == "DELETE") {
      std::shared_ptr<HttpSession> session;
      if (auto refused = require_session(request, context, session)) return Outcome{*refused};
      end_session(session->id, context.caller_identity);
      // The client is done with the session: work it still has in progress is told to stop.
      session->state.cancel_all();
      return Outcome{empty_reply(200)};
    }
    if (request.method != "POST") {
      HttpReply refused = rpc_failure(405, jsonrpc::bad_session, "Method Not Allowed");
      refused.headers.emplace_back("Allow", "POST, DELETE");
      return Outcome{std::move(refused)};
    }
    auto content_type = request.headers.get("content-type");
    if (!content_type || lower(*content_type).rfind("application/json", 0) != 0) {
      return Outcome{
          rpc_failure(415, jsonrpc::bad_session, "Unsupported Media Type: Content-Type must be application/json")};
    }
    Accepts accepts = parse_accept(request.headers);
    if (!accepts.json && !accepts.event_stream) {
      return Outcome{rpc_failure(406, jsonrpc::bad_session,
                                 "Not Acceptable: Accept must allow application/json or text/event-stream")};
    }
    if (auto version = request.headers.get("mcp-protocol-version")) {
      if (!is_supported_protocol_version(*version)) {
        return Outcome{
            rpc_failure(400, jsonrpc::bad_session, "Bad Request: unsupported MCP-Protocol-Version " + *version)};
      }
    }
    Value payload;
    try {
      payload = jsonrpc::parse(request.body, options.max_depth);
    } catch (const std::exception&) {
      return Outcome{rpc_failure(400, jsonrpc::parse_error, "Parse error: the body is not valid JSON")};
    }

    bool is_initialize = payload.is_object() && jsonrpc::classify(payload) == jsonrpc::MessageKind::request &&
                         payload["method"] == "initialize";
    std::shared_ptr<HttpSession> session;
    if (is_initialize) {
      if (request.headers.get("mcp-session-id")) {
        return Outcome{HttpReply::json(400, jsonrpc::make_error(payload["id"], jsonrpc::invalid_request,
                                                                "Invalid Request: initialize starts a new session and "
                                                                "must not carry Mcp-Session-Id"))};
      }
      SessionState fresh;
      std::optional<Value> reply = mcp.handle_message(payload, fresh, context);
      if (!reply || reply->contains("error")) return Outcome{HttpReply::json(400, reply ? *reply : Value())};
      session = create_session(context.caller_identity);
      session->state.set_initialized(fresh.protocol_version(), fresh.client_info());
      HttpReply answer = HttpReply::json(200, *reply);
      if (!accepts.json) {
        answer.content_type = "text/event-stream";
        answer.body = "event: message\ndata: " + answer.body + "\n\n";
      }
      answer.headers.emplace_back("Mcp-Session-Id", session->id);
      return Outcome{answer};
    }
    if (payload.is_array()) {
      for (const Value& message : payload) {
        if (message.is_object() && message.contains("method") && message["method"] == "initialize") {
          return Outcome{HttpReply::json(400, jsonrpc::make_error(jsonrpc::id_of(message), jsonrpc::invalid_request,
                                                                  "Invalid Request: initialize must be sent alone"))};
        }
      }
    }
    if (auto refused = require_session(request, context, session)) return Outcome{*refused};
    context.session_id = session->id;
    context.session_identity = session->id;
    context.protocol_version = session->state.protocol_version();
    if (payload.is_array() && !batches_allowed(context.protocol_version)) {
      return Outcome{HttpReply::json(400, *mcp.handle_payload(payload, session->state, context))};
    }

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
      return Outcome{HttpReply::json(400, reply ? *reply : Value())};
    }
    if (!needs_answer) {
      mcp.handle_payload(payload, session->state, context);
      return Outcome{empty_reply(202)};
    }
    if (accepts.event_stream && (long_running || !accepts.json)) {
      Outcome streamed;
      streamed.stream = StreamJob{std::move(payload), session, context};
      return streamed;
    }
    std::optional<std::string> answer = mcp.answer_payload(payload, session->state, context, options.max_answer_bytes);
    if (!answer) return Outcome{empty_reply(202)};
    HttpReply reply;
    reply.content_type = "application/json";
    reply.body = std::move(*answer);
    return Outcome{std::move(reply)};
  }

  // The workers that answer a request: batches at the MCP endpoint have their own.
  FairPool& workers_for(const HttpRequest& request) {
    bool batch = request.method == "POST" && request.path == options.mcp_path && looks_like_batch(request.body);
    return batch ? batch_pool : pool;
  }

  // Takes room for `bytes` more unsent answer bytes in the total bound; false when there is
  // none, and then nothing is taken.
  bool reserve_pending(std::size_t bytes) {
    std::size_t before = pending_total.fetch_add(bytes);
    if (before + bytes <= options.max_pending_bytes_total) return true;
    pending_total.fetch_sub(bytes);
    return false;
  }

  // -- routing ---------------------------------------------------------------------------

  // Answers one request: the middleware, then the MCP endpoint, then the plain routes. Runs
  // on a pool worker. `client_gone` is stopped when the client closes its connection.
  Outcome serve(const HttpRequest& request, std::stop_token client_gone) {
    RequestContext context;
    context.transport = TransportKind::http;
    context.stop = std::move(client_gone);
    context.headers = request.headers;
    context.remote_address = request.remote_address;
    try {
      if (middleware) {
        if (auto answer = middleware(request, context)) return Outcome{*answer};
      }
      if (request.path == options.mcp_path) return serve_mcp(request, context);
      bool path_known = false;
      for (const Route& route : routes) {
        if (route.path != request.path) continue;
        path_known = true;
        if (route.method == request.method) return Outcome{route.handler(request)};
      }
      if (path_known) {
        HttpReply refused = HttpReply::json(405, Value{{"error", "method_not_allowed"}});
        refused.headers.emplace_back("Allow", allowed_methods(request.path));
        return Outcome{std::move(refused)};
      }
      return Outcome{HttpReply::json(404, Value{{"error", "not_found"}})};
    } catch (const std::exception& e) {
      logger().error("HTTP %s %s failed — %s", request.method, request.path, e.what());
      return Outcome{rpc_failure(500, jsonrpc::internal_error, "Internal error")};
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
};

// One client connection. Its handlers run on the connection's strand; reading, waiting and
// writing hold no thread, and the request itself is answered on the pool.
class StreamableHttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket, std::string address, int port)
      : server_(server),
        stream_(std::move(socket)),
        ticker_(stream_.get_executor()),
        peer_watch_(stream_.get_executor()),
        address_(std::move(address)),
        port_(port) {}
  ~Connection() { server_.release_connection(address_); }

  void start() {
    // Only the worker's immediate send of an answer writes synchronously; it must never wait.
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    read_header();
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;
  // Bytes of an answer waiting to be written.
  struct Piece {
    std::string bytes;
    bool last = false;
  };

  int seconds(int configured) const { return std::max(1, configured); }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(server_.options.max_body_bytes);
    // The first request may take the header deadline; a kept-alive connection waits for the
    // next one at most the keep-alive time.
    int wait = served_ == 0 ? server_.options.header_timeout_seconds : server_.options.keep_alive_timeout_seconds;
    stream_.expires_after(std::chrono::seconds(seconds(wait)));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    stream_.expires_never();
    if (ec) return refuse_framing(ec, false);
    if (parser_->is_done()) return dispatch();
    // A large body takes its room before it is read, so that many of them cannot hold more
    // memory than the bound while they arrive.
    const auto length = parser_->content_length();
    const std::size_t claimed = length ? static_cast<std::size_t>(*length) : server_.options.max_body_bytes;
    if (claimed > server_.options.large_body_bytes) {
      auto authorization = parser_->get()[bhttp::field::authorization];
      Admission::Refusal why = Admission::Refusal::none;
      body_ticket_ = server_.large_bodies.admit(
          admission_key(std::string_view(authorization.data(), authorization.size()), address_), claimed, &why);
      if (!body_ticket_) {
        warn_throttled(server_.admission_warnings, "Refused a request of %s:%d before its %d-byte body — %s", address_,
                       port_, claimed,
                       std::string(why == Admission::Refusal::caller_limit ? "its caller is at its limit"
                                                                           : "the server is at its limit"));
        // The body stays unread: the connection cannot carry another request.
        keep_alive_ = false;
        return send_reply(too_many_requests(why, server_.options.large_bodies), false);
      }
    }
    auto expect = parser_->get()[bhttp::field::expect];
    if (lower(std::string_view(expect.data(), expect.size())) == "100-continue") {
      auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(std::chrono::seconds(seconds(server_.options.write_timeout_seconds)));
      asio::async_write(stream_, asio::buffer(*text),
                        [self = shared_from_this(), text](beast::error_code write_ec, std::size_t) {
                          if (write_ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(std::chrono::seconds(seconds(server_.options.read_timeout_seconds)));
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->stream_.expires_never();
      if (ec) return self->refuse_framing(ec, true);
      self->dispatch();
    });
  }

  // A request that could not be read: a malformed or oversized one is answered at once and
  // the connection closed; a silent, slow or vanished client is just disconnected.
  void refuse_framing(beast::error_code ec, bool in_body) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == bhttp::error::partial_message) {
      return close();
    }
    keep_alive_ = false;
    HttpReply reply;
    if (ec == bhttp::error::body_limit && !(in_body && parser_->chunked())) {
      reply = rpc_failure(413, jsonrpc::invalid_request, "Request body too large");
    } else if (ec == bhttp::error::header_limit) {
      reply = rpc_failure(431, jsonrpc::invalid_request, "Request header fields too large");
    } else {
      reply = rpc_failure(400, jsonrpc::invalid_request, "Bad Request: " + ec.message());
    }
    if (server_.options.access_log) {
      logger().debug("%s:%d - \"%s\" %d", address_, port_, std::string("(unreadable request)"), reply.status);
    }
    send_reply(reply, false);
  }

  void dispatch() {
    ++served_;
    const auto& message = parser_->get();
    keep_alive_ = message.keep_alive() && served_ < std::max<std::size_t>(1, server_.options.keep_alive_max_requests);
    head_ = message.method() == bhttp::verb::head;
    auto request = std::make_shared<HttpRequest>();
    std::string_view method(message.method_string().data(), message.method_string().size());
    request->method = head_ ? "GET" : std::string(method);
    std::string_view target(message.target().data(), message.target().size());
    request->path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : message) {
      request->headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request->body = std::move(parser_->get().body());
    request->remote_address = address_;
    request->remote_port = port_;
    Admission::Refusal why = Admission::Refusal::none;
    std::shared_ptr<Admission::Ticket> ticket =
        server_.admission.admit(admission_key(*request), request->body.size(), &why);
    if (!ticket) {
      warn_throttled(server_.admission_warnings, "Refused a request of %s:%d — %s", address_, port_,
                     std::string(why == Admission::Refusal::caller_limit ? "its caller is at its limit"
                                                                         : "the server is at its limit"));
      body_ticket_.reset();
      return send_reply(too_many_requests(why, server_.options.admission), keep_alive_);
    }
    call_stop_ = std::stop_source();
    watch_peer();
    FairPool& workers = server_.workers_for(*request);
    workers.post(ticket->caller(), [self = shared_from_this(), request, ticket, body = std::move(body_ticket_),
                                    gone = call_stop_.get_token()] {
      // The client went away while the request waited: nobody is left to answer.
      if (gone.stop_requested()) {
        if (self->server_.options.access_log) {
          logger().debug("%s:%d - \"%s %s\" dropped unrun: its client had gone", self->address_, self->port_,
                         request->method, request->path);
        }
        asio::post(self->stream_.get_executor(), [self] { self->close(); });
        return;
      }
      auto outcome = std::make_shared<Outcome>(self->server_.serve(*request, gone));
      if (self->server_.options.access_log) {
        logger().debug("%s:%d - \"%s %s\" %d", self->address_, self->port_, request->method, request->path,
                       outcome->stream ? 200 : outcome->reply.status);
      }
      if (outcome->stream) {
        asio::post(self->stream_.get_executor(),
                   [self, outcome, ticket] { self->start_stream(std::move(*outcome->stream), ticket); });
        return;
      }
      // Nothing else touches the connection while its request is answered, so the worker
      // sends the answer itself when the socket takes it at once: the client does not wait
      // for an I/O thread to wake. What the socket does not take goes out from the strand.
      auto bytes = std::make_shared<const std::string>(self->render(outcome->reply, self->keep_alive_));
      outcome.reset();
      std::size_t sent = self->send_now(*bytes);
      asio::post(self->stream_.get_executor(), [self, bytes, sent] {
        if (sent == bytes->size()) return self->answered();
        // Only the rest is kept, so that what a client leaves untaken is what it holds.
        self->enqueue(bytes->substr(sent), true);
      });
    });
  }

  // While a request is answered nothing reads the connection, so a client that goes away would
  // go unnoticed until the answer is written. A duplicate of the socket is watched instead (the
  // socket itself stays the worker's to write): end of file or an error there stops the call.
  // Bytes of a next request end the watch; they wait in the socket until the answer is out.
  void watch_peer() {
    stop_watching();
    const int fd = ::fcntl(stream_.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    beast::error_code ec;
    peer_watch_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    wait_for_peer();
  }

  void wait_for_peer() {
    peer_watch_.async_wait(
        asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec || !self->peer_watch_.is_open()) return;
          char byte = 0;
          const ssize_t n = ::recv(self->peer_watch_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->wait_for_peer();
          if (n <= 0) {
            logger().debug("%s:%d closed its connection before its answer — its request is told to stop",
                           self->address_, self->port_);
            self->call_stop_.request_stop();
          }
          self->stop_watching();
        });
  }

  void stop_watching() {
    beast::error_code ignored;
    if (peer_watch_.is_open()) peer_watch_.close(ignored);
  }

  // Writes what the socket takes without waiting; returns how much that was.
  std::size_t send_now(const std::string& bytes) {
    std::size_t sent = 0;
    beast::error_code ec;
    while (sent < bytes.size()) {
      std::size_t n = stream_.socket().write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
      if (ec) break;
      sent += n;
    }
    return sent;
  }

  // A client that reuses a kept-alive connection after the server has closed it loses that
  // request; told the idle limit, clients drop the connection before the server does.
  template <class Fields>
  void advertise_idle_limit(bhttp::header<false, Fields>& response) const {
    response.set("Keep-Alive", "timeout=" + std::to_string(seconds(server_.options.keep_alive_timeout_seconds)));
  }

  std::string render(const HttpReply& reply, bool keep_alive) const {
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    if (!reply.body.empty() || !reply.content_type.empty()) {
      response.set(bhttp::field::content_type, reply.content_type.empty() ? "text/plain" : reply.content_type);
    }
    response.keep_alive(keep_alive);
    if (keep_alive) advertise_idle_limit(response);
    response.content_length(reply.body.size());
    std::ostringstream head;
    head << response.base();
    std::string bytes = head.str();
    if (!head_) bytes += reply.body;
    return bytes;
  }

  void send_reply(const HttpReply& reply, bool keep_alive) {
    keep_alive_ = keep_alive;
    enqueue(render(reply, keep_alive), true);
  }

  // Comment lines keep the stream alive while the call runs on the pool; then one "message"
  // event carries the answer.
  void start_stream(StreamJob job, std::shared_ptr<Admission::Ticket> ticket) {
    bhttp::response<bhttp::empty_body> response{bhttp::status::ok, 11};
    response.set(bhttp::field::content_type, "text/event-stream");
    response.set(bhttp::field::cache_control, "no-cache");
    response.keep_alive(keep_alive_);
    if (keep_alive_) advertise_idle_limit(response);
    response.chunked(true);
    std::ostringstream out;
    out << response.base();
    enqueue(out.str() + chunk(": stream open\n\n"), false);
    tick();
    auto shared_job = std::make_shared<StreamJob>(std::move(job));
    FairPool& workers = shared_job->payload.is_array() ? server_.batch_pool : server_.pool;
    const std::string caller = ticket->caller();
    workers.post(caller, [self = shared_from_this(), shared_job, ticket = std::move(ticket)] {
      std::optional<std::string> answer = self->server_.mcp.answer_payload(
          shared_job->payload, shared_job->session->state, shared_job->context, self->server_.options.max_answer_bytes);
      std::string tail = answer ? chunk("event: message\ndata: " + *answer + "\n\n") : std::string();
      asio::post(self->stream_.get_executor(), [self, tail = std::move(tail)] {
        self->ticker_.cancel();
        self->streaming_ = false;
        self->enqueue(tail + "0\r\n\r\n", true);
      });
    });
  }

  void tick() {
    streaming_ = true;
    ticker_.expires_after(std::chrono::seconds(seconds(server_.options.keep_alive_comment_seconds)));
    ticker_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->streaming_ || self->closed_) return;
      self->enqueue(chunk(": keep-alive\n\n"), false);
      self->tick();
    });
  }

  // Queues bytes of the answer; `last` marks the end of the answer, after which the next
  // request is read or the connection closed. Bytes that would pass the bound of unsent
  // answer bytes, the connection's own or the total, close the connection instead.
  void enqueue(std::string bytes, bool last) {
    if (closed_) return;
    const std::size_t size = bytes.size();
    const HttpOptions& options = server_.options;
    if (pending_ + size > options.max_pending_bytes_per_connection) {
      warn_throttled(server_.pending_warnings,
                     "Closed the connection of %s:%d — its client has not taken %d answer bytes (at most %d a "
                     "connection)",
                     address_, port_, pending_ + size, options.max_pending_bytes_per_connection);
      return close();
    }
    if (!server_.reserve_pending(size)) {
      warn_throttled(server_.pending_warnings,
                     "Closed the connection of %s:%d — its %d answer bytes would pass the %d that clients may leave "
                     "untaken in all",
                     address_, port_, size, options.max_pending_bytes_total);
      return close();
    }
    pending_ += size;
    outbox_.push_back(Piece{std::move(bytes), last});
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    stream_.expires_after(std::chrono::seconds(seconds(server_.options.write_timeout_seconds)));
    asio::async_write(stream_, asio::buffer(outbox_.front().bytes),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    stream_.expires_never();
    writing_ = false;
    // Closed while the write was under way: the outbox is gone.
    if (closed_) return;
    if (ec) return close();
    bool last = outbox_.front().last;
    release_pending(outbox_.front());
    outbox_.pop_front();
    if (!outbox_.empty()) return write_next();
    if (last) answered();
  }

  void release_pending(const Piece& piece) {
    pending_ -= piece.bytes.size();
    server_.pending_total.fetch_sub(piece.bytes.size());
  }

  // The whole answer is out: read the next request or end the connection. Only now is the
  // next request read, so a client that leaves its answer untaken has no further one built,
  // however many requests it sent ahead.
  void answered() {
    if (closed_) return;
    stop_watching();
    if (keep_alive_ && !server_.stop_requested) return read_header();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    close();
  }

  void close() {
    closed_ = true;
    streaming_ = false;
    ticker_.cancel();
    stop_watching();
    // A call still under way has no one left to answer.
    call_stop_.request_stop();
    for (const Piece& piece : outbox_) release_pending(piece);
    outbox_.clear();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  Impl& server_;
  beast::tcp_stream stream_;
  // Room for a header and a piece of a body at a time: a body is moved into the request as it
  // is read, so a large one is not held twice.
  beast::flat_buffer buffer_{256 * 1024};
  // The room a large body took before it was read; handed on with the request.
  std::shared_ptr<Admission::Ticket> body_ticket_;
  std::optional<Parser> parser_;
  asio::steady_timer ticker_;
  // A duplicate descriptor of the socket, watched while a request is answered.
  asio::posix::stream_descriptor peer_watch_;
  // Stopped when the client of the request being answered goes away.
  std::stop_source call_stop_;
  std::string address_;
  int port_ = 0;
  std::size_t served_ = 0;
  bool keep_alive_ = false;
  bool head_ = false;
  bool writing_ = false;
  bool streaming_ = false;
  bool closed_ = false;
  std::deque<Piece> outbox_;
  // The bytes of outbox_ not yet written.
  std::size_t pending_ = 0;
};

void StreamableHttpServer::Impl::accept() {
  asio::io_context& loop = next_loop == 0 ? io : *more_loops[next_loop - 1];
  next_loop = (next_loop + 1) % (more_loops.size() + 1);
  acceptor.async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
    if (stop_requested || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing failure: try again shortly rather than spin.
      logger().warning("Accepting a connection failed — %s", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    beast::error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    std::string address = peer_ec ? std::string() : peer.address().to_string();
    if (!admit_connection(address)) {
      warn_throttled(connection_warnings, "Refused a connection from %s — it already holds %d", address,
                     options.max_connections_per_address);
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      // Answers are written in one send, but a stream's pieces follow each other; without
      // TCP_NODELAY, Nagle's algorithm holds a piece until the client's delayed ACK.
      socket.set_option(tcp::no_delay(true), peer_ec);
      std::make_shared<Connection>(*this, std::move(socket), std::move(address), peer.port())->start();
    }
    accept();
  });
}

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
  auto fail = [&](const beast::error_code& ec) {
    throw OSError("cannot listen on " + host + ":" + std::to_string(port) + " — " + ec.message());
  };
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) fail(ec);
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail(ec);
  // SO_REUSEADDR only: a second server must not be able to bind the same port and silently
  // take part of the connections, as SO_REUSEPORT would allow.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    fail(ec);
  }
  impl_->bound_port = acceptor.local_endpoint().port();
  return impl_->bound_port;
}

void StreamableHttpServer::run() {
  std::signal(SIGPIPE, SIG_IGN);
  if (impl_->stop_requested) return;
  impl_->stop_reader.async_wait(asio::posix::stream_descriptor::wait_read, [impl = impl_.get()](beast::error_code) {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_retry.cancel();
    impl->io.stop();
    for (auto& loop : impl->more_loops) loop->stop();
  });
  for (std::size_t n = 1; n < std::max<std::size_t>(1, impl_->options.io_threads); ++n) {
    impl_->more_loops.push_back(std::make_unique<asio::io_context>(1));
  }
  impl_->accept();
  std::vector<std::thread> others;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& loop : impl_->more_loops) keep_running.push_back(asio::make_work_guard(*loop));
  for (auto& loop : impl_->more_loops) {
    others.emplace_back([loop = loop.get()] { loop->run(); });
  }
  impl_->io.run();
  for (auto& thread : others) thread.join();
  impl_->pool.join();
  impl_->batch_pool.join();
}

void StreamableHttpServer::stop() {
  impl_->stop_requested = true;
  const char byte = 1;
  // A full pipe already holds a stop request.
  [[maybe_unused]] ssize_t written = ::write(impl_->stop_writer, &byte, 1);
}

int StreamableHttpServer::port() const {
  return impl_->bound_port;
}

std::size_t StreamableHttpServer::pending_answer_bytes() const {
  return impl_->pending_total.load();
}

std::size_t StreamableHttpServer::session_count() const {
  MutexLock lock(impl_->sessions_mutex);
  return impl_->sessions.size();
}

}  // namespace kesto::mcp
