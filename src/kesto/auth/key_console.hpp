#pragma once

// The loopback key-admin console: an HTTP server bound to 127.0.0.1 only that serves one
// request at a time, one constant page (style and script inline, nothing loaded from
// elsewhere) to anyone who reaches the port, and three JSON routes under "/api/" that each
// demand an admin key as a bearer token. Raw keys are never stored or listed: a new raw key
// leaves the console once, in the answer that creates it. Logger "kesto.authz_ui".

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/auth/table_store.hpp"
#include "kesto/core/value.hpp"

namespace kesto::auth {

// The page served at "/".
extern const char* const CONSOLE_PAGE;

// The largest request body the console reads; a longer one is answered 400.
inline constexpr std::size_t CONSOLE_BODY_LIMIT = 64 * 1024;

// How long a client may take to send its whole request, from when its connection is
// accepted, and to take the whole answer. A client over either limit is disconnected without
// (the rest of) an answer, however steadily it trickles.
inline constexpr std::chrono::milliseconds CONSOLE_RECEIVE_LIMIT{10'000};
inline constexpr std::chrono::milliseconds CONSOLE_SEND_LIMIT{10'000};

struct ConsoleLimits {
  std::chrono::milliseconds receive = CONSOLE_RECEIVE_LIMIT;
  std::chrono::milliseconds send = CONSOLE_SEND_LIMIT;
};

// One request as the console sees it: the target exactly as sent (query string included), the
// first Authorization header (empty when absent) and the body.
struct ConsoleRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

struct ConsoleAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The projects an admin key may manage grants of: every project, or only `projects`.
struct AdminReach {
  bool all_projects = false;
  std::set<std::string> projects;
};

// The reach of an admin key: every project for a key listed in KESTO_ADMIN_API_KEYS and for an
// admin grant whose projects hold "*", else the projects of its admin grant; none when the key
// passes no admin gate (is_admin). A project admin lists, creates and deletes only grants whose
// projects all lie within its own ("*" never does): the console answers others 403 and leaves
// them out of its listing.
std::optional<AdminReach> admin_reach(const TableAuthzStore& store, const std::optional<std::string>& key);

// The admin gate: true for a non-empty key listed in KESTO_ADMIN_API_KEYS (read at every call,
// split at commas and white space, compared in constant time, the table not consulted), else
// only when the store holds an
// enabled "apikey" grant of scope "admin" under the key's hash. A failed lookup gives false.
bool is_admin(const TableAuthzStore& store, const std::optional<std::string>& key);

// One grant object per grant, in the order given: kind, key, key_short, sorted projects,
// scope, sorted zones, enabled.
Value serialize_grants(const std::vector<Grant>& grants);

// The answer to one request, or none when the request ends without one (a body that is not a
// JSON object, a delete without a key, a failure of the table). Errors of the table are not
// caught here. A delete of a grant that does not exist is answered 404 {"deleted": false}.
ConsoleAnswer answer_console_request(TableAuthzStore& store, const ConsoleRequest& request);

// The console's server on 127.0.0.1 and `port` (0: a free port). Binding happens in the
// constructor, so a port in use throws there. run() serves on the calling thread until stop()
// (callable from any thread) or, with `stop_on_interrupt`, SIGINT. Requests are answered one
// after another, so table calls never overlap, while every connection is read and written
// without waiting: a slow or silent client holds up no other client's request, and is
// disconnected at the limits.
class KeyConsole {
 public:
  KeyConsole(TableAuthzStore& store, int port, ConsoleLimits limits = {});
  ~KeyConsole();
  KeyConsole(const KeyConsole&) = delete;
  KeyConsole& operator=(const KeyConsole&) = delete;

  int port() const;
  void run(bool stop_on_interrupt = false);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the console on 127.0.0.1 and `port` until interrupted (Ctrl-C): 0 then, the socket
// closed. Returns 2 after the ERROR "No authz Table configured (set
// KESTO_AUTHZ_CONNECTION_STRING or KESTO_AUTHZ_ACCOUNT_URL)." when open_store gives none, with
// no socket opened. A port that cannot be bound throws.
int serve(int port = 8765);

}  // namespace kesto::auth
