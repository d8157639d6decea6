#include "kesto/auth/middleware.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/http.hpp"
#include "kesto/mcp/server.hpp"

namespace kesto::auth {
namespace {

mcp::Headers headers_of(std::vector<std::pair<std::string, std::string>> fields) {
  mcp::Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  return h;
}

TEST(BearerFromHeaders, SchemeCaseBlanksAndOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> token;
  };
  for (const Case& c : std::vector<Case>{
           {{{"Authorization", "bearer abc"}}, "abc"},
           {{{"authorization", "Bearer abc"}}, "abc"},
           {{{"AUTHORIZATION", "BEARER  AbC  "}}, "AbC"},
           {{{"Authorization", "Bearer    "}}, ""},
           {{{"Authorization", "Bearer"}}, std::nullopt},
           {{{"Authorization", "Basic dTpw"}}, std::nullopt},
           {{{"Authorization", "Basic dTpw"}, {"Authorization", "Bearer good"}}, std::nullopt},
           {{{"X-Other", "Bearer abc"}}, std::nullopt},
           {{}, std::nullopt},
           {{{"Authorization", "Bearer caf\xe9"}}, "caf\xc3\xa9"},  // one Latin-1 byte, one character
       }) {
    EXPECT_EQ(bearer_from_headers(headers_of(c.fields)), c.token);
  }
  EXPECT_EQ(header_value(headers_of({{"MCP-Session-Id", " s1 "}, {"mcp-session-id", "s2"}}), "mcp-session-id"), " s1 ");
  EXPECT_FALSE(header_value(headers_of({}), "mcp-session-id"));
}

TEST(GroupClaims, RoleClaimThenGroups) {
  Settings s;
  EXPECT_EQ(group_claims_for(s), (std::vector<std::string>{"roles", "groups"}));
  s.oidc_role_claim = "";
  EXPECT_EQ(group_claims_for(s), (std::vector<std::string>{"roles", "groups"}));
  s.oidc_role_claim = "scp";
  EXPECT_EQ(group_claims_for(s), (std::vector<std::string>{"scp", "groups"}));
}

TEST(JsonRefusal, ExactBodies) {
  auto r401 = json_refusal(401, Value{{"error", "missing_bearer_token"}});
  EXPECT_EQ(r401.body, R"({"error": "missing_bearer_token"})");
  EXPECT_EQ(r401.body.size(), 33u);
  auto r403 = json_refusal(403, Value{{"error", "invalid_token"}});
  EXPECT_EQ(r403.body.size(), 26u);
  EXPECT_EQ(r403.content_type, "application/json");
  EXPECT_TRUE(r403.headers.empty());
}

class FakeTable : public auth::GrantSource {
 public:
  std::vector<Grant> rows;
  std::atomic<bool> fail{false};
  std::vector<Grant> load_all() override {
    if (fail) throw RuntimeError("table unreachable");
    return rows;
  }
};

// A verifier whose tokens carry fixed claims, as an OIDC verifier's would.
class ClaimsVerifier : public TokenVerifier {
 public:
  Value claims;
  std::optional<AccessToken> verify_token(const std::string& token) const override {
    if (token != "jwt") return std::nullopt;
    return AccessToken{token, "oidc", {SCOPE_READ}, std::string("u1"), claims};
  }
};

// The real MCP HTTP server on 127.0.0.1 with a tool that reports what it sees.
class MiddlewareTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<const TokenVerifier> verifier, std::shared_ptr<auth::AuthzResolver> resolver) {
    mcp = std::make_unique<mcp::McpServer>(mcp::ServerIdentity{"kesto", "test", ""});
    auto report = [](const Caller& caller) {
      Value seen = Value::object();
      const auto& principal = caller.principal;
      seen["scopes"] = principal ? Value(std::vector<std::string>(principal->begin(), principal->end())) : Value();
      auto grant = effective_grant(caller);
      seen["grant"] =
          grant ? Value{{"projects", std::vector<std::string>(grant->projects.begin(), grant->projects.end())},
                        {"admin", grant->admin}}
                : Value();
      const auto& session = caller.session_id;
      seen["session"] = session ? Value(*session) : Value();
      seen["admin"] = is_admin(caller);
      return seen;
    };
    mcp->tools().add(
        {"whoami", "Reports the caller.", {}, [report](const mcp::ToolArguments&, const mcp::RequestContext& context) {
           const Caller caller = caller_of(context);
           Value seen = report(caller);
           // A worker given the caller sees the caller; one given nothing sees nobody (not the
           // local owner).
           bool carried = false;
           bool bare = true;
           std::thread([&carried, caller] { carried = is_admin(caller); }).join();
           std::thread([&] { bare = is_admin(Caller{}); }).join();
           seen["worker_admin"] = carried;
           seen["bare_worker_admin"] = bare;
           return seen;
         }});
    server = std::make_unique<mcp::StreamableHttpServer>(*mcp);
    server->add_route("GET", "/health", [](const mcp::HttpRequest&) {
      return mcp::HttpReply::json(200, Value{{"status", "ok"}, {"service", "kesto"}});
    });
    AuthMiddlewareOptions options;
    options.resolver = std::move(resolver);
    middleware = std::make_unique<AuthMiddleware>(std::move(verifier), options);
    middleware->install(*server);
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
  }

  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  httplib::Result send(const std::string& method, const std::string& path, httplib::Headers headers,
                       const Value& body = Value()) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    if (method == "GET") return client.Get(path.c_str(), headers);
    if (method == "DELETE") return client.Delete(path.c_str(), headers);
    return client.Post(path.c_str(), headers, body.is_null() ? "{}" : json::dump(body), "application/json");
  }

  // Opens a session as the bearer of `token` and calls whoami in it.
  Value whoami(const std::string& token, std::string* session_out = nullptr) {
    httplib::Headers auth{{"Authorization", "Bearer " + token}};
    Value init{{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Value::object()},
                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
    auto opened = send("POST", "/mcp", auth, init);
    EXPECT_EQ(opened->status, 200) << opened->body;
    std::string session = opened->get_header_value("Mcp-Session-Id");
    if (session_out) *session_out = session;
    auth.emplace("Mcp-Session-Id", session);
    send("POST", "/mcp", auth, Value{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    Value call{{"jsonrpc", "2.0"},
               {"id", 2},
               {"method", "tools/call"},
               {"params", {{"name", "whoami"}, {"arguments", Value::object()}}}};
    auto answer = send("POST", "/mcp", auth, call);
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body)["result"]["structuredContent"];
  }

  std::unique_ptr<mcp::McpServer> mcp;
  std::unique_ptr<mcp::StreamableHttpServer> server;
  std::unique_ptr<AuthMiddleware> middleware;
  std::thread thread;
  int port = 0;
};

TEST_F(MiddlewareTest, RefusalsAndTheExemptHealthProbe) {
  start(std::make_shared<ApiKeyVerifier>(std::vector<std::string>{"kk_read"}, std::vector<std::string>{}), nullptr);
  auto health = send("GET", "/health", {});
  EXPECT_EQ(health->status, 200);
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/mcp", {}, 401},
           {"GET", "/mcp", {}, 401},
           {"DELETE", "/mcp", {}, 401},
           {"GET", "/health/", {}, 401},
           {"GET", "/healthz", {}, 401},
           {"GET", "/other", {}, 401},
           {"POST", "/mcp", {{"Authorization", "Basic dTpw"}}, 401},
           {"POST", "/mcp", {{"Authorization", "Bearer"}}, 401},
           {"POST", "/mcp", {{"Authorization", "Bearer kk_wrong"}}, 403},
           {"POST", "/mcp", {{"Authorization", "Bearer KK_READ"}}, 403},
       }) {
    auto r = send(c.method, c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->body, c.status == 401 ? R"({"error": "missing_bearer_token"})" : R"({"error": "invalid_token"})");
    EXPECT_FALSE(r->has_header("WWW-Authenticate"));
  }
  // Only the first Authorization header counts.
  httplib::Headers two{{"Authorization", "Basic dTpw"}, {"Authorization", "Bearer kk_read"}};
  EXPECT_EQ(send("POST", "/mcp", two)->status, 401);
  // The scheme word and blanks give the empty token, which the verifier rejects (the HTTP
  // layer trims a header's trailing blanks, so this is checked on the hook itself).
  mcp::HttpRequest request;
  request.path = "/mcp";
  request.headers.add("Authorization", "Bearer   ");
  mcp::RequestContext context;
  auto refusal = (*middleware)(request, context);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_FALSE(context.caller);
}

TEST_F(MiddlewareTest, ScopesWithoutAResolver) {
  start(std::make_shared<ApiKeyVerifier>(std::vector<std::string>{"kk_read"}, std::vector<std::string>{"kk_admin"}),
        nullptr);
  Value reader = whoami("kk_read");
  EXPECT_EQ(reader["scopes"], Value::array({"kesto.read"}));
  EXPECT_TRUE(reader["grant"].is_null());
  EXPECT_TRUE(reader["session"].is_null());
  EXPECT_EQ(reader["admin"], false);
  EXPECT_EQ(reader["worker_admin"], false);
  Value admin = whoami("kk_admin");
  EXPECT_EQ(admin["scopes"], Value::array({"kesto.admin", "kesto.read"}));
  EXPECT_EQ(admin["admin"], true);
  EXPECT_EQ(admin["worker_admin"], true);
  EXPECT_EQ(admin["bare_worker_admin"], false);
  // Outside any request, while the middleware exists, nobody is the local owner.
  EXPECT_FALSE(is_admin(Caller{}));
  EXPECT_EQ(effective_grant(Caller{}), auth::EMPTY);
  TearDown();
  server.reset();
  middleware.reset();
  EXPECT_TRUE(is_admin(Caller{}));
  EXPECT_FALSE(effective_grant(Caller{}));
}

TEST_F(MiddlewareTest, ConcurrentCallersSeeOnlyTheirOwn) {
  start(std::make_shared<ApiKeyVerifier>(std::vector<std::string>{"kk_read"}, std::vector<std::string>{"kk_admin"}),
        nullptr);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      bool admin = i % 2 == 0;
      for (int round = 0; round < 5; ++round) {
        if (whoami(admin ? "kk_admin" : "kk_read")["admin"] != admin) ++mismatches;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(MiddlewareTest, GrantAndSessionWithAResolver) {
  auto table = std::make_shared<FakeTable>();
  table->rows = {Grant{"apikey", hash_key("kk_read"), {"alpha"}, "read", {"*"}, true},
                 Grant{"apikey", hash_key("kk_off"), {"*"}, "admin", {"*"}, false}};
  start(std::make_shared<ApiKeyVerifier>(std::vector<std::string>{"kk_read", "kk_off"},
                                         std::vector<std::string>{"kk_admin"}),
        std::make_shared<auth::AuthzResolver>(table, 60));
  std::string session;
  Value reader = whoami("kk_read", &session);
  EXPECT_EQ(reader["grant"], (Value{{"projects", {"alpha"}}, {"admin", false}}));
  EXPECT_EQ(reader["session"], session);
  EXPECT_EQ(reader["admin"], false);
  // An admin key without a row gets the empty grant, which also takes its admin right.
  Value admin = whoami("kk_admin");
  EXPECT_EQ(admin["grant"], (Value{{"projects", Value::array()}, {"admin", false}}));
  EXPECT_EQ(admin["admin"], false);
  EXPECT_EQ(whoami("kk_off")["grant"]["projects"], Value::array());
  // A session belongs to the caller that opened it.
  httplib::Headers other{{"Authorization", "Bearer kk_admin"}, {"Mcp-Session-Id", session}};
  Value ping{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}};
  EXPECT_EQ(send("POST", "/mcp", other, ping)->status, 404);
}

TEST_F(MiddlewareTest, FailedResolutionBindsTheEmptyGrant) {
  auto table = std::make_shared<FakeTable>();
  table->fail = true;
  start(std::make_shared<ApiKeyVerifier>(std::vector<std::string>{}, std::vector<std::string>{"kk_admin"}),
        std::make_shared<auth::AuthzResolver>(table, 60));
  LogCapture logs;
  Value seen = whoami("kk_admin");
  EXPECT_EQ(seen["grant"], (Value{{"projects", Value::array()}, {"admin", false}}));
  EXPECT_EQ(seen["admin"], false);
  auto errors = logs.from("kesto.auth.middleware");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].level, LogLevel::error);
  EXPECT_EQ(errors[0].message, "authz: grant resolution failed (table unreachable) — no access granted.");
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("kk_admin"), std::string::npos) << r.message;
}

TEST(ResolveGrant, SubjectAndGroupsFromClaims) {
  auto table = std::make_shared<FakeTable>();
  table->rows = {Grant{"user", "u1", {"p0"}, "read", {"*"}, true}, Grant{"group", "a", {"pa"}, "read", {"*"}, true},
                 Grant{"group", "c", {"pc"}, "read", {"*"}, true}, Grant{"group", "5", {"p5"}, "admin", {"*"}, true},
                 Grant{"group", "", {"blank"}, "read", {"*"}, true}};
  auto verifier = std::make_shared<ClaimsVerifier>();
  AuthMiddlewareOptions options;
  options.resolver = std::make_shared<auth::AuthzResolver>(table, 60);
  AuthMiddleware mw(verifier, options);
  AccessToken access{"jwt",
                     "oidc",
                     {SCOPE_READ},
                     std::string("ignored"),
                     Value::parse(R"({"sub": "u1", "roles": "  a   b a ", "groups": ["b", "c", 5]})")};
  auth::Effective eff = mw.resolve_grant("jwt", access);
  EXPECT_EQ(eff.projects, (std::set<std::string>{"p0", "pa", "pc", "p5"}));
  EXPECT_TRUE(eff.admin);
  // An empty list element names the empty group; a key-only token resolves by its hash.
  access.claims = Value::parse(R"({"groups": [""]})");
  EXPECT_EQ(mw.resolve_grant("jwt", access).projects, std::set<std::string>{"blank"});
  table->rows.push_back(Grant{"apikey", hash_key("kk_x"), {"keyed"}, "read", {"*"}, true});
  AuthMiddleware fresh(
      verifier, AuthMiddlewareOptions{{}, std::make_shared<auth::AuthzResolver>(table, 60), {"roles", "groups"}});
  EXPECT_EQ(fresh.resolve_grant("kk_x", AccessToken{"kk_x", "api-key", {SCOPE_READ}, {}, {}}).projects,
            std::set<std::string>{"keyed"});
}

}  // namespace
}  // namespace kesto::auth
