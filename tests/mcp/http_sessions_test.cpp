#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_harness.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/session_book.hpp"

using kesto::Value;
using namespace kesto::mcp;
using kesto::mcp::testing::initialize_request;
using kesto::mcp::testing::ServedHttp;

namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::string open_session(httplib::Client& client, const std::string& key) {
  auto res = client.Post("/mcp", {{"Authorization", "Bearer " + key}}, kesto::json::dump(initialize_request()),
                         "application/json");
  if (!res || res->status != 200) return {};
  return res->get_header_value("Mcp-Session-Id");
}

int ping(httplib::Client& client, const std::string& key, const std::string& session) {
  auto res =
      client.Post("/mcp", {{"Authorization", "Bearer " + key}, {"Mcp-Session-Id", session}}, kPing, "application/json");
  return res ? res->status : -1;
}

// A read key that opens sessions without end only ever ends its own.
TEST(HttpSessionLimits, OneCallerOpeningManySessionsLeavesAnothersAlive) {
  ServedHttp served;
  httplib::Client client("127.0.0.1", served.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string admin = open_session(client, "admin");
  ASSERT_FALSE(admin.empty());
  std::vector<std::string> reader;
  for (int n = 0; n < 20000; ++n) {
    reader.push_back(open_session(client, "reader"));
    ASSERT_FALSE(reader.back().empty()) << n;
  }
  EXPECT_EQ(ping(client, "admin", admin), 200);
  EXPECT_EQ(ping(client, "reader", reader.front()), 404);
  EXPECT_EQ(ping(client, "reader", reader.back()), 200);
  EXPECT_EQ(served.server->session_count(), HttpOptions{}.max_sessions_per_principal + 1);
}

TEST(HttpSessionLimits, PerCallerLimitEndsThatCallersLeastRecentlyUsed) {
  HttpOptions options;
  options.max_sessions_per_principal = 2;
  ServedHttp served(options);
  httplib::Client client("127.0.0.1", served.port);
  const std::string first = open_session(client, "reader");
  const std::string second = open_session(client, "reader");
  const std::string admin = open_session(client, "admin");
  EXPECT_EQ(ping(client, "reader", first), 200);  // second is now the reader's oldest
  const std::string third = open_session(client, "reader");
  EXPECT_EQ(ping(client, "reader", second), 404);
  EXPECT_EQ(ping(client, "reader", first), 200);
  EXPECT_EQ(ping(client, "reader", third), 200);
  EXPECT_EQ(ping(client, "admin", admin), 200);
  EXPECT_EQ(served.server->session_count(), 3u);
}

// A key re-initialising in a loop ends its own oldest session each time, but the warning
// about it is written once, not once a session.
TEST(HttpSessionLimits, ReinitialisingInALoopWritesTheLimitWarningOnce) {
  HttpOptions options;
  options.max_sessions_per_principal = 2;
  ServedHttp served(options);
  kesto::LogCapture capture(kesto::LogLevel::warning);
  httplib::Client client("127.0.0.1", served.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const auto started = std::chrono::steady_clock::now();
  for (int n = 0; n < 300; ++n) ASSERT_FALSE(open_session(client, "reader").empty()) << n;
  // One line per ten seconds at most, however many sessions ended meanwhile.
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::size_t lines = 0;
  for (const auto& record : capture.records()) lines += record.message.find("Session limit 2 per caller") == 0;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1u + static_cast<std::size_t>(took.count() / 10));
  EXPECT_EQ(served.server->session_count(), 2u);
}

// Each step admits (+id@principal), touches (~id) or forgets (-id) a session; after it, the
// listed sessions are the ones ended.
TEST(SessionBook, LimitsTable) {
  struct Step {
    char action;
    std::string id;
    std::string principal;
    std::vector<std::string> ended;
  };
  struct Case {
    const char* name;
    std::size_t max_total;
    std::size_t max_per_principal;
    std::vector<Step> steps;
    std::size_t size_after;
  } cases[] = {
      {"per principal ends its own oldest",
       0,
       2,
       {{'+', "a1", "a", {}}, {'+', "b1", "b", {}}, {'+', "a2", "a", {}}, {'+', "a3", "a", {"a1"}}},
       3},
      {"touch reorders",
       0,
       2,
       {{'+', "a1", "a", {}}, {'+', "a2", "a", {}}, {'~', "a1", "a", {}}, {'+', "a3", "a", {"a2"}}},
       2},
      {"overall limit takes from the largest holder",
       3,
       0,
       {{'+', "b1", "b", {}}, {'+', "a1", "a", {}}, {'+', "a2", "a", {}}, {'+', "c1", "c", {"a1"}}},
       3},
      {"overall limit with equal holdings takes the admitter's own",
       2,
       0,
       {{'+', "a1", "a", {}}, {'+', "b1", "b", {}}, {'+', "b2", "b", {"b1"}}},
       2},
      {"forgotten sessions free room",
       2,
       2,
       {{'+', "a1", "a", {}}, {'+', "a2", "a", {}}, {'-', "a1", "a", {}}, {'+', "a3", "a", {}}, {'-', "x", "a", {}}},
       2},
      {"no limits", 0, 0, {{'+', "a1", "a", {}}, {'+', "a2", "a", {}}, {'+', "a3", "a", {}}}, 3},
  };
  for (const Case& c : cases) {
    SessionBook book;
    for (const Step& step : c.steps) {
      std::vector<std::string> ended;
      if (step.action == '+') ended = book.admit(step.id, step.principal, c.max_total, c.max_per_principal).ids;
      if (step.action == '~') book.touch(step.id, step.principal);
      if (step.action == '-') book.forget(step.id, step.principal);
      EXPECT_EQ(ended, step.ended) << c.name << " at " << step.action << step.id;
    }
    EXPECT_EQ(book.size(), c.size_after) << c.name;
  }
}

}  // namespace
