#pragma once

// JSON-RPC 2.0 as MCP speaks it: the standard error codes, the shapes of requests,
// notifications and responses, and the one wire form of every message (compact, standard
// JSON, UTF-8). All functions are pure and thread safe.

#include <optional>
#include <string>
#include <string_view>

#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::mcp::jsonrpc {

inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
// Implementation-defined server errors used by the HTTP transport.
inline constexpr int bad_session = -32000;
inline constexpr int session_not_found = -32001;
// The caller, or the server as a whole, has as many requests queued or running as it may.
inline constexpr int server_busy = -32002;

// A failure that is answered as a JSON-RPC error object rather than a result.
class RpcError : public kesto::Error {
 public:
  RpcError(int code, const std::string& message, Value data = Value())
      : kesto::Error(message), code_(code), data_(std::move(data)) {}
  const char* kind() const noexcept override { return "RpcError"; }
  int code() const { return code_; }
  const Value& data() const { return data_; }

 private:
  int code_;
  Value data_;
};

// {"jsonrpc": "2.0", "id": id, "result": result}.
Value make_result(const Value& id, Value result);
// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"[, "data"]}}; a null id is kept.
Value make_error(const Value& id, int code, std::string_view message, const Value& data = Value());

// What one element of an incoming payload is.
enum class MessageKind {
  request,       // method and a valid id
  notification,  // method and no id
  response,      // result or error with an id, and no method: the peer answering us
  invalid,       // anything else
};

// Classifies one element. For `invalid`, *problem (when given) receives a short reason.
MessageKind classify(const Value& message, std::string* problem = nullptr);

// The id of a message when it has a usable one (a text or a number), else null. Used to
// answer an invalid request with its own id when possible.
Value id_of(const Value& message);

// Parses a payload (one message or a batch) from the wire, nesting at most `max_depth` deep.
// Every message's id comes back exactly as it was sent, however large or however written the
// number. Throws kesto::ValueError on malformed text.
Value parse(std::string_view text, int max_depth);

// The wire form of a message: one line of standard JSON (no NaN, valid UTF-8, no line break).
std::string to_wire(const Value& message);

}  // namespace kesto::mcp::jsonrpc
