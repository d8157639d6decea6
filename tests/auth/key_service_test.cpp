#include "kesto/auth/key_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "kesto/core/log.hpp"
#include "support/azurite.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;
using Keys = std::vector<std::string>;

TEST(NewKey, PrefixAnd43UrlSafeCharacters) {
  const std::regex shape("kk_[A-Za-z0-9_-]{43}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string key = new_key();
    EXPECT_EQ(key.size(), 46u);
    EXPECT_TRUE(std::regex_match(key, shape)) << key;
    EXPECT_EQ(key.find('='), std::string::npos);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ParseKeyList, CommasAndWhiteSpaceSeparateEqually) {
  struct Case {
    std::optional<std::string> value;
    Keys keys;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {}},
           {"", {}},
           {" ,, \n", {}},
           {"kk_a", {"kk_a"}},
           {"kk_a,kk_b", {"kk_a", "kk_b"}},
           {"kk_a,,kk_b , kk_c", {"kk_a", "kk_b", "kk_c"}},
           {"kk_a\tkk_b\nkk_c\r\n kk_d", {"kk_a", "kk_b", "kk_c", "kk_d"}},
           {"kk_a kk_a", {"kk_a", "kk_a"}},
       }) {
    EXPECT_EQ(parse_key_list(c.value), c.keys) << c.value.value_or("<none>");
  }
}

TEST(Autoseed, OffOrWithoutATableTouchesNothing) {
  CleanKestoEnv clean;
  const std::map<std::string, int> zeros{{"admin", 0}, {"user", 0}};
  // A connection string that would fail if the seed got as far as the table.
  ScopedEnv cs("KESTO_AUTHZ_CONNECTION_STRING", "this is not a connection string");
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_admin");
  for (const std::optional<std::string>& off : {std::optional<std::string>{}, std::optional<std::string>{"0"},
                                                std::optional<std::string>{"off"}, std::optional<std::string>{""}}) {
    ScopedEnv flag("KESTO_AUTHZ_AUTOSEED", off);
    LogCapture logs;
    EXPECT_EQ(autoseed_from_env(), zeros);
    EXPECT_TRUE(logs.records().empty());
  }
  {
    // Opted in with a malformed connection string: the store is unavailable, not an error.
    ScopedEnv flag("KESTO_AUTHZ_AUTOSEED", " TRUE ");
    LogCapture logs;
    EXPECT_EQ(autoseed_from_env(), zeros);
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].level, LogLevel::warning);
    EXPECT_EQ(logs.records()[0].message.rfind("authz store unavailable: ", 0), 0u);
    EXPECT_EQ(logs.records()[1].message, "authz autoseed skipped: no Table backend configured.");
    EXPECT_EQ(logs.records()[1].logger, "kesto.authz_service");
  }
  ScopedEnv no_cs("KESTO_AUTHZ_CONNECTION_STRING", std::nullopt);
  ScopedEnv flag("KESTO_AUTHZ_AUTOSEED", "yes");
  LogCapture logs;
  EXPECT_EQ(autoseed_from_env(), zeros);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, LogLevel::info);
  EXPECT_EQ(logs.records()[0].message, "authz autoseed skipped: no Table backend configured.");
}

// A loopback HTTP endpoint that answers every request 503 and records each request line: a
// table service in a transient fault.
class FaultyTableService {
 public:
  FaultyTableService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FaultyTableService() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void loop() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(data.substr(0, data.find("\r\n")));
      }
      const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Autoseed, AReadFaultStopsTheSeedBeforeAnyWrite) {
  CleanKestoEnv clean;
  FaultyTableService service;
  const std::string account = "devstoreaccount1";
  ScopedEnv cs("KESTO_AUTHZ_CONNECTION_STRING",
               "DefaultEndpointsProtocol=http;AccountName=" + account + ";AccountKey=" + std::string(44, 'A') +
                   ";TableEndpoint=http://127.0.0.1:" + std::to_string(service.port()) + "/" + account);
  ScopedEnv flag("KESTO_AUTHZ_AUTOSEED", "1");
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_disabled_by_operator");
  EXPECT_ANY_THROW(autoseed_from_env());
  // Only reads reached the service: a row the operator disabled cannot have been rewritten.
  const auto lines = service.request_lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("GET ", 0) == 0 || line.rfind("POST /devstoreaccount1/Tables ", 0) == 0) << line;
  }
}

// -- on Azurite's table service ---------------------------------------------------------------

class KeyServiceTable : public kesto::testing::AzuriteSuite<kesto::testing::Azurite::Service::Table> {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    if (azurite_missing()) return;
    table_ = std::make_unique<ScopedEnv>("KESTO_AUTHZ_TABLE", "keys" + kesto::testing::random_hex(5));
    cs_ = std::make_unique<ScopedEnv>("KESTO_AUTHZ_CONNECTION_STRING", service->connection_string());
  }
  CleanKestoEnv clean_;
  std::unique_ptr<ScopedEnv> table_;
  std::unique_ptr<ScopedEnv> cs_;
};

TEST_F(KeyServiceTable, OpenStoreIgnoresTheEnforcementSwitch) {
  ScopedEnv off("KESTO_AUTHZ_ENABLED", "0");
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(list_grants(*store).empty());
}

TEST_F(KeyServiceTable, RegisterRewritesAndReenables) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  const std::string raw = " kk_with blanks ";
  const std::string hash = register_key(*store, raw, "alpha,beta", "read", "specs", "ci runner");
  EXPECT_EQ(hash, hash_key(raw));
  EXPECT_EQ(hash.size(), 64u);
  store->put("apikey", hash, GrantRow{"alpha", "read", "*", false, "ops", "frozen"});
  EXPECT_EQ(register_key(*store, raw, "gamma", "admin"), hash);
  EXPECT_EQ(store->get("apikey", hash), (Grant{"apikey", hash, {"gamma"}, "admin", {"*"}, true}));
  EXPECT_EQ(list_grants(*store).size(), 1u);
  revoke(*store, "apikey", hash);
  EXPECT_FALSE(store->get("apikey", hash));
}

TEST_F(KeyServiceTable, FirstRunSeedsSecondRunSeedsNothing) {
  ScopedEnv flag("KESTO_AUTHZ_AUTOSEED", "on");
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_admin_one, kk_admin_two");
  ScopedEnv users("KESTO_API_KEYS", "kk_reader\nkk_admin_two");
  ScopedEnv projects("KESTO_AUTOSEED_USER_PROJECTS", "  payments-api, ledger  ");
  {
    LogCapture logs(LogLevel::info);
    const std::map<std::string, int> expected{{"admin", 2}, {"user", 1}};
    EXPECT_EQ(autoseed_from_env(), expected);
    EXPECT_TRUE(logs.contains("authz autoseed: seeded 2 admin + 1 user grant(s)."));
  }
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  for (const char* key : {"kk_admin_one", "kk_admin_two"}) {
    EXPECT_EQ(store->get("apikey", hash_key(key)), (Grant{"apikey", hash_key(key), {"*"}, "admin", {"*"}, true}));
  }
  EXPECT_EQ(store->get("apikey", hash_key("kk_reader")),
            (Grant{"apikey", hash_key("kk_reader"), {"ledger", "payments-api"}, "read", {"*"}, true}));
  EXPECT_EQ(list_grants(*store).size(), 3u);

  LogCapture logs(LogLevel::debug);
  const std::map<std::string, int> zeros{{"admin", 0}, {"user", 0}};
  EXPECT_EQ(autoseed_from_env(), zeros);
  EXPECT_TRUE(logs.from("kesto.authz_service").empty());
  EXPECT_EQ(list_grants(*store).size(), 3u);
}

TEST_F(KeyServiceTable, ExistingGrantsStayAsTheOperatorLeftThem) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  store->put("apikey", hash_key("kk_frozen"), GrantRow{"legacy", "read", "*", false, "ops", "disabled after leak"});
  ScopedEnv flag("KESTO_AUTHZ_AUTOSEED", "1");
  ScopedEnv admins("KESTO_ADMIN_API_KEYS", "kk_frozen");
  ScopedEnv users("KESTO_API_KEYS", "kk_new_reader");
  const std::map<std::string, int> expected{{"admin", 0}, {"user", 1}};
  EXPECT_EQ(autoseed_from_env(), expected);
  EXPECT_EQ(store->get("apikey", hash_key("kk_frozen")),
            (Grant{"apikey", hash_key("kk_frozen"), {"legacy"}, "read", {"*"}, false}));
  // Unset user projects mean all projects.
  EXPECT_EQ(store->get("apikey", hash_key("kk_new_reader")),
            (Grant{"apikey", hash_key("kk_new_reader"), {"*"}, "read", {"*"}, true}));
  EXPECT_FALSE(seed_key_if_absent(*store, "kk_frozen", "*", ADMIN));
  EXPECT_TRUE(seed_key_if_absent(*store, "kk_other", "*", ADMIN, "x"));
}

}  // namespace
}  // namespace kesto::auth
