#pragma once

// The start-up of kesto-server: its command line, the terminal guard, the settings and the
// default system, then either the stdio transport or the Streamable HTTP transport with the
// fail-closed check, the rebinding protection, the health route, access control and the
// background scheduler.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/program.hpp"
#include "kesto/mcp/http.hpp"
#include "kesto/server/seams.hpp"
#include "kesto/server/state.hpp"

namespace kesto::server {

// The parser of kesto-server's flags (--project, --env, --force-stdio, --http, --host,
// --port, --api-keys, --allow-anonymous). --env is checked as an environment slug; a refusal
// is a parse error carrying the registry's message.
args::Parser build_parser();

// Whether the bind host is one of the loopback names, compared exactly.
bool is_loopback(std::string_view host);

// The refusal text when an HTTP server would be open to the network without authentication
// (no verifier, a host that is not loopback, anonymous access not allowed); none otherwise.
std::optional<std::string> auth_preflight(std::string_view host, bool has_verifier, bool allow_anonymous);

// Whether KESTO_ALLOW_ANONYMOUS's value allows anonymous access: lower-cased (not trimmed) it
// is "1", "true" or "yes". None (unset) is false.
bool anonymous_allowed_by(const std::optional<std::string>& value);

// The entries of KESTO_ALLOWED_HOSTS: split at commas, trimmed, empty ones dropped, in order.
std::vector<std::string> parse_allowed_hosts(std::string_view value);

// The rebinding protection of an HTTP server bound to `host`: on for a loopback host, when
// allowed hosts are configured, or when the server serves anonymous callers on a network
// address; allowed Host patterns are the configured ones followed by the three loopback
// patterns; allowed Origins the three loopback origins.
mcp::TransportSecurity transport_security(std::string_view host, const std::vector<std::string>& allowed_hosts,
                                          bool anonymous_network);

// Adds GET /health, answering 200 {"status": "ok", "service": "kesto"}, after the others.
void attach_health_route(mcp::StreamableHttpServer& http);

// The middleware of an anonymous server on a network address: binds read-only scopes for
// every request, so no network caller passes an admin check.
mcp::Middleware anonymous_read_only_middleware();

// Whether the terminal guard stops start-up: stdio mode, standard input a terminal, and no
// --force-stdio (tested in that order).
bool terminal_guard_stops(bool http, const std::function<bool()>& stdin_is_terminal, bool force_stdio);

// What start-up reaches beyond this module; tests replace them.
struct StartupHooks {
  SchedulerHooks scheduler = default_scheduler_hooks();
  std::function<std::unique_ptr<HttpAccessControl>()> access_control = default_access_control;
  // Empty: the state's own read-only builder, whose reranker warm-ups the state waits for.
  SystemBuilder system_builder;
  // Called on the main thread once the HTTP server is bound, just before it serves; may stop it.
  std::function<void(mcp::StreamableHttpServer&, const ServerState&)> on_http_ready;
};

// kesto-server's work with the process's arguments: returns 0 when the transport ended (or the
// terminal guard stopped it), 2 for a refused start-up. Help and usage errors throw
// args::ParseExit; an error no step catches passes out. The values given to --api-keys are
// blanked in argv once read, so they do not stay in the process list.
int serve(int argc, char** argv, const StartupHooks& hooks = {});

// kesto-server for the program shell: timestamped INFO logging on standard error, serve() with
// the given hooks.
Program program(const StartupHooks& hooks = {});

// serve() inside the program shell, returning its exit code: 0 when the transport ended (or
// the terminal guard stopped it), 2 for a usage error or a refused start-up, 1 for an error no
// step catches (reported on standard error).
int run_server(int argc, char** argv, const StartupHooks& hooks = {});

}  // namespace kesto::server
