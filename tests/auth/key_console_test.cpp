#include "kesto/auth/key_console.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "kesto/auth/key_service.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/log.hpp"
#include "support/azurite.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;

TEST(SerializeGrants, ShortKeysSortedNamesAndEscapedEllipsis) {
  const std::vector<Grant> grants{
      {"group", "platform-eng", {"b", "a"}, "read", {"specs", "bugs"}, true},
      {"user", "abcdefghijkl", {"*"}, "admin", {"*"}, false},
      {"user", "abcdefghijklm", {"ledger"}, "read", {"*"}, true},
      {"user", "Åsa-Öberg-Ünal", {"x"}, "read", {"*"}, true},
  };
  Value list = serialize_grants(grants);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(
      list[0].dump(),
      R"({"kind":"group","key":"platform-eng","key_short":"platform-eng","projects":["a","b"],"scope":"read","zones":["bugs","specs"],"enabled":true})");
  EXPECT_EQ(list[1]["key_short"], "abcdefghijkl");
  EXPECT_EQ(list[1]["enabled"], false);
  EXPECT_EQ(list[2]["key_short"], "abcdefghijkl\u2026");
  // Cut by characters, not bytes.
  EXPECT_EQ(list[3]["key_short"], "Åsa-Öberg-Ün\u2026");
}

TEST(ConsolePage, LoadsNothingFromElsewhereAndKeepsNoKeyInStorage) {
  const std::string page = CONSOLE_PAGE;
  EXPECT_NE(page.find("<title>kesto — key admin (local)</title>"), std::string::npos);
  for (const char* banned : {"http://", "https://", "src=", "innerHTML", "outerHTML", "sessionStorage", "localStorage",
                             "document.write", "insertAdjacentHTML"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
}

class KeyConsoleTest : public kesto::testing::AzuriteSuite<kesto::testing::Azurite::Service::Table> {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    if (azurite_missing()) return;
    AuthzConfig cfg;
    cfg.table_name = "ui" + kesto::testing::random_hex(5);
    cfg.connection_string = service->connection_string();
    store = std::make_unique<TableAuthzStore>(cfg);
    console = std::make_unique<KeyConsole>(*store, 0);
    thread = std::thread([this] { console->run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", console->port());
  }
  void TearDown() override {
    if (console) console->stop();
    if (thread.joinable()) thread.join();
  }

  static httplib::Headers bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }
  static void expect_answer(const httplib::Result& r, int status, const std::string& body) {
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  }

  // Sends bytes as they are and returns whatever came back.
  std::string raw_exchange(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(console->port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "<no connection>";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
  }

  CleanKestoEnv clean_;
  std::unique_ptr<TableAuthzStore> store;
  std::unique_ptr<KeyConsole> console;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(KeyConsoleTest, PageAndUnknownTargets) {
  auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, CONSOLE_PAGE);
  EXPECT_EQ(page->get_header_value("Content-Length"), std::to_string(std::string(CONSOLE_PAGE).size()));
  expect_answer(client->Get("/?tab=keys"), 404, R"({"error": "not found"})");
  expect_answer(client->Get("/api/grant"), 404, R"({"error": "not found"})");
}

TEST_F(KeyConsoleTest, TheAdminGate) {
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_env_one, kk_env_two kk_env_three");
  const std::string denied = R"({"error": "admin key required"})";
  expect_answer(client->Get("/api/grants"), 401, denied);
  expect_answer(client->Get("/api/grants", {{"Authorization", "bearer kk_env_one"}}), 401, denied);
  expect_answer(client->Get("/api/grants", {{"Authorization", "Bearer    "}}), 401, denied);
  expect_answer(client->Get("/api/grants", bearer("kk_env_on")), 401, denied);
  for (const char* key : {"kk_env_one", "kk_env_two", "kk_env_three", "  kk_env_two  "}) {
    expect_answer(client->Get("/api/grants", bearer(key)), 200, "[]");
  }
  store->put("apikey", hash_key("kk_table_admin"), GrantRow{"*", "admin"});
  store->put("apikey", hash_key("kk_table_off"), GrantRow{"*", "admin", "*", false});
  store->put("apikey", hash_key("kk_table_read"), GrantRow{"*", "read"});
  auto listed = client->Get("/api/grants", bearer("kk_table_admin"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(Value::parse(listed->body).size(), 3u);
  // The ellipsis of key_short travels escaped.
  EXPECT_NE(listed->body.find("\\u2026"), std::string::npos);
  expect_answer(client->Get("/api/grants", bearer("kk_table_off")), 401, denied);
  expect_answer(client->Get("/api/grants", bearer("kk_table_read")), 401, denied);
  // A POST or DELETE elsewhere is refused like a missing key, even with an admin key.
  expect_answer(client->Post("/api/key", bearer("kk_env_one"), "{}", "application/json"), 401, denied);
  expect_answer(client->Delete("/api/keys", bearer("kk_env_one"), "{}", "application/json"), 401, denied);
  expect_answer(client->Post("/api/keys", "{}", "application/json"), 401, denied);
}

TEST_F(KeyConsoleTest, CreateAndDelete) {
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_env_admin");
  auto made = client->Post("/api/keys", bearer("kk_env_admin"), "", "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200);
  Value answer = Value::parse(made->body);
  const std::string raw = answer["key"];
  EXPECT_TRUE(std::regex_match(raw, std::regex("kk_[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(answer["hash"], hash_key(raw));
  EXPECT_EQ(made->body, R"({"key": ")" + raw + R"(", "hash": ")" + hash_key(raw) + R"("})");
  auto raw_table = azure::TableClient::from_connection_string(service->connection_string(), store->config().table_name);
  Value row = *raw_table.get_entity("apikey", hash_key(raw));
  EXPECT_EQ(row["projects"], "*");
  EXPECT_EQ(row["scope"], "read");
  EXPECT_EQ(row["zones"], "*");
  EXPECT_EQ(row["note"], "");
  EXPECT_EQ(row["updated_by"], "admin-ui");
  EXPECT_EQ(row["enabled"], true);

  auto labelled = client->Post("/api/keys", bearer("kk_env_admin"),
                               R"({"projects": "ledger,payments-api", "scope": "admin", "label": "nightly ✓"})",
                               "application/json");
  ASSERT_TRUE(labelled);
  const std::string second = Value::parse(labelled->body)["key"];
  EXPECT_EQ(store->get("apikey", hash_key(second)),
            (Grant{"apikey", hash_key(second), {"ledger", "payments-api"}, "admin", {"*"}, true}));

  expect_answer(client->Post("/api/keys", bearer("kk_env_admin"), R"({"scope": "Admin"})", "application/json"), 400,
                R"({"error": "scope must be read|admin"})");
  EXPECT_EQ(store->load_all().size(), 2u);

  expect_answer(
      client->Delete("/api/grants", bearer("kk_env_admin"), R"({"kind": "team", "key": "x"})", "application/json"), 400,
      R"x({"error": "kind must be one of ('group', 'user', 'apikey')"})x");
  store->put("group", "platform-eng", GrantRow{"*", "read"});
  expect_answer(client->Delete("/api/grants", bearer("kk_env_admin"), R"({"kind": "group", "key": "platform-eng"})",
                               "application/json"),
                200, R"({"deleted": true})");
  EXPECT_FALSE(store->get("group", "platform-eng"));

  // Deleting the grant of the admin key in use: the next listing is refused.
  expect_answer(client->Delete("/api/grants", bearer(second),
                               R"({"kind": "apikey", "key": ")" + hash_key(second) + R"("})", "application/json"),
                200, R"({"deleted": true})");
  expect_answer(client->Get("/api/grants", bearer(second)), 401, R"({"error": "admin key required"})");
}

TEST_F(KeyConsoleTest, BadBodiesAndBrokenRequests) {
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_env_admin");
  const std::string head = "POST /api/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer kk_env_admin\r\n";
  for (const char* length : {"-5", "abc", "12x", "99999999999999999999999"}) {
    const std::string got = raw_exchange(head + "Content-Length: " + std::string(length) + "\r\n\r\n{}");
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << length << ": " << got;
    EXPECT_NE(got.find(R"({"error": "bad request"})"), std::string::npos) << got;
  }
  const std::string big(CONSOLE_BODY_LIMIT + 1, ' ');
  const std::string over = raw_exchange(head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(over.rfind("HTTP/1.1 400 ", 0), 0u) << over.substr(0, 80);
  // Not JSON, not an object, no key: the request ends without an answer, and nothing is written.
  for (const std::string& body : {std::string("not json"), std::string("[1]"), std::string(R"({"kind": "user"})")}) {
    const std::string target = body.find("kind") != std::string::npos ? "DELETE /api/grants" : "POST /api/keys";
    const std::string got =
        raw_exchange(target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer kk_env_admin\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(got, "") << body;
  }
  EXPECT_TRUE(store->load_all().empty());
  // The console goes on serving.
  expect_answer(client->Get("/api/grants", bearer("kk_env_admin")), 200, "[]");
}

// A client that sends nothing, or trickles its request a byte at a time, holds up no other
// client's request, and is cut off at the receive limit however steadily it trickles.
TEST_F(KeyConsoleTest, SlowAndSilentClientsHoldUpNoOne) {
  using namespace std::chrono_literals;
  const ConsoleLimits limits{2000ms, 2000ms};
  KeyConsole quick(*store, 0, limits);
  std::thread serving([&] { quick.run(); });
  auto connect_raw = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(quick.port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const int silent = connect_raw();
  const int trickler = connect_raw();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> cut_off{false};
  std::chrono::steady_clock::duration cut_after{};
  std::thread trickle([&] {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(200, 'f') + "\r\n\r\n";
    for (std::size_t n = 0; n < request.size() && std::chrono::steady_clock::now() - started < 8s; ++n) {
      if (::send(trickler, &request[n], 1, MSG_NOSIGNAL) != 1) break;
      pollfd closed{trickler, POLLIN, 0};
      if (::poll(&closed, 1, 300) > 0) break;  // the console ended the connection
    }
    cut_after = std::chrono::steady_clock::now() - started;
    char byte;
    cut_off = ::recv(trickler, &byte, 1, MSG_DONTWAIT) == 0;
  });
  std::this_thread::sleep_for(300ms);
  httplib::Client honest("127.0.0.1", quick.port());
  honest.set_read_timeout(10, 0);
  for (int n = 0; n < 3; ++n) {
    const auto asked = std::chrono::steady_clock::now();
    auto page = honest.Get("/");
    EXPECT_TRUE(page && page->status == 200) << "request " << n;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, limits.receive) << "request " << n;
  }
  trickle.join();
  EXPECT_TRUE(cut_off);
  EXPECT_GE(cut_after, limits.receive - 200ms);
  EXPECT_LT(cut_after, limits.receive + 3s);
  // The silent client was dropped at the same limit, with no answer.
  pollfd dropped{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&dropped, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);
  ::close(silent);
  ::close(trickler);
  quick.stop();
  serving.join();
}

TEST_F(KeyConsoleTest, AProjectAdminManagesGrantsOfItsOwnProjectsOnly) {
  store->put("apikey", hash_key("kk_ledger_admin"), GrantRow{"ledger,payments-api", "admin"});
  store->put("apikey", hash_key("kk_global_admin"), GrantRow{"*", "admin"});
  store->put("group", "platform-eng", GrantRow{"*", "read"});
  store->put("group", "ledger-devs", GrantRow{"ledger", "read"});
  store->put("group", "mixed", GrantRow{"ledger,billing", "read"});
  const std::string beyond =
      R"({"error": "an admin limited to some projects can manage grants of those projects only"})";
  const auto post = [&](const std::string& key, const std::string& body) {
    return client->Post("/api/keys", bearer(key), body, "application/json");
  };
  const auto remove = [&](const std::string& key, const std::string& kind, const std::string& id) {
    return client->Delete("/api/grants", bearer(key), R"({"kind": ")" + kind + R"(", "key": ")" + id + R"("})",
                          "application/json");
  };

  // Its listing holds only the grants within its projects; an admin of every project sees all.
  const auto listed = [&](const std::string& key) {
    std::multiset<std::string> grants;
    auto answer = client->Get("/api/grants", bearer(key));
    if (!answer || answer->status != 200) return grants;
    for (const Value& grant : Value::parse(answer->body)) {
      const std::string kind = grant["kind"];
      grants.insert(kind == "group" ? kind + ":" + grant["key"].get<std::string>() : kind);
    }
    return grants;
  };
  EXPECT_EQ(listed("kk_ledger_admin"), (std::multiset<std::string>{"apikey", "group:ledger-devs"}));
  EXPECT_EQ(listed("kk_global_admin"),
            (std::multiset<std::string>{"apikey", "apikey", "group:ledger-devs", "group:mixed", "group:platform-eng"}));

  // Neither a grant of every project nor one that reaches past its own, whatever the scope.
  const std::size_t before = store->load_all().size();
  for (const char* body : {"", R"({"projects": "*", "scope": "admin"})", R"({"projects": "ledger,*"})",
                           R"({"projects": "ledger,billing", "scope": "admin"})", R"({"projects": " , "})"}) {
    expect_answer(post("kk_ledger_admin", body), 403, beyond);
  }
  EXPECT_EQ(store->load_all().size(), before);
  expect_answer(remove("kk_ledger_admin", "group", "platform-eng"), 403, beyond);
  expect_answer(remove("kk_ledger_admin", "group", "mixed"), 403, beyond);
  expect_answer(remove("kk_ledger_admin", "apikey", hash_key("kk_global_admin")), 403, beyond);
  EXPECT_EQ(store->load_all().size(), before);

  // Within its projects it may hand out read and admin keys and delete grants.
  auto made = post("kk_ledger_admin", R"({"projects": "payments-api", "scope": "admin"})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  const std::string raw = Value::parse(made->body)["key"];
  EXPECT_EQ(store->get("apikey", hash_key(raw))->projects, std::set<std::string>{"payments-api"});
  expect_answer(remove("kk_ledger_admin", "group", "ledger-devs"), 200, R"({"deleted": true})");
  EXPECT_FALSE(store->get("group", "ledger-devs"));

  // An admin of every project keeps its reach.
  auto global = post("kk_global_admin", R"({"projects": "*", "scope": "admin"})");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->status, 200);
  expect_answer(remove("kk_global_admin", "group", "platform-eng"), 200, R"({"deleted": true})");
}

TEST_F(KeyConsoleTest, DeletingAGrantThatIsNotThereSaysSo) {
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_env_admin");
  expect_answer(
      client->Delete("/api/grants", bearer("kk_env_admin"), R"({"kind": "user", "key": "u-0000"})", "application/json"),
      404, R"({"deleted": false})");
  store->put("user", "u-0000", GrantRow{"ledger", "read"});
  expect_answer(
      client->Delete("/api/grants", bearer("kk_env_admin"), R"({"kind": "user", "key": "u-0000"})", "application/json"),
      200, R"({"deleted": true})");
}

}  // namespace
}  // namespace kesto::auth
