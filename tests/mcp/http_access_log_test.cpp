#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "http_harness.hpp"
#include "kesto/core/log.hpp"

namespace kesto::mcp::testing {
namespace {

// The access line of one answered request shows only when the threshold reaches DEBUG, and
// never when the server was built without it.
TEST(HttpAccessLog, IsADebugLineOfTheHttpLogger) {
  struct Case {
    bool access_log;
    LogLevel threshold;
    bool shown;
  };
  for (const Case& c :
       {Case{true, LogLevel::debug, true}, Case{true, LogLevel::info, false}, Case{false, LogLevel::debug, false}}) {
    SCOPED_TRACE(std::string("access_log ") + (c.access_log ? "on" : "off") + ", threshold " + level_name(c.threshold));
    HttpOptions options;
    options.access_log = c.access_log;
    ServedHttp served(options);
    LogCapture capture(c.threshold);
    httplib::Client client("127.0.0.1", served.port);
    auto res = client.Get("/health");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string line = "127.0.0.1:";
    std::vector<LogRecord> access;
    for (const auto& record : capture.from("kesto.mcp.http")) {
      if (record.message.find("\"GET /health\" 200") != std::string::npos) access.push_back(record);
    }
    if (!c.shown) {
      EXPECT_TRUE(access.empty());
      continue;
    }
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0].level, LogLevel::debug);
    EXPECT_EQ(access[0].message.rfind(line, 0), 0u) << access[0].message;
  }
}

}  // namespace
}  // namespace kesto::mcp::testing
