#pragma once

// The context of one MCP request: which transport carried it, its HTTP headers, the MCP
// session it belongs to, and whatever an access-control middleware bound for exactly this
// request. A tool handler receives it by reference; code below the handler that has no
// parameter for it reads the context installed on its thread with current_request().
//
// A RequestContext is a plain value: copy it to hand the request's identity to a worker
// thread, and install the copy there with ScopedRequestContext. Nothing in it refers back to
// the transport, so a copy stays valid after the request has been answered.

#include <any>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::mcp {

enum class TransportKind { stdio, http };

// HTTP header fields in arrival order. Names compare without regard to case.
class Headers {
 public:
  Headers() = default;

  void add(std::string name, std::string value);
  // The first value of the field, or none.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct RequestContext {
  TransportKind transport = TransportKind::stdio;
  // The request's HTTP header fields; empty over stdio.
  Headers headers;
  // The Mcp-Session-Id of the request's HTTP session; empty over stdio and before a session
  // exists (the initialize request).
  std::string session_id;
  // A stable identity of the MCP session the request belongs to: the session id over HTTP,
  // one fixed text per stdio connection.
  std::string session_identity;
  // The protocol version negotiated for the session; empty before initialize.
  std::string protocol_version;
  // The peer's address over HTTP; empty over stdio.
  std::string remote_address;
  // The identity of the caller as the access-control middleware named it (empty when no
  // middleware ran or the caller is anonymous). A session is tied to the identity of the
  // caller that created it.
  std::string caller_identity;
  // What the access-control middleware bound for this request (its principal record), empty
  // when none ran. Store a copyable, immutable value (for instance a shared_ptr<const T>).
  std::any binding;
  // Stopped when the client cancels the request or goes away; long work checks it between
  // steps and gives up. Never stopped for a request that no transport registered.
  std::stop_token stop;

  // The bound value as T, or nullptr when nothing of that type is bound.
  template <typename T>
  const T* bound() const {
    return std::any_cast<T>(&binding);
  }
};

// The context installed on the calling thread, or nullptr outside a request.
const RequestContext* current_request();

// Installs a context on the current thread for the object's lifetime and restores the
// previous one afterwards. The context must outlive the guard. Not shared between threads:
// each thread installs its own.
class ScopedRequestContext {
 public:
  explicit ScopedRequestContext(const RequestContext& context);
  ~ScopedRequestContext();
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;

 private:
  const RequestContext* previous_;
};

}  // namespace kesto::mcp
