#pragma once

// The Streamable HTTP transport: an HTTP/1.1 server that serves MCP at one endpoint (POST a
// message or batch, DELETE to end a session, GET refused with 405), keeps sessions keyed by
// the Mcp-Session-Id header, checks Host and Origin against allowed patterns, and carries
// further plain routes (a health probe) and one middleware that runs before everything else.
//
// Answers to a POST: 200 with the JSON answer; 200 with an event stream (comment lines while
// the call runs, then one "message" event) for a long-running tool call when the client's
// Accept allows text/event-stream, or whenever it does not allow JSON; 202 without a body
// when the payload held only notifications and responses; 400 for a body that is not JSON or
// holds no message; 413 for a body over the limit (400 when it came chunked); 415 without a
// JSON Content-Type; 406 when Accept allows neither form; 400 for an unsupported
// MCP-Protocol-Version header. Refusals of the endpoint carry a JSON-RPC error body.
//
// Sessions: an initialize request without a session id creates a session and its answer
// carries the new id (32 random bytes as hexadecimal) in Mcp-Session-Id. Every later request
// must carry it: without one the answer is 400, with an unknown, ended or evicted one 404. A
// session belongs to the caller identity the middleware bound when it was created; a request
// naming it under another identity is answered as for an unknown session. Each identity has its
// own limit of sessions besides the overall one (see HttpOptions).
//
// Connections: a few I/O threads read and write every connection without blocking, so an idle
// or slow client costs a socket and a little memory, never a thread. A request's header must
// arrive within the header deadline and its body within the body deadline, else the connection
// is closed; each client address may hold a limited number of open connections. A request is
// answered on a fixed pool of workers (the middleware, the routes and the tool calls run
// there), never on an I/O thread; batches have a small pool of their own. Each pool keeps a
// queue per caller (its credential, or its address when it sends none) and serves the callers
// in turn, and one caller runs on a few of its workers at most. The requests a caller has
// queued or running, and all of them together, are capped: past a cap a request is answered
// 429 with Retry-After at once, without being queued. A request whose client closed its
// connection while it waited is dropped before it starts. A connection takes its next request
// only once the answer to the one before has gone whole to the kernel: a client that sends
// requests ahead (pipelines them) and does not read has one answer built at most, and the rest
// are answered in order as it reads. Answer bytes that a client does not take are bounded per
// connection and in all: a connection whose answer would pass either bound is closed.
//
// Batches: a session whose protocol version does not allow them (2025-06-18 and later) has
// a batch refused with 400 and a JSON-RPC error of id null, none of its messages run; under
// older versions a batch is served within the same body and answer limits as one message.
//
// Rebinding protection, when on, needs exactly one Host field, whose value an allowed pattern
// matches (else 421), and at most one Origin field, whose value an allowed pattern matches
// (else 403).
//
// Framing: a request with neither Content-Length nor chunked encoding has an empty body and is
// answered at once; a malformed or negative Content-Length is answered 400 and one over the
// body limit 413 before any body is read, and the connection is then closed.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/value.hpp"
#include "kesto/mcp/context.hpp"
#include "kesto/mcp/fair_pool.hpp"
#include "kesto/mcp/server.hpp"

namespace kesto::mcp {

// DNS-rebinding protection of the MCP endpoint. A pattern is matched exactly (without regard
// to case), except that a pattern ending in ":*" accepts its text before the colon with any
// port or none ("127.0.0.1:*" accepts "127.0.0.1:8080" and "127.0.0.1").
struct TransportSecurity {
  bool enabled = false;
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
};

bool pattern_allows(const std::vector<std::string>& patterns, std::string_view value);

struct HttpRequest {
  std::string method;
  // The path without the query.
  std::string path;
  Headers headers;
  std::string body;
  std::string remote_address;
  int remote_port = 0;
};

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A reply whose body is `body` as JSON.
  static HttpReply json(int status, const Value& body);
};

// A plain route's handler. Runs on a pool worker; must be thread safe.
using RouteHandler = std::function<HttpReply(const HttpRequest&)>;

// Runs first for every request, whatever its path. It either answers the request itself
// (returning a reply, such as 401 or 403) or lets it through (returning none) after binding
// what the handlers need into the context: `binding` and `caller_identity`. The context it
// fills is the one the MCP request and its tool calls receive. Must be thread safe.
using Middleware = std::function<std::optional<HttpReply>(const HttpRequest&, RequestContext&)>;

struct HttpOptions {
  std::string mcp_path = "/mcp";
  TransportSecurity security;
  // Largest accepted request body; a larger one is answered 413. A batch is one request.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // Largest answer to one POST, a single message or a whole batch, in bytes of JSON (see
  // McpServer::answer_payload for what is answered instead).
  std::size_t max_answer_bytes = default_max_answer_bytes;
  // Answer bytes one connection may hold that its client has not taken yet (those of its one
  // answer under way); a connection whose answer would pass it is closed. Keep it above
  // max_answer_bytes plus twice max_body_bytes (the bound of one answer), so that only a client
  // that stops reading meets it.
  std::size_t max_pending_bytes_per_connection = 24 * 1024 * 1024;
  // The same for all connections together.
  std::size_t max_pending_bytes_total = 128 * 1024 * 1024;
  // Deepest nesting of arrays and maps accepted in a message.
  int max_depth = 64;
  // Workers that answer requests and run tool calls.
  std::size_t worker_threads = 32;
  // Workers of their own for batches at the MCP endpoint, so that clients sending them cannot
  // take the workers that answer single messages.
  std::size_t batch_worker_threads = 2;
  // Requests queued or running, per caller and in all.
  AdmissionLimits admission;
  // Bodies larger than large_body_bytes are admitted before they are read, against these bounds
  // of the bytes such bodies hold (read, queued or running), per caller and in all; past them
  // the request is answered 429 without its body being read. Smaller bodies are not counted.
  std::size_t large_body_bytes = 64 * 1024;
  AdmissionLimits large_bodies{
      .per_caller = 0, .total = 0, .bytes = 256 * 1024 * 1024, .bytes_per_caller = 32 * 1024 * 1024};
  // Workers one caller may occupy at once, in the pool of single messages (0: all of them);
  // the batch workers serve one batch of a caller at a time.
  std::size_t worker_threads_per_caller = 8;
  // Threads that read and write the connections.
  std::size_t io_threads = 4;
  std::size_t keep_alive_max_requests = 1000;
  // How long a kept-alive connection may wait for its next request.
  int keep_alive_timeout_seconds = 5;
  // Deadline for a new connection's first request header, from when the connection is accepted.
  int header_timeout_seconds = 10;
  // Deadline for a request's body, from the end of its header.
  int read_timeout_seconds = 30;
  // Deadline for each write of an answer to the client.
  int write_timeout_seconds = 30;
  // Open connections one client address may hold; more are closed at once. 0: no limit.
  std::size_t max_connections_per_address = 256;
  // Sessions kept at most; a new one beyond this ends the least recently used session of the
  // caller identity holding the most.
  std::size_t max_sessions = 10000;
  // Sessions one caller identity (all anonymous callers count as one) keeps at most; its new
  // one beyond this ends its own least recently used, never another caller's. 0: no limit.
  std::size_t max_sessions_per_principal = 1000;
  // Interval of the comments that keep an event stream alive while a long call runs.
  int keep_alive_comment_seconds = 15;
  // One DEBUG line per answered request on the logger "kesto.mcp.http"; at the usual INFO
  // threshold it costs one level check.
  bool access_log = false;
};

class StreamableHttpServer {
 public:
  // The McpServer must outlive this object.
  StreamableHttpServer(const McpServer& server, HttpOptions options = {});
  ~StreamableHttpServer();
  StreamableHttpServer(const StreamableHttpServer&) = delete;
  StreamableHttpServer& operator=(const StreamableHttpServer&) = delete;

  // Adds a route for one method ("GET", "POST", "DELETE", ...) and one exact path, served
  // after the MCP endpoint. A path that exists for other methods only is answered 405, any
  // other path 404. Call before bind().
  void add_route(std::string method, std::string path, RouteHandler handler);
  // Installs the middleware. Call before bind().
  void set_middleware(Middleware middleware);

  // Binds and listens on host and port (0: a free port chosen by the system) and returns the
  // port. Throws kesto::OSError when the address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves connections until stop() is called. Call once, after bind(). SIGPIPE is ignored
  // from then on, so a client closing early cannot end the process.
  void run();
  // Ends run(): no new connection is accepted, open connections are closed, and the call
  // returns once the requests being answered are done. Thread safe and async-signal-safe;
  // may be called before run() has started.
  void stop();

  int port() const;
  std::size_t session_count() const;
  // Answer bytes the server holds for clients that have not taken them yet, over all
  // connections. Thread safe.
  std::size_t pending_answer_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesto::mcp
