#include "kesto/mcp/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "kesto/core/json.hpp"
#include "kesto/mcp/jsonrpc.hpp"
#include "toy_server.hpp"

using kesto::Value;
using namespace kesto::mcp;
using kesto::mcp::testing::call_request;
using kesto::mcp::testing::initialize_request;

namespace {

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  Value json() const { return body.empty() ? Value() : kesto::json::parse(body); }
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A server on 127.0.0.1 and a free port, with rebinding protection on, a small body limit,
// a /health route and, when asked, a toy bearer-token middleware.
class Http : public ::testing::Test {
 protected:
  void start(bool with_middleware = false, HttpOptions options = {}) {
    mcp = kesto::mcp::testing::make_toy_server();
    options.max_body_bytes = 64 * 1024;
    options.security.enabled = true;
    options.security.allowed_hosts = {"127.0.0.1:*", "localhost:*", "[::1]:*"};
    options.security.allowed_origins = {"http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"};
    options.keep_alive_comment_seconds = 1;
    server = std::make_unique<StreamableHttpServer>(*mcp, options);
    server->add_route("GET", "/health", [](const HttpRequest&) {
      return HttpReply::json(200, Value{{"status", "ok"}, {"service", "toy"}});
    });
    if (with_middleware) {
      server->set_middleware([](const HttpRequest& request, RequestContext& context) -> std::optional<HttpReply> {
        if (request.path == "/health") return std::nullopt;
        auto authorization = request.headers.get("authorization");
        if (!authorization) return HttpReply::json(401, Value{{"error", "missing_bearer_token"}});
        if (*authorization != "Bearer alice" && *authorization != "Bearer bob") {
          return HttpReply::json(403, Value{{"error", "invalid_token"}});
        }
        context.caller_identity = authorization->substr(7);
        context.caller =
            std::make_shared<const kesto::mcp::testing::NamedCaller>("principal:" + authorization->substr(7));
        return std::nullopt;
      });
    }
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
  }

  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  Answer send(const std::string& method, const std::string& body, httplib::Headers headers = {},
              const std::string& path = "/mcp", const std::string& content_type = "application/json") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    httplib::Result result = method == "POST"     ? client.Post(path.c_str(), headers, body, content_type.c_str())
                             : method == "DELETE" ? client.Delete(path.c_str(), headers)
                             : method == "PUT"    ? client.Put(path.c_str(), headers, body, content_type.c_str())
                                                  : client.Get(path.c_str(), headers);
    if (!result) return Answer{-1, "", {}};
    return Answer{result->status, result->body, result->headers};
  }

  Answer post(const Value& message, httplib::Headers headers = {}) {
    return send("POST", kesto::json::dump(message), std::move(headers));
  }

  // Creates a session (optionally as a caller) and returns its id.
  std::string open_session(httplib::Headers headers = {}, const std::string& version = "2025-06-18") {
    Answer a = post(initialize_request(1, version), headers);
    EXPECT_EQ(a.status, 200) << a.body;
    std::string id = a.header("Mcp-Session-Id");
    headers.emplace("Mcp-Session-Id", id);
    EXPECT_EQ(post(Value{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, headers).status, 202);
    return id;
  }

  std::unique_ptr<McpServer> mcp;
  std::unique_ptr<StreamableHttpServer> server;
  std::thread thread;
  int port = 0;
};

TEST(HostPatterns, AnyPortWildcardAndExactMatches) {
  std::vector<std::string> hosts = {"kesto.example.org", "127.0.0.1:*", "[::1]:*"};
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {{"127.0.0.1:8080", true},
               {"127.0.0.1", true},
               {"[::1]:9", true},
               {"KESTO.example.org", true},
               {"kesto.example.org:80", false},
               {"127.0.0.1:80x", false},
               {"127.0.0.10:80", false},
               {"127.0.0.1.evil.com", false},
               {"evil.com", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(pattern_allows(hosts, c.value), c.allowed) << c.value;
}

TEST_F(Http, InitializeCreatesASessionWithAFreshRandomId) {
  start();
  Answer a = post(initialize_request(7, "2025-11-25"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.json()["result"]["protocolVersion"], "2025-11-25");
  std::string id = a.header("Mcp-Session-Id");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(post(initialize_request()).header("Mcp-Session-Id"), id);
  Answer streamed = post(initialize_request(8), {{"Accept", "text/event-stream"}});
  EXPECT_EQ(streamed.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed.body.rfind("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":8,", 0), 0u) << streamed.body;
  EXPECT_FALSE(streamed.header("Mcp-Session-Id").empty());
  EXPECT_EQ(server->session_count(), 3u);
}

TEST_F(Http, SessionHandling) {
  start();
  std::string id = open_session();
  httplib::Headers in_session = {{"Mcp-Session-Id", id}};
  Value ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};

  EXPECT_EQ(post(ping, in_session).status, 200);
  Answer missing = post(ping);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error"]["code"], jsonrpc::bad_session);
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", "0123"}}).status, 404);
  EXPECT_EQ(post(initialize_request(), in_session).status, 400);
  EXPECT_EQ(send("DELETE", "", {}).status, 400);
  EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", "nope"}}).status, 404);

  Value echo = post(call_request(2, "echo", {{"text", "x"}}), in_session).json();
  EXPECT_EQ(echo["result"]["structuredContent"]["session"], id);

  EXPECT_EQ(send("DELETE", "", in_session).status, 200);
  EXPECT_EQ(post(ping, in_session).status, 404);
  EXPECT_EQ(send("DELETE", "", in_session).status, 404);
  EXPECT_EQ(server->session_count(), 0u);
}

TEST_F(Http, SessionLimitEndsTheLeastRecentlyUsed) {
  HttpOptions options;
  options.max_sessions = 2;
  start(false, options);
  std::string first = open_session();
  std::string second = open_session();
  Value ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", first}}).status, 200);  // second is now the oldest
  std::string third = open_session();
  EXPECT_EQ(server->session_count(), 2u);
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", second}}).status, 404);
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", first}}).status, 200);
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", third}}).status, 200);
}

// Every bad request gets its status and, on the MCP endpoint, a JSON-RPC error body; the
// server goes on serving afterwards.
TEST_F(Http, MalformedRequestsTable) {
  start();
  std::string id = open_session();
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string content_type;
    httplib::Headers headers;
    int status;
    int code;  // 0: no JSON-RPC error expected
  } cases[] = {
      {"invalid json", "POST", "{\"jsonrpc\":", "application/json", {}, 400, jsonrpc::parse_error},
      {"too deep",
       "POST",
       std::string(500, '[') + std::string(500, ']'),
       "application/json",
       {},
       400,
       jsonrpc::parse_error},
      {"not an object", "POST", "17", "application/json", {}, 400, jsonrpc::invalid_request},
      {"empty batch", "POST", "[]", "application/json", {}, 400, jsonrpc::invalid_request},
      {"batch of non-messages", "POST", "[1, 2]", "application/json", {}, 400, 0},
      {"wrong shape", "POST", R"({"jsonrpc":"2.0","id":1})", "application/json", {}, 400, jsonrpc::invalid_request},
      {"unknown method",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       "application/json",
       {},
       200,
       jsonrpc::method_not_found},
      {"unknown tool",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})",
       "application/json",
       {},
       200,
       jsonrpc::invalid_params},
      {"initialize in a batch",
       "POST",
       kesto::json::dump(Value::array({initialize_request()})),
       "application/json",
       {},
       400,
       jsonrpc::invalid_request},
      {"text body", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "text/plain", {}, 415, jsonrpc::bad_session},
      {"unacceptable",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "application/json",
       {{"Accept", "text/html"}},
       406,
       jsonrpc::bad_session},
      {"bad protocol version",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "application/json",
       {{"MCP-Protocol-Version", "1999-01-01"}},
       400,
       jsonrpc::bad_session},
      {"oversized",
       "POST",
       "[" + std::string(100 * 1024, ' ') + "]",
       "application/json",
       {},
       413,
       jsonrpc::invalid_request},
      {"GET stream", "GET", "", "", {}, 405, jsonrpc::bad_session},
      {"PUT", "PUT", "{}", "application/json", {}, 405, jsonrpc::bad_session},
  };
  for (Case& c : cases) {
    c.headers.emplace("Mcp-Session-Id", id);
    Answer a = send(c.method, c.body, c.headers, "/mcp", c.content_type);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.code != 0) {
      EXPECT_EQ(a.json()["error"]["code"], c.code) << c.name << ": " << a.body;
    }
  }
  Answer bad_args = post(call_request(1, "echo", {{"text", 3}}), {{"Mcp-Session-Id", id}});
  EXPECT_EQ(bad_args.status, 200);
  EXPECT_EQ(bad_args.json()["result"]["isError"], true);
  EXPECT_EQ(send("GET", "", {}, "/mcp").header("Allow"), "POST, DELETE");
  EXPECT_EQ(post(Value{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}}, {{"Mcp-Session-Id", id}}).json()["id"], 9);
}

TEST_F(Http, NotificationsAndBatches) {
  start();
  // Protocol versions before 2025-06-18 allow batches.
  httplib::Headers in_session = {{"Mcp-Session-Id", open_session({}, "2025-03-26")}};
  Answer note = post(Value{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}},
                     in_session);
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
  Answer batch = send("POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x/y"},
                                  {"jsonrpc":"2.0","id":2,"method":"tools/list"}])",
                      in_session);
  EXPECT_EQ(batch.status, 200);
  Value replies = batch.json();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 4u);

  // A batch of a notification and a malformed element answers the malformed one.
  Answer mixed = send("POST", R"([{"jsonrpc":"2.0","method":"x/y"}, {"jsonrpc":"2.0","id":3}])", in_session);
  EXPECT_EQ(mixed.status, 200);
  ASSERT_EQ(mixed.json().size(), 1u);
  EXPECT_EQ(mixed.json()[0]["error"]["code"], jsonrpc::invalid_request);
}

TEST_F(Http, LongRunningCallAnswersAsAnEventStreamWhenAccepted) {
  start();
  httplib::Headers headers = {{"Mcp-Session-Id", open_session()}, {"Accept", "application/json, text/event-stream"}};
  Answer a = post(call_request(3, "slow", {{"ms", 1500}}), headers);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/event-stream");
  EXPECT_NE(a.body.find(": keep-alive\n\n"), std::string::npos) << a.body;
  auto data = a.body.find("event: message\ndata: ");
  ASSERT_NE(data, std::string::npos);
  std::string line = a.body.substr(data + 21, a.body.find('\n', data + 21) - data - 21);
  EXPECT_EQ(kesto::json::parse(line)["result"]["structuredContent"]["slept"], 1500);

  headers.erase("Accept");
  headers.emplace("Accept", "text/event-stream");
  Answer only_stream = post(Value{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "ping"}}, headers);
  EXPECT_EQ(only_stream.header("Content-Type"), "text/event-stream");
  EXPECT_NE(only_stream.body.find(R"(data: {"jsonrpc":"2.0","id":5,"result":{}})"), std::string::npos);

  headers.erase("Accept");
  Answer plain = post(call_request(4, "slow", {{"ms", 10}}), headers);
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  EXPECT_EQ(plain.json()["id"], 4);
}

TEST_F(Http, RebindingProtection) {
  start();
  Value init = initialize_request();
  std::string body = kesto::json::dump(init);
  std::string local = "127.0.0.1:" + std::to_string(port);
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example.com"}}, 421},
      {{{"Host", "evil.example.com"}, {"Origin", "http://evil.example.com"}}, 421},
      {{{"Host", local}, {"Origin", "http://evil.example.com"}}, 403},
      {{{"Host", local}, {"Origin", "http://" + local}}, 200},
      {{{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://localhost:5173"}}, 200},
      {{{"Host", local}}, 200},
  };
  for (const Case& c : cases) {
    Answer a = send("POST", body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  // Plain routes are not subject to the endpoint's Host check.
  EXPECT_EQ(send("GET", "", {{"Host", "evil.example.com"}}, "/health").status, 200);
}

TEST_F(Http, RebindingProtectionOff) {
  HttpOptions options;
  mcp = kesto::mcp::testing::make_toy_server();
  server = std::make_unique<StreamableHttpServer>(*mcp, options);
  port = server->bind("127.0.0.1", 0);
  thread = std::thread([this] { server->run(); });
  EXPECT_EQ(send("POST", kesto::json::dump(initialize_request()), {{"Host", "evil.example.com"}}).status, 200);
}

TEST_F(Http, ExtraRoutes) {
  start();
  Answer health = send("GET", "", {}, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"toy"})");
  Answer wrong_method = send("POST", "{}", {}, "/health");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow"), "GET");
  EXPECT_EQ(send("GET", "", {}, "/nothing").status, 404);
}

TEST_F(Http, MiddlewareAnswersOrBindsBeforeDispatch) {
  start(true);
  std::string body = kesto::json::dump(initialize_request());
  Answer none = send("POST", body);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"missing_bearer_token"})");
  Answer bad = send("POST", body, {{"Authorization", "Bearer mallory"}});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, R"({"error":"invalid_token"})");
  // The middleware runs before the Host check.
  EXPECT_EQ(send("POST", body, {{"Host", "evil.example.com"}}).status, 401);
  EXPECT_EQ(send("GET", "", {}, "/health").status, 200);

  httplib::Headers alice = {{"Authorization", "Bearer alice"}};
  std::string id = open_session(alice);
  alice.emplace("Mcp-Session-Id", id);
  Value echo = post(call_request(1, "echo", {{"text", "x"}}), alice).json()["result"]["structuredContent"];
  EXPECT_EQ(echo["caller"], "alice");
  EXPECT_EQ(echo["bound"], "principal:alice");
  EXPECT_EQ(echo["session"], id);

  // Another caller presenting alice's session id is treated as unknown, and cannot end it.
  httplib::Headers bob = {{"Authorization", "Bearer bob"}, {"Mcp-Session-Id", id}};
  EXPECT_EQ(post(Value{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}, bob).status, 404);
  EXPECT_EQ(send("DELETE", "", bob).status, 404);
  EXPECT_EQ(post(Value{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}, alice).status, 200);
}

TEST_F(Http, ConcurrentClientsKeepTheirOwnSessions) {
  start();
  std::vector<std::thread> clients;
  std::vector<int> failures(8, 0);
  for (int n = 0; n < 8; ++n) {
    clients.emplace_back([this, n, &failures] {
      std::string id = open_session();
      for (int i = 0; i < 20; ++i) {
        Value reply = post(call_request(i, "echo", {{"text", std::to_string(n)}}), {{"Mcp-Session-Id", id}}).json();
        const Value& got = reply["result"]["structuredContent"];
        if (got["session"] != id || got["text"] != std::to_string(n)) ++failures[static_cast<std::size_t>(n)];
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST_F(Http, StopBeforeRunReturnsPromptly) {
  mcp = kesto::mcp::testing::make_toy_server();
  server = std::make_unique<StreamableHttpServer>(*mcp);
  port = server->bind("127.0.0.1", 0);
  server->stop();
  server->run();
  SUCCEED();
}

TEST_F(Http, BindFailureIsAnOSError) {
  start();
  StreamableHttpServer second(*mcp);
  EXPECT_THROW(second.bind("127.0.0.1", port), kesto::OSError);
}

}  // namespace
