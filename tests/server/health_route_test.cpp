// Container probes and load balancers compare the health answer byte for byte, so its body is
// the exact text they expect, with the blanks after the separators.

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/startup.hpp"

namespace kesto::server {
namespace {

TEST(HealthRoute, AnswersTheExactHealthBytes) {
  ServerState state;
  auto server = make_server(state);
  mcp::HttpOptions options;
  options.security = transport_security("127.0.0.1", {}, false);
  mcp::StreamableHttpServer http(*server, options);
  attach_health_route(http);
  const int port = http.bind("127.0.0.1", 0);
  std::thread runner([&] { http.run(); });
  httplib::Client client("127.0.0.1", port);
  for (int probe = 0; probe < 2; ++probe) {
    SCOPED_TRACE(probe);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"status": "ok", "service": "kesto"})");
    EXPECT_EQ(health->get_header_value("Content-Type").rfind("application/json", 0), 0u)
        << health->get_header_value("Content-Type");
  }
  http.stop();
  runner.join();
}

}  // namespace
}  // namespace kesto::server
