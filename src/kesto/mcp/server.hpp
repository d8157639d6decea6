#pragma once

// The MCP protocol engine: answers the messages of one session (initialize, ping,
// tools/list, tools/call and the notifications) from a tool registry. It knows no transport;
// the stdio loop and the Streamable HTTP server feed it parsed messages.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kesto/core/value.hpp"
#include "kesto/mcp/context.hpp"
#include "kesto/mcp/tool_registry.hpp"

namespace kesto::mcp {

// The protocol versions this server speaks, newest first.
inline constexpr std::array<std::string_view, 4> supported_protocol_versions = {"2025-11-25", "2025-06-18",
                                                                                "2025-03-26", "2024-11-05"};

bool is_supported_protocol_version(std::string_view version);
// Whether a session of this protocol version may send JSON-RPC batches: revisions from
// 2025-06-18 on carry one message per payload. An empty version (nothing negotiated yet)
// counts as an older revision, which allows them.
bool batches_allowed(std::string_view protocol_version);

// The largest answer to one payload, a single message or a whole batch, in bytes of its wire
// form, unless the caller gives another limit.
inline constexpr std::size_t default_max_answer_bytes = 8 * 1024 * 1024;
// The version to answer an initialize with: the client's when supported, else the newest.
std::string negotiate_protocol_version(std::string_view requested);

struct ServerIdentity {
  std::string name;
  std::string version;
  // Sent to clients in the initialize result; left out when empty.
  std::string instructions;
};

// The protocol state of one MCP session. Thread safe: requests of one HTTP session may
// arrive on several threads at once.
class SessionState {
 public:
  // Whether initialize has been answered.
  bool initialized() const;
  std::string protocol_version() const;
  Value client_info() const;
  void set_initialized(std::string protocol_version, Value client_info);

  // A request in progress, known under its JSON-RPC id until end_request: cancel_request of
  // that id, or cancel_all, stops the token that begin_request hands out.
  std::stop_token begin_request(const Value& id);
  void end_request(const Value& id, const std::stop_token& token);
  // Stops every request in progress under `id` (a notifications/cancelled from the client).
  void cancel_request(const Value& id);
  // Stops every request in progress, and every one begun later: the client went away.
  void cancel_all();

 private:
  mutable std::mutex mutex_;
  std::multimap<std::string, std::stop_source> in_progress_;
  bool ended_ = false;
  bool initialized_ = false;
  std::string protocol_version_;
  Value client_info_;
};

class McpServer {
 public:
  explicit McpServer(ServerIdentity identity);

  const ServerIdentity& identity() const { return identity_; }
  // Register every tool before a transport starts; the registry is read-only afterwards.
  ToolRegistry& tools() { return tools_; }
  const ToolRegistry& tools() const { return tools_; }

  // Answers one element of a payload: the response for a request or an invalid message,
  // none for notifications and for responses from the peer. Requests other than initialize
  // and ping are refused until the session is initialized. Never throws: failures become
  // JSON-RPC errors (an unexpected one is logged and answered as an internal error).
  // Thread safe.
  std::optional<Value> handle_message(const Value& message, SessionState& session, const RequestContext& context) const;

  // Answers a whole payload: one message, or a batch (a non-empty array) answered by an
  // array of the responses (none when they were all notifications). An empty batch is an
  // invalid request, and so is any batch in a session whose protocol version does not allow
  // batches (batches_allowed): it is answered with one error of id null, and none of its
  // messages is run.
  //
  // A batch counts as one request against `max_answer_bytes`: its messages are answered in
  // order while their answers together stay within it; the request whose answer would pass it
  // and every later request are answered with an internal error "Response too large" instead,
  // the later ones without being run. So the answer exceeds the limit by those small errors
  // at most (each no more than twice the size of its request). A single message's answer is
  // not limited here; answer_payload limits it too.
  std::optional<Value> handle_payload(const Value& payload, SessionState& session, const RequestContext& context,
                                      std::size_t max_answer_bytes = default_max_answer_bytes) const;

  // The same answer as handle_payload, as its wire form (jsonrpc::to_wire), built one message
  // at a time. A single message whose answer would pass `max_answer_bytes` is answered with
  // the "Response too large" error instead.
  std::optional<std::string> answer_payload(const Value& payload, SessionState& session, const RequestContext& context,
                                            std::size_t max_answer_bytes = default_max_answer_bytes) const;

  // Parses one JSON text and answers it with handle_payload; text that is not JSON, or that
  // nests deeper than `max_depth`, is answered with a parse error (id null).
  std::optional<Value> handle_text(std::string_view text, SessionState& session, const RequestContext& context,
                                   int max_depth = 64) const;

  // Whether the message is a tools/call of a tool declared long-running.
  bool is_long_running(const Value& message) const;

 private:
  Value dispatch(const std::string& method, const Value& params, SessionState& session,
                 const RequestContext& context) const;
  Value initialize(const Value& params, SessionState& session) const;
  // Answers the messages of a batch in order, handing each answer's wire form to `take`,
  // within the answer limit of handle_payload.
  template <typename Take>
  void answer_batch(const Value& batch, SessionState& session, const RequestContext& context,
                    std::size_t max_answer_bytes, Take take) const;

  ServerIdentity identity_;
  ToolRegistry tools_;
};

}  // namespace kesto::mcp
