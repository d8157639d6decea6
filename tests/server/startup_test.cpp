#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kesto/auth/caller.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/scheduler_start.hpp"
#include "kesto/server/startup.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

TEST(Loopback, ExactNamesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},  {"localhost", true}, {"::1", true},         {"::ffff:127.0.0.1", true},
      {"LOCALHOST", false}, {"0.0.0.0", false},  {"127.0.0.1 ", false}, {"localhost ", false},
      {"127.0.0.2", false}, {"[::1]", false},    {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback(host), loopback) << "'" << host << "'";
}

TEST(Preflight, RefusesOnlyAnUnauthenticatedNetworkBind) {
  EXPECT_EQ(auth_preflight("127.0.0.1", false, false), std::nullopt);
  EXPECT_EQ(auth_preflight("0.0.0.0", true, false), std::nullopt);
  EXPECT_EQ(auth_preflight("0.0.0.0", false, true), std::nullopt);
  auto refusal = auth_preflight("0.0.0.0", false, false);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "Refusing to start an UNAUTHENTICATED HTTP server on 0.0.0.0 (reachable from the network). Configure "
            "KESTO_API_KEYS (KESTO_AUTH_MODE=api-key), or pass --allow-anonymous / set KESTO_ALLOW_ANONYMOUS=1 to run "
            "open behind a trusted boundary.");
}

TEST(Preflight, AnonymousOptInIsStricterThanOtherFlags) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false},   {"1", true},   {"true", true}, {"TRUE", true},
      {"Yes", true},         {"on", false}, {" 1", false}, {"1 ", false},  {"0", false},
  };
  for (const auto& [value, allowed] : cases)
    EXPECT_EQ(anonymous_allowed_by(value), allowed) << value.value_or("<unset>");
}

TEST(RebindingProtection, AllowedHostsAndWhenItIsOn) {
  EXPECT_EQ(parse_allowed_hosts(""), std::vector<std::string>{});
  EXPECT_EQ(parse_allowed_hosts("  kesto.example:443 ,,"), std::vector<std::string>{"kesto.example:443"});
  EXPECT_EQ(parse_allowed_hosts("a, b ,c"), (std::vector<std::string>{"a", "b", "c"}));

  auto loopback = transport_security("127.0.0.1", {}, false);
  EXPECT_TRUE(loopback.enabled);
  EXPECT_EQ(loopback.allowed_hosts, (std::vector<std::string>{"127.0.0.1:*", "localhost:*", "[::1]:*"}));
  EXPECT_EQ(loopback.allowed_origins,
            (std::vector<std::string>{"http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"}));

  auto configured = transport_security("0.0.0.0", {"kesto.example:443"}, false);
  EXPECT_TRUE(configured.enabled);
  EXPECT_EQ(configured.allowed_hosts,
            (std::vector<std::string>{"kesto.example:443", "127.0.0.1:*", "localhost:*", "[::1]:*"}));
  EXPECT_EQ(configured.allowed_origins.size(), 3u);

  EXPECT_FALSE(transport_security("0.0.0.0", {}, false).enabled);
  // Anonymous callers on a network address keep the Host checks.
  EXPECT_TRUE(transport_security("0.0.0.0", {}, true).enabled);
}

TEST(TerminalGuard, TestsInOrder) {
  int asked = 0;
  auto terminal = [&] {
    ++asked;
    return true;
  };
  EXPECT_FALSE(terminal_guard_stops(true, terminal, false));
  EXPECT_EQ(asked, 0);  // no terminal test in HTTP mode
  EXPECT_TRUE(terminal_guard_stops(false, terminal, false));
  EXPECT_FALSE(terminal_guard_stops(false, terminal, true));
  EXPECT_FALSE(terminal_guard_stops(
      false, [] { return false; }, false));
}

TEST(Parser, FlagsDefaultsAndEnvironmentCheck) {
  args::Parser parser = build_parser();
  auto args = parser.parse(std::vector<std::string>{});
  EXPECT_EQ(args.get_string("host"), "127.0.0.1");
  EXPECT_EQ(args.get_int("port"), 8080);
  EXPECT_FALSE(args.get_bool("http"));
  EXPECT_FALSE(args.has("project"));
  EXPECT_FALSE(args.has("environment"));

  auto custom = parser.parse(std::vector<std::string>{"--env", "qa1", "--project", "Bad_Slug"});
  EXPECT_EQ(custom.get_string("environment"), "qa1");
  EXPECT_EQ(custom.get_string("project"), "Bad_Slug");  // checked later, by the settings

  try {
    parser.parse(std::vector<std::string>{"--env", "Prod"});
    FAIL() << "no parse error";
  } catch (const args::ParseExit& exit) {
    EXPECT_EQ(exit.code, 2);
    EXPECT_NE(exit.err.find("kesto-server: error: argument --env: Invalid environment "), std::string::npos)
        << exit.err;
  }
  try {
    parser.parse(std::vector<std::string>{"--port", "eighty"});
    FAIL() << "no parse error";
  } catch (const args::ParseExit& exit) {
    EXPECT_EQ(exit.code, 2);
    EXPECT_NE(exit.err.find("--port"), std::string::npos);
  }
  try {
    parser.parse(std::vector<std::string>{"--help"});
    FAIL() << "no help";
  } catch (const args::ParseExit& exit) {
    EXPECT_EQ(exit.code, 0);
    EXPECT_NE(exit.out.find("--allow-anonymous"), std::string::npos);
  }
}

// Runs run_server on a copy of the arguments.
int run(std::vector<std::string> words, const StartupHooks& hooks) {
  words.insert(words.begin(), "kesto-server");
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (auto& w : words) storage.emplace_back(w.begin(), w.end()), storage.back().push_back('\0');
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return run_server(static_cast<int>(words.size()), argv.data(), hooks);
}

StartupHooks fake_hooks(int* builds) {
  StartupHooks hooks;
  hooks.system_builder = [builds](const Settings& settings) {
    ++*builds;
    system::KestoSystem system;
    system.settings = settings;
    system.project_id = "042";
    system.environment = settings.environment;
    return system;
  };
  hooks.scheduler = {};
  hooks.access_control = [] { return nullptr; };
  return hooks;
}

// A listening socket on 0.0.0.0 and a free port; a server that tried to bind it would fail.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(RunServer, UnauthenticatedNetworkBindExitsTwoBeforeBinding) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  ScopedEnv auth("KESTO_AUTH_MODE", "api-key");
  ScopedEnv anonymous("KESTO_ALLOW_ANONYMOUS", "on");  // "on" does not opt in
  HeldPort held;
  int builds = 0;
  LogCapture capture(LogLevel::info);
  int code = run({"--http", "--host", "0.0.0.0", "--port", std::to_string(held.port)}, fake_hooks(&builds));
  EXPECT_EQ(code, 2);
  EXPECT_EQ(builds, 1);
  bool refused = false, scope = false;
  for (const auto& record : capture.records()) {
    if (record.level == LogLevel::error &&
        record.message.rfind("Refusing to start an UNAUTHENTICATED HTTP server on 0.0.0.0", 0) == 0)
      refused = true;
    if (record.message.find("Kesto server scope: project=demo-project (id=042) env=dev") != std::string::npos)
      scope = true;
    EXPECT_EQ(record.message.find("listening"), std::string::npos);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(scope);
}

TEST(RunServer, ConfiguredCredentialsWithoutAccessControlFailClosed) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  ScopedEnv keys("KESTO_API_KEYS", "read-token");
  HeldPort held;
  int builds = 0;
  LogCapture capture(LogLevel::error);
  // Even on loopback: a configured key must be checked, never ignored.
  EXPECT_EQ(run({"--http", "--port", std::to_string(held.port)}, fake_hooks(&builds)), 2);
  ASSERT_FALSE(capture.records().empty());
  EXPECT_NE(capture.records()[0].message.find("Refusing to start"), std::string::npos);
}

// A grant table without a verifier to check callers against it: every loopback caller would be
// the local owner, a read grant's key included. The server refuses to start instead.
TEST(RunServer, GrantsWithoutAVerifierFailClosed) {
  for (bool real_access_control : {true, false}) {
    CleanKestoEnv clean;
    TempDir home;
    ScopedEnv kesto_home("KESTO_HOME", home.path().string());
    ScopedEnv authz("KESTO_AUTHZ_ENABLED", "1");
    HeldPort held;
    int builds = 0;
    StartupHooks hooks = fake_hooks(&builds);
    if (real_access_control) hooks.access_control = default_access_control;
    LogCapture capture(LogLevel::error);
    EXPECT_EQ(run({"--http", "--port", std::to_string(held.port)}, hooks), 2) << real_access_control;
    ASSERT_FALSE(capture.records().empty()) << real_access_control;
    const std::string message = capture.records()[0].message;
    for (const char* named :
         {"KESTO_AUTHZ_ENABLED", "KESTO_API_KEYS", "KESTO_ADMIN_API_KEYS", "KESTO_OIDC_ISSUER", "Refusing to start"}) {
      EXPECT_NE(message.find(named), std::string::npos) << message;
    }
  }
}

TEST(RunServer, ApiKeysFlagReachesTheVerifierAndIsScrubbed) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  ScopedEnv keys("KESTO_API_KEYS", std::nullopt);
  HeldPort held;
  int builds = 0;
  std::vector<std::string> words = {"kesto-server", "--http",   "--host",
                                    "0.0.0.0",      "--port",   std::to_string(held.port),
                                    "--api",        "secret-1", "--api-keys=secret-2"};
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (auto& w : words) storage.emplace_back(w.begin(), w.end()), storage.back().push_back('\0');
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // An access control that records the read keys it is given and builds no verifier, so the
  // public host refuses to start.
  struct KeysSeen : HttpAccessControl {
    std::shared_ptr<std::optional<std::string>> seen;
    bool build_verifier(const Settings&, const std::optional<std::string>& read_keys) override {
      *seen = read_keys;
      return false;
    }
    bool build_resolver() override { return false; }
    mcp::Middleware middleware(const std::set<std::string>&, const std::pair<std::string, std::string>&) override {
      return {};
    }
  };
  auto seen = std::make_shared<std::optional<std::string>>();
  StartupHooks hooks = fake_hooks(&builds);
  hooks.access_control = [seen] {
    auto access = std::make_unique<KeysSeen>();
    access->seen = seen;
    return access;
  };
  EXPECT_EQ(run_server(static_cast<int>(words.size()), argv.data(), hooks), 2);
  EXPECT_EQ(*seen, "secret-2");  // the last one given wins
  EXPECT_EQ(std::getenv("KESTO_API_KEYS"), nullptr) << "the flag is not written into the environment";
  EXPECT_STREQ(argv[7], "xxxxxxxx");
  EXPECT_STREQ(argv[8], "--api-keys=xxxxxxxx");
}

TEST(RunServer, BadProjectSlugEndsWithOne) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  int builds = 0;
  EXPECT_EQ(run({"--http", "--project", "Bad_Slug"}, fake_hooks(&builds)), 1);
  EXPECT_EQ(builds, 0);
}

TEST(HealthRoute, AnswersWithoutTouchingState) {
  ServerState state;
  auto server = make_server(state);
  mcp::HttpOptions options;
  options.security = transport_security("127.0.0.1", {}, false);
  mcp::StreamableHttpServer http(*server, options);
  attach_health_route(http);
  int port = http.bind("127.0.0.1", 0);
  std::thread runner([&] { http.run(); });
  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(kesto::json::parse(health->body), (Value{{"status", "ok"}, {"service", "kesto"}}));
  auto posted = client.Post("/health", "{}", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  http.stop();
  runner.join();
}

TEST(AnonymousNetworkCallers, GetReadScopesOnly) {
  mcp::Middleware middleware = anonymous_read_only_middleware();
  mcp::HttpRequest request;
  mcp::RequestContext context;
  EXPECT_EQ(middleware(request, context), std::nullopt);
  const kesto::auth::Caller caller = kesto::auth::caller_of(context);
  ASSERT_TRUE(caller.principal);
  EXPECT_EQ(*caller.principal, std::set<std::string>{kesto::auth::SCOPE_READ});
  EXPECT_FALSE(kesto::auth::is_admin(caller));
  EXPECT_TRUE(kesto::auth::is_admin(kesto::auth::Caller{}));  // nothing bound: the local owner
}

struct FakeScheduler {
  bool enabled = true;
  bool lock_free = true;
  std::vector<std::string> calls;
  std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);

  SchedulerHooks hooks() {
    SchedulerHooks h;
    h.is_enabled = [this] {
      calls.push_back("is_enabled");
      return enabled;
    };
    h.acquire_lock = [this](const std::filesystem::path& dir) {
      calls.push_back("lock " + dir.string());
      return lock_free;
    };
    h.build = [this](const std::filesystem::path& dir, const std::string& env, const std::string& location) {
      calls.push_back("build " + dir.string() + " " + env + " " + location);
      auto ran_counter = ran;
      return std::function<void()>([ran_counter] { ran_counter->fetch_add(1); });
    };
    return h;
  }
};

TEST(SchedulerStart, OptInSettingsAndLockInOrder) {
  Settings settings;
  settings.persist_dir = "/store";
  settings.environment = "col";

  ServerState unloaded;
  FakeScheduler off;
  off.enabled = false;
  EXPECT_FALSE(start_scheduler(unloaded, "local", off.hooks()));
  EXPECT_EQ(off.calls, std::vector<std::string>{"is_enabled"});

  FakeScheduler no_settings;
  EXPECT_FALSE(start_scheduler(unloaded, "local", no_settings.hooks()));
  EXPECT_EQ(no_settings.calls, std::vector<std::string>{"is_enabled"});

  ServerState state;
  state.set_settings(settings);
  FakeScheduler held;
  held.lock_free = false;
  LogCapture capture(LogLevel::info);
  EXPECT_FALSE(start_scheduler(state, "local", held.hooks()));
  EXPECT_EQ(held.calls, (std::vector<std::string>{"is_enabled", "lock /store"}));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "scheduler: another local instance holds the lock; not starting.");

  FakeScheduler local;
  EXPECT_TRUE(start_scheduler(state, "local", local.hooks()));
  EXPECT_EQ(local.calls, (std::vector<std::string>{"is_enabled", "lock /store", "build /store col local"}));

  FakeScheduler cloud;
  EXPECT_TRUE(start_scheduler(state, "cloud", cloud.hooks()));
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"is_enabled", "build /store col cloud"}));  // no lock
  EXPECT_EQ(capture.records().back().message, "Scheduler started (location=cloud, KESTO_SCHED_ENABLED).");
  // The loops run on threads of their own: given a minute, which a busy machine may need.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((*local.ran < 1 || *cloud.ran < 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(local.ran->load(), 1);
  EXPECT_EQ(cloud.ran->load(), 1);

  // A loop that throws ends its thread, not the server.
  FakeScheduler failing;
  SchedulerHooks throwing = failing.hooks();
  auto done = std::make_shared<std::atomic<bool>>(false);
  throwing.build = [done](const std::filesystem::path&, const std::string&, const std::string&) {
    return std::function<void()>([done] {
      done->store(true);
      throw RuntimeError("sleep failed");
    });
  };
  EXPECT_TRUE(start_scheduler(state, "cloud", throwing));
  while (!*done && std::chrono::steady_clock::now() < deadline + std::chrono::minutes(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done->load());

  // Without the scheduler module nothing is asked at all.
  EXPECT_FALSE(start_scheduler(state, "local", SchedulerHooks{}));
}

}  // namespace
}  // namespace kesto::server

namespace kesto::server {
namespace {

struct FakeAccessControl : HttpAccessControl {
  struct Record {
    std::vector<std::string> calls;
    std::set<std::string> exempt;
    std::pair<std::string, std::string> claims;
  };
  std::shared_ptr<Record> record;
  bool resolver = true;

  bool build_verifier(const Settings&, const std::optional<std::string>&) override {
    record->calls.push_back("verifier");
    return true;
  }
  bool build_resolver() override {
    record->calls.push_back("resolver");
    return resolver;
  }
  mcp::Middleware middleware(const std::set<std::string>& exempt_paths,
                             const std::pair<std::string, std::string>& group_claims) override {
    record->calls.push_back("middleware");
    record->exempt = exempt_paths;
    record->claims = group_claims;
    return
        [exempt_paths](const mcp::HttpRequest& request, mcp::RequestContext& context) -> std::optional<mcp::HttpReply> {
          if (exempt_paths.count(request.path)) return std::nullopt;
          if (request.headers.get("authorization") != "Bearer good") {
            return mcp::HttpReply::json(401, Value{{"error", "missing_bearer_token"}});
          }
          context.caller_identity = "good-caller";
          return std::nullopt;
        };
  }
};

const char* initialize_body =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Runs kesto-server's HTTP path with `words`, runs `probe` against the bound server from
// another thread, then stops it; returns the exit code.
int run_http(std::vector<std::string> words, StartupHooks hooks,
             std::function<void(const std::string& host, int port, const ServerState&)> probe) {
  std::thread prober;
  std::string host = "127.0.0.1";
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--host") host = words[i + 1];
  }
  hooks.on_http_ready = [&](mcp::StreamableHttpServer& app, const ServerState& state) {
    prober = std::thread([&app, &state, host, probe] {
      probe(host, app.port(), state);
      app.stop();
    });
  };
  int code = run(std::move(words), hooks);
  if (prober.joinable()) prober.join();
  return code;
}

TEST(RunServer, VerifierPathInstallsTheMiddlewareWithHealthExempt) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  int builds = 0;
  StartupHooks hooks = fake_hooks(&builds);
  auto record = std::make_shared<FakeAccessControl::Record>();
  hooks.access_control = [record] {
    auto access = std::make_unique<FakeAccessControl>();
    access->record = record;
    return access;
  };
  LogCapture capture(LogLevel::info);
  bool local = false;
  int code =
      run_http({"--http", "--port", "0"}, hooks, [&](const std::string& host, int port, const ServerState& state) {
        httplib::Client client(host, port);
        auto health = client.Get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        auto refused = client.Post("/mcp", initialize_body, "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        httplib::Headers headers{{"Authorization", "Bearer good"}, {"Accept", "application/json, text/event-stream"}};
        auto accepted = client.Post("/mcp", headers, initialize_body, "application/json");
        ASSERT_TRUE(accepted);
        EXPECT_EQ(accepted->status, 200);
        local = state.local_transport();
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(local);
  EXPECT_EQ(record->calls, (std::vector<std::string>{"verifier", "resolver", "middleware"}));
  EXPECT_EQ(record->exempt, std::set<std::string>{"/health"});
  EXPECT_EQ(record->claims, (std::pair<std::string, std::string>{"roles", "groups"}));
  bool active = false;
  for (const auto& r : capture.records()) {
    if (r.message == "HTTP auth: api-key mode, verifier active + authz map") active = true;
  }
  EXPECT_TRUE(active);
}

TEST(RunServer, RealAccessControlChecksApiKeys) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  ScopedEnv keys("KESTO_API_KEYS", "read-key");
  ScopedEnv admin_keys("KESTO_ADMIN_API_KEYS", "admin-key");
  int builds = 0;
  StartupHooks hooks = fake_hooks(&builds);
  hooks.access_control = default_access_control;
  int code = run_http({"--http", "--port", "0"}, hooks, [&](const std::string& host, int port, const ServerState&) {
    httplib::Client client(host, port);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto missing = client.Post("/mcp", initialize_body, "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 401);
    EXPECT_EQ(missing->body, R"({"error": "missing_bearer_token"})");
    httplib::Headers wrong{{"Authorization", "Bearer nope"}, {"Accept", "application/json, text/event-stream"}};
    auto refused = client.Post("/mcp", wrong, initialize_body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"error": "invalid_token"})");
    for (const char* key : {"read-key", "admin-key"}) {
      httplib::Headers good{{"Authorization", std::string("Bearer ") + key},
                            {"Accept", "application/json, text/event-stream"}};
      auto accepted = client.Post("/mcp", good, initialize_body, "application/json");
      ASSERT_TRUE(accepted);
      EXPECT_EQ(accepted->status, 200) << key;
    }
  });
  EXPECT_EQ(code, 0);
}

TEST(RunServer, AnonymousNetworkServerKeepsHostChecksAndIsNotLocal) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  int builds = 0;
  LogCapture capture(LogLevel::warning);
  bool local = true;
  // 127.0.0.2 is a loopback address that is no loopback name, so the server treats it as a
  // network bind while the test's traffic stays on this machine.
  int code = run_http({"--http", "--host", "127.0.0.2", "--port", "0", "--allow-anonymous"}, fake_hooks(&builds),
                      [&](const std::string& host, int port, const ServerState& state) {
                        httplib::Client client(host, port);
                        auto health = client.Get("/health");
                        ASSERT_TRUE(health);
                        EXPECT_EQ(health->status, 200);
                        httplib::Headers headers{{"Accept", "application/json, text/event-stream"}};
                        auto foreign = client.Post("/mcp", headers, initialize_body, "application/json");
                        ASSERT_TRUE(foreign);
                        EXPECT_EQ(foreign->status, 421);  // Host 127.0.0.2:<port> is not allowed
                        local = state.local_transport();
                      });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(local);
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records()[0].message.rfind("HTTP auth: DISABLED (anonymous).", 0), 0u);
}

}  // namespace
}  // namespace kesto::server
