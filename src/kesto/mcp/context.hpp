#pragma once

// The context of one MCP request: which transport carried it, its HTTP headers, the MCP
// session it belongs to, and what an access-control middleware established about the caller
// of exactly this request. A tool handler receives it as an argument, and hands on what the
// code below it needs; no thread holds a request of its own.
//
// A RequestContext is a plain value: copy it to hand the request's identity to a worker
// thread. Nothing in it refers back to the transport, so a copy stays valid after the request
// has been answered.

#include <memory>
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

// What an access-control middleware established about the caller of one request. The protocol
// layer carries it from the transport to the tool call without reading it: the layer that
// installs the middleware derives its own record from this class and reads it back in the
// handlers it registers.
class CallerRecord {
 public:
  virtual ~CallerRecord() = default;

 protected:
  CallerRecord() = default;
  CallerRecord(const CallerRecord&) = default;
  CallerRecord& operator=(const CallerRecord&) = default;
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
  // What the access-control middleware established about the caller, shared by the copies of
  // the context and never changed once set; none when no middleware ran or it set nothing.
  std::shared_ptr<const CallerRecord> caller;
  // Stopped when the client cancels the request or goes away; long work checks it between
  // steps and gives up. Never stopped for a request that no transport registered.
  std::stop_token stop;
};

}  // namespace kesto::mcp
