// The per-request access line of the HTTP server as kesto-server starts it: written at DEBUG,
// so at the program's INFO threshold a request leaves no line.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "kesto/core/log.hpp"
#include "kesto/server/startup.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

// Starts kesto-server's HTTP path on a free loopback port with a stand-in system and no access
// control, asks for /health once, stops it; the records at or above `threshold` of the HTTP
// logger that name the request.
std::vector<LogRecord> access_lines_at(LogLevel threshold) {
  CleanKestoEnv clean;
  TempDir home;
  ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  StartupHooks hooks;
  hooks.system_builder = [](const Settings& settings) {
    system::KestoSystem system;
    system.settings = settings;
    system.project_id = "042";
    system.environment = settings.environment;
    return system;
  };
  hooks.scheduler = {};
  hooks.access_control = [] { return nullptr; };
  std::thread prober;
  int status = 0;
  hooks.on_http_ready = [&](mcp::StreamableHttpServer& app, const ServerState&) {
    prober = std::thread([&app, &status] {
      httplib::Client client("127.0.0.1", app.port());
      if (auto res = client.Get("/health")) status = res->status;
      app.stop();
    });
  };
  LogCapture capture(threshold);
  std::vector<std::string> words = {"kesto-server", "--http", "--port", "0"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(run_server(static_cast<int>(words.size()), argv.data(), hooks), 0);
  if (prober.joinable()) prober.join();
  EXPECT_EQ(status, 200);
  std::vector<LogRecord> lines;
  for (const auto& record : capture.from("kesto.mcp.http")) {
    if (record.message.find("\"GET /health\" 200") != std::string::npos) lines.push_back(record);
  }
  return lines;
}

TEST(ServerAccessLog, ShowsOnlyAtDebugLevel) {
  EXPECT_TRUE(access_lines_at(LogLevel::info).empty());
  auto lines = access_lines_at(LogLevel::debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::debug);
}

}  // namespace
}  // namespace kesto::server
