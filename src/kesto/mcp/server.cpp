#include "kesto/mcp/server.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/jsonrpc.hpp"

namespace kesto::mcp {

namespace {

Logger logger() {
  return get_logger("kesto.mcp.server");
}

// The first revision whose payloads carry one message each.
constexpr std::string_view first_revision_without_batches = "2025-06-18";

Value too_large(const Value& id) {
  return jsonrpc::make_error(id, jsonrpc::internal_error, "Response too large");
}

Value batch_refused(const std::string& version) {
  return jsonrpc::make_error(Value(), jsonrpc::invalid_request,
                             "Invalid Request: protocol version " + version + " does not allow batches");
}

}  // namespace

bool is_supported_protocol_version(std::string_view version) {
  return std::find(supported_protocol_versions.begin(), supported_protocol_versions.end(), version) !=
         supported_protocol_versions.end();
}

bool batches_allowed(std::string_view protocol_version) {
  // Revisions are dates, so their order is the order of their texts.
  return protocol_version.empty() || protocol_version < first_revision_without_batches;
}

std::string negotiate_protocol_version(std::string_view requested) {
  if (is_supported_protocol_version(requested)) return std::string(requested);
  return std::string(supported_protocol_versions.front());
}

bool SessionState::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

std::string SessionState::protocol_version() const {
  std::lock_guard lock(mutex_);
  return protocol_version_;
}

Value SessionState::client_info() const {
  std::lock_guard lock(mutex_);
  return client_info_;
}

void SessionState::set_initialized(std::string protocol_version, Value client_info) {
  std::lock_guard lock(mutex_);
  initialized_ = true;
  protocol_version_ = std::move(protocol_version);
  client_info_ = std::move(client_info);
}

std::stop_token SessionState::begin_request(const Value& id) {
  std::lock_guard lock(mutex_);
  std::stop_source source;
  // A request that starts after the client went away is stopped from the outset.
  if (ended_) source.request_stop();
  std::stop_token token = source.get_token();
  in_progress_.emplace(json::dump(id), std::move(source));
  return token;
}

void SessionState::end_request(const Value& id, const std::stop_token& token) {
  std::lock_guard lock(mutex_);
  auto [first, last] = in_progress_.equal_range(json::dump(id));
  for (auto it = first; it != last; ++it) {
    if (it->second.get_token() == token) {
      in_progress_.erase(it);
      return;
    }
  }
}

void SessionState::cancel_request(const Value& id) {
  std::lock_guard lock(mutex_);
  auto [first, last] = in_progress_.equal_range(json::dump(id));
  for (auto it = first; it != last; ++it) it->second.request_stop();
}

void SessionState::cancel_all() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto& [id, source] : in_progress_) source.request_stop();
}

McpServer::McpServer(ServerIdentity identity) : identity_(std::move(identity)) {}

Value McpServer::initialize(const Value& params, SessionState& session) const {
  if (!params.is_object()) throw jsonrpc::RpcError(jsonrpc::invalid_params, "initialize needs an object of params");
  // A session is initialised once: a second initialize would renegotiate what the first agreed
  // (the protocol version, and with it whether batches are allowed).
  if (session.initialized()) {
    throw jsonrpc::RpcError(jsonrpc::invalid_request, "Invalid Request: the session is already initialized");
  }
  std::string requested;
  auto version = params.find("protocolVersion");
  if (version != params.end()) {
    if (!version->is_string()) throw jsonrpc::RpcError(jsonrpc::invalid_params, "protocolVersion must be a string");
    requested = version->get<std::string>();
  }
  std::string agreed = negotiate_protocol_version(requested);
  Value client = params.contains("clientInfo") ? params["clientInfo"] : Value();
  session.set_initialized(agreed, client);

  Value tools = Value::object();
  tools["listChanged"] = false;
  Value capabilities = Value::object();
  capabilities["tools"] = std::move(tools);
  Value server_info = Value::object();
  server_info["name"] = identity_.name;
  server_info["version"] = identity_.version;
  Value result = Value::object();
  result["protocolVersion"] = agreed;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  if (!identity_.instructions.empty()) result["instructions"] = identity_.instructions;
  return result;
}

Value McpServer::dispatch(const std::string& method, const Value& params, SessionState& session,
                          const RequestContext& context) const {
  if (method == "initialize") return initialize(params, session);
  if (method == "ping") return Value::object();
  bool known = method == "tools/list" || method == "tools/call";
  if (!known) throw jsonrpc::RpcError(jsonrpc::method_not_found, "Method not found: " + method);
  if (!session.initialized()) {
    throw jsonrpc::RpcError(jsonrpc::invalid_request, "Received a request before initialization");
  }
  if (!params.is_null() && !params.is_object()) {
    throw jsonrpc::RpcError(jsonrpc::invalid_params, method + " needs an object of params");
  }
  if (method == "tools/list") return tools_.list();
  auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    throw jsonrpc::RpcError(jsonrpc::invalid_params, "tools/call needs the tool's \"name\" as a string");
  }
  Value arguments = params.contains("arguments") ? params["arguments"] : Value();
  RequestContext call_context = context;
  if (call_context.protocol_version.empty()) call_context.protocol_version = session.protocol_version();
  return tools_.call(name->get_ref<const std::string&>(), arguments, call_context);
}

std::optional<Value> McpServer::handle_message(const Value& message, SessionState& session,
                                               const RequestContext& context) const {
  std::string problem;
  switch (jsonrpc::classify(message, &problem)) {
    case jsonrpc::MessageKind::invalid:
      return jsonrpc::make_error(jsonrpc::id_of(message), jsonrpc::invalid_request, "Invalid Request: " + problem);
    case jsonrpc::MessageKind::response:
      return std::nullopt;
    case jsonrpc::MessageKind::notification:
      // No notification gets an answer: JSON-RPC forbids one.
      if (message["method"] == "notifications/cancelled") {
        const Value* params = message.contains("params") ? &message["params"] : nullptr;
        if (params && params->is_object() && params->contains("requestId")) {
          session.cancel_request((*params)["requestId"]);
        }
      }
      return std::nullopt;
    case jsonrpc::MessageKind::request:
      break;
  }
  const Value& id = message["id"];
  const std::string& method = message["method"].get_ref<const std::string&>();
  Value params = message.contains("params") ? message["params"] : Value();
  RequestContext request_context = context;
  request_context.stop = session.begin_request(id);
  struct Finish {
    SessionState& session;
    const Value& id;
    const std::stop_token& token;
    ~Finish() { session.end_request(id, token); }
  } finish{session, id, request_context.stop};
  // A transport that can tell its client went away stops context.stop; the request is then
  // stopped as a cancellation from the client would stop it.
  std::optional<std::stop_callback<std::function<void()>>> client_gone;
  if (context.stop.stop_possible()) {
    client_gone.emplace(context.stop, std::function<void()>([&session, &id] { session.cancel_request(id); }));
  }
  try {
    return jsonrpc::make_result(id, dispatch(method, params, session, request_context));
  } catch (const jsonrpc::RpcError& e) {
    return jsonrpc::make_error(id, e.code(), e.what(), e.data());
  } catch (const std::exception& e) {
    logger().error("Request %s failed — %s", method, e.what());
    return jsonrpc::make_error(id, jsonrpc::internal_error, "Internal error");
  } catch (...) {
    logger().error("Request %s failed — unknown error", method);
    return jsonrpc::make_error(id, jsonrpc::internal_error, "Internal error");
  }
}

template <typename Take>
void McpServer::answer_batch(const Value& batch, SessionState& session, const RequestContext& context,
                             std::size_t max_answer_bytes, Take take) const {
  std::size_t used = 2;  // the brackets
  bool full = false;
  for (const Value& message : batch) {
    std::optional<Value> reply;
    if (full && jsonrpc::classify(message) == jsonrpc::MessageKind::request) {
      reply = too_large(message["id"]);
    } else {
      reply = handle_message(message, session, context);
    }
    if (!reply) continue;
    std::string wire = jsonrpc::to_wire(*reply);
    if (!full && used + wire.size() > max_answer_bytes) {
      full = true;
      reply = too_large(jsonrpc::id_of(message));
      wire = jsonrpc::to_wire(*reply);
    }
    used += wire.size() + 1;
    take(std::move(*reply), std::move(wire));
  }
}

std::optional<Value> McpServer::handle_payload(const Value& payload, SessionState& session,
                                               const RequestContext& context, std::size_t max_answer_bytes) const {
  if (!payload.is_array()) return handle_message(payload, session, context);
  if (payload.empty()) return jsonrpc::make_error(Value(), jsonrpc::invalid_request, "Invalid Request: empty batch");
  const std::string version = session.protocol_version();
  if (!batches_allowed(version)) return batch_refused(version);
  Value replies = Value::array();
  answer_batch(payload, session, context, max_answer_bytes,
               [&](Value&& reply, std::string&&) { replies.push_back(std::move(reply)); });
  if (replies.empty()) return std::nullopt;
  return replies;
}

std::optional<std::string> McpServer::answer_payload(const Value& payload, SessionState& session,
                                                     const RequestContext& context,
                                                     std::size_t max_answer_bytes) const {
  if (!payload.is_array()) {
    std::optional<Value> reply = handle_message(payload, session, context);
    if (!reply) return std::nullopt;
    std::string wire = jsonrpc::to_wire(*reply);
    if (wire.size() > max_answer_bytes) return jsonrpc::to_wire(too_large(jsonrpc::id_of(payload)));
    return wire;
  }
  if (payload.empty() || !batches_allowed(session.protocol_version())) {
    return jsonrpc::to_wire(*handle_payload(payload, session, context, max_answer_bytes));
  }
  std::string answer = "[";
  answer_batch(payload, session, context, max_answer_bytes, [&](Value&&, std::string&& wire) {
    if (answer.size() > 1) answer += ',';
    answer += wire;
  });
  if (answer.size() == 1) return std::nullopt;
  answer += ']';
  return answer;
}

std::optional<Value> McpServer::handle_text(std::string_view text, SessionState& session, const RequestContext& context,
                                            int max_depth) const {
  Value payload;
  try {
    payload = jsonrpc::parse(text, max_depth);
  } catch (const std::exception&) {
    return jsonrpc::make_error(Value(), jsonrpc::parse_error, "Parse error: the message is not valid JSON");
  }
  return handle_payload(payload, session, context);
}

bool McpServer::is_long_running(const Value& message) const {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  if (method == message.end() || *method != "tools/call") return false;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return false;
  const ToolSpec* spec = tools_.find(name->get_ref<const std::string&>());
  return spec && spec->long_running;
}

}  // namespace kesto::mcp
