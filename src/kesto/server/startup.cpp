#include "kesto/server/startup.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "kesto/auth/caller.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/stdio.hpp"
#include "kesto/server/identity.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/scheduler_start.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::server {

namespace {

Logger log() {
  return get_logger("kesto.mcp_server");
}

std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// SIGTERM and SIGINT end the HTTP server: the handler only writes a byte to a pipe, and a
// watcher thread stops the server (stopping is no work for a signal handler).
std::atomic<int> stop_pipe_write{-1};

void request_stop(int) {
  int fd = stop_pipe_write.load();
  if (fd >= 0) {
    char byte = 's';
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
}

// Serves until the transport stops, by a signal or otherwise.
void serve_until_stopped(mcp::StreamableHttpServer& app) {
  int fds[2];
  if (::pipe(fds) != 0) raise_os_error(errno, "pipe");
  stop_pipe_write = fds[1];
  auto previous_term = std::signal(SIGTERM, request_stop);
  auto previous_int = std::signal(SIGINT, request_stop);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (!done) app.stop();
  });
  auto finish = [&] {
    done = true;
    request_stop(0);
    watcher.join();
    std::signal(SIGTERM, previous_term);
    std::signal(SIGINT, previous_int);
    stop_pipe_write = -1;
    ::close(fds[0]);
    ::close(fds[1]);
  };
  try {
    app.run();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Whether a command-line word names --api-keys, in full or by an unambiguous abbreviation.
bool names_api_keys(std::string_view flag) {
  constexpr std::string_view full = "--api-keys";
  return flag.size() >= 4 && full.substr(0, flag.size()) == flag;
}

// Overwrites the values of --api-keys in place, so the tokens leave the process list.
void scrub_api_keys(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    auto equals = arg.find('=');
    if (equals == std::string_view::npos) {
      if (names_api_keys(arg) && i + 1 < argc) {
        std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
        ++i;
      }
    } else if (names_api_keys(arg.substr(0, equals))) {
      std::memset(argv[i] + equals + 1, 'x', arg.size() - equals - 1);
    }
  }
}

}  // namespace

args::Parser build_parser() {
  args::Parser parser("kesto-server",
                      "MCP server exposing the Kesto organizational memory. Defaults to stdio (local IDE integration); "
                      "pass --http to run as a network service (container / shared host).");
  parser.add_argument("--project").help("Override KESTO_PROJECT for this server instance.");
  parser.add_argument("--env")
      .dest("environment")
      .metavar("ENV")
      .converter("env",
                 [](const std::string& value) -> args::Value {
                   try {
                     return system::validate_environment(value);
                   } catch (const system::RegistryError& refused) {
                     throw args::ArgumentTypeError(refused.what());
                   }
                 })
      .help(
          "Override KESTO_ENVIRONMENT for this server instance. Standard: dev, col, pre, prd. Custom slugs also "
          "accepted.");
  parser.add_argument("--force-stdio")
      .store_true()
      .help("Bypass the TTY-guard and run the stdio loop unconditionally.");
  parser.add_argument("--http").store_true().help(
      "Run as a Streamable HTTP MCP server instead of stdio. Required for container deployments; clients connect via "
      "`type: http` in their MCP config with `url: http://host:port/mcp`.");
  parser.add_argument("--host")
      .default_value(std::string("127.0.0.1"))
      .help(
          "HTTP bind address (default 127.0.0.1, loopback only). Pass --host 0.0.0.0 explicitly to expose it on the "
          "network (container deployments) \u2014 that requires auth. Only used with --http.");
  parser.add_argument("--port")
      .integer()
      .default_value(std::int64_t{8080})
      .help("HTTP bind port (default 8080). Only used with --http.");
  parser.add_argument("--api-keys")
      .help(
          "Comma-separated read-access Bearer tokens for the HTTP endpoint (alias for KESTO_API_KEYS). Admin tokens go "
          "in "
          "KESTO_ADMIN_API_KEYS. With none set, a non-loopback bind refuses to start unless --allow-anonymous is "
          "given.");
  parser.add_argument("--allow-anonymous")
      .store_true()
      .help(
          "Explicitly allow an UNAUTHENTICATED HTTP server on a non-loopback bind (only safe behind a trusted network "
          "boundary). Also settable via KESTO_ALLOW_ANONYMOUS=1.");
  return parser;
}

bool is_loopback(std::string_view host) {
  return std::find(loopback_hosts.begin(), loopback_hosts.end(), host) != loopback_hosts.end();
}

std::optional<std::string> auth_preflight(std::string_view host, bool has_verifier, bool allow_anonymous) {
  if (has_verifier || is_loopback(host) || allow_anonymous) return std::nullopt;
  return "Refusing to start an UNAUTHENTICATED HTTP server on " + std::string(host) +
         " (reachable from the network). Configure KESTO_API_KEYS (KESTO_AUTH_MODE=api-key), or pass "
         "--allow-anonymous / set KESTO_ALLOW_ANONYMOUS=1 to run open behind a trusted boundary.";
}

bool anonymous_allowed_by(const std::optional<std::string>& value) {
  return strictly_truthy(value);
}

std::vector<std::string> parse_allowed_hosts(std::string_view value) {
  std::vector<std::string> hosts;
  while (true) {
    auto comma = value.find(',');
    std::string entry = trim(value.substr(0, comma));
    if (!entry.empty()) hosts.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return hosts;
}

mcp::TransportSecurity transport_security(std::string_view host, const std::vector<std::string>& allowed_hosts,
                                          bool anonymous_network) {
  mcp::TransportSecurity security;
  security.enabled = !allowed_hosts.empty() || is_loopback(host) || anonymous_network;
  security.allowed_hosts = allowed_hosts;
  for (const char* pattern : {"127.0.0.1:*", "localhost:*", "[::1]:*"}) security.allowed_hosts.emplace_back(pattern);
  security.allowed_origins = {"http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"};
  return security;
}

void attach_health_route(mcp::StreamableHttpServer& http) {
  // Probes compare the body byte for byte, so it keeps the blanks after the separators that
  // the compact form of protocol messages leaves out.
  http.add_route("GET", "/health", [](const mcp::HttpRequest&) {
    mcp::HttpReply reply;
    reply.status = 200;
    reply.content_type = "application/json";
    reply.body = json::dump(Value{{"status", "ok"}, {"service", "kesto"}}, json::message_style());
    return reply;
  });
}

mcp::Middleware anonymous_read_only_middleware() {
  return [](const mcp::HttpRequest&, mcp::RequestContext& context) -> std::optional<mcp::HttpReply> {
    auth::bind_caller(context, auth::Caller{std::set<std::string>{auth::SCOPE_READ}, std::nullopt, std::nullopt});
    return std::nullopt;
  };
}

bool terminal_guard_stops(bool http, const std::function<bool()>& stdin_is_terminal, bool force_stdio) {
  return !http && stdin_is_terminal() && !force_stdio;
}

int serve(int argc, char** argv, const StartupHooks& hooks) {
  args::ParsedArgs args = build_parser().parse(argc, argv);
  const bool http = args.get_bool("http");
  auto project = args.get_optional_string("project");
  auto environment = args.get_optional_string("environment");
  auto api_keys = args.get_optional_string("api_keys");
  scrub_api_keys(argc, argv);

  if (terminal_guard_stops(
          http, [] { return ::isatty(STDIN_FILENO) == 1; }, args.get_bool("force_stdio"))) {
    std::cerr << tty_usage_hint() << std::flush;
    return 0;
  }

  ServerState state(hooks.system_builder);
  // The scope flags win over the environment and the env files, for the settings and for every
  // reader of the two variables in this server.
  if (project && !project->empty()) state.set_runtime_override("KESTO_PROJECT", *project);
  if (environment && !environment->empty()) state.set_runtime_override("KESTO_ENVIRONMENT", *environment);
  state.set_settings(load_settings(state.settings_overrides()));
  auto settings = state.settings();
  state.set_system(state.build(*settings));
  log().info("Kesto server scope: project=%s (id=%s) env=%s", settings->project, state.system()->project_id,
             settings->environment);
  std::unique_ptr<mcp::McpServer> mcp = make_server(state);

  if (!http) {
    state.set_local_transport(true);
    start_scheduler(state, "local", hooks.scheduler);
    mcp::serve_stdio(*mcp, STDIN_FILENO, STDOUT_FILENO);
    return 0;
  }

  // Request bodies and answers of megabytes come and go by the thousand: taken from the system
  // and given back whole, rather than left in the heap at its high-water mark once they are gone.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const std::string host = args.get_string("host");
  const std::int64_t port = args.get_int("port");
  std::optional<std::string> read_keys;
  if (api_keys && !api_keys->empty()) {
    read_keys = *api_keys;
    state.set_runtime_override("KESTO_API_KEYS", *api_keys);
  }
  const bool allow_anonymous =
      args.get_bool("allow_anonymous") || anonymous_allowed_by(env_text("KESTO_ALLOW_ANONYMOUS"));

  std::unique_ptr<HttpAccessControl> access = hooks.access_control ? hooks.access_control() : nullptr;
  bool has_verifier = false;
  if (access) {
    has_verifier = access->build_verifier(*settings, read_keys);
  } else if (credentials_configured(*settings, read_keys)) {
    log().error("%s", "HTTP credentials are configured (KESTO_AUTH_MODE=" + settings->auth_mode +
                          "), but this build has no access control to check them. Refusing to start.");
    return 2;
  }
  if (auto refusal = auth_preflight(host, has_verifier, allow_anonymous)) {
    log().error("%s", *refusal);
    return 2;
  }
  // Grants are checked against the caller's verified credential; without a verifier every
  // caller would be the local owner, whatever the grant table says.
  if (!has_verifier && env_flag("KESTO_AUTHZ_ENABLED")) {
    log().error("%s",
                std::string("KESTO_AUTHZ_ENABLED is on, but no credential verifier is configured: set KESTO_API_KEYS "
                            "or KESTO_ADMIN_API_KEYS (KESTO_AUTH_MODE=api-key), or KESTO_AUTH_MODE=oidc with "
                            "KESTO_OIDC_ISSUER and KESTO_OIDC_AUDIENCE, or turn KESTO_AUTHZ_ENABLED off. Without "
                            "one the grants could not be checked and every caller would be served as the local "
                            "owner. Refusing to start."));
    return 2;
  }

  const bool anonymous_network = !has_verifier && !is_loopback(host);
  mcp::HttpOptions options;
  options.security =
      transport_security(host, parse_allowed_hosts(env_text("KESTO_ALLOWED_HOSTS").value_or("")), anonymous_network);
  options.header_timeout_seconds = static_cast<int>(
      std::min<std::int64_t>(env_int("KESTO_HTTP_HEADER_TIMEOUT", options.header_timeout_seconds, 1), 3600));
  options.read_timeout_seconds = static_cast<int>(
      std::min<std::int64_t>(env_int("KESTO_HTTP_BODY_TIMEOUT", options.read_timeout_seconds, 1), 3600));
  options.max_connections_per_address = static_cast<std::size_t>(env_int(
      "KESTO_HTTP_MAX_CONNECTIONS_PER_ADDRESS", static_cast<std::int64_t>(options.max_connections_per_address), 0));
  options.admission.per_caller = static_cast<std::size_t>(
      env_int("KESTO_HTTP_MAX_REQUESTS_PER_CALLER", static_cast<std::int64_t>(options.admission.per_caller), 0));
  options.admission.total = static_cast<std::size_t>(
      env_int("KESTO_HTTP_MAX_REQUESTS", static_cast<std::int64_t>(options.admission.total), 0));
  options.write_timeout_seconds = 300;
  options.access_log = true;
  mcp::StreamableHttpServer app(*mcp, options);
  attach_health_route(app);

  if (has_verifier) {
    const bool has_resolver = access->build_resolver();
    std::pair<std::string, std::string> group_claims{
        settings->oidc_role_claim.empty() ? "roles" : settings->oidc_role_claim, "groups"};
    log().info("HTTP auth: %s mode, verifier active%s", settings->auth_mode,
               std::string(has_resolver ? " + authz map" : ""));
    app.set_middleware(access->middleware({"/health"}, group_claims));
  } else {
    log().warning(
        "HTTP auth: DISABLED (anonymous). Only safe behind a trusted network boundary. Set KESTO_API_KEYS to "
        "require credentials.");
    if (anonymous_network) app.set_middleware(anonymous_read_only_middleware());
  }

  const int bound_port = app.bind(host, static_cast<int>(port));
  log().info("Kesto HTTP MCP server listening on %s:%d (Streamable HTTP at /mcp)", host, bound_port);
  state.set_local_transport(is_loopback(host));
  start_scheduler(state, "cloud", hooks.scheduler);
  if (hooks.on_http_ready) hooks.on_http_ready(app, state);
  serve_until_stopped(app);
  return 0;
}

Program program(const StartupHooks& hooks) {
  return Program{"kesto-server", LogFormat::timestamped, LogLevel::info,
                 [hooks](int argc, char** argv) { return serve(argc, argv, hooks); }};
}

int run_server(int argc, char** argv, const StartupHooks& hooks) {
  return run_program(program(hooks), argc, argv);
}

}  // namespace kesto::server
