// Hostile clients on loopback: many connections that stop half-way through a header, and
// many that trickle a body one byte a second, must not slow an honest client down. Bounded:
// a fixed number of requests and connections, a few seconds of attack, then everything stops.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_harness.hpp"
#include "kesto/core/json.hpp"

using kesto::Value;
using namespace kesto::mcp;
using kesto::mcp::testing::initialize_request;
using kesto::mcp::testing::RawConnection;
using kesto::mcp::testing::ServedHttp;
using namespace std::chrono_literals;

namespace {

constexpr int kHalfHeaders = 1000;
constexpr int kTricklers = 200;
constexpr int kRequests = 100;  // of each kind, per phase

struct Latencies {
  std::vector<double> ms;
  int failures = 0;
  double p99() const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }
};

// An honest client that opens a new connection per request, as probes and many agents do:
// ping in its session and /health in turn, paced so that the run spans several seconds of
// trickling. Gives up after a few failures.
Latencies measure(int port, const std::string& session) {
  Latencies result;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  httplib::Headers headers = {{"Authorization", "Bearer admin"}, {"Mcp-Session-Id", session}};
  for (int n = 0; n < 2 * kRequests && result.failures < 5; ++n) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    client.set_tcp_nodelay(true);
    auto started = std::chrono::steady_clock::now();
    auto res = n % 2 == 0 ? client.Post("/mcp", headers, ping, "application/json") : client.Get("/health");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!res || res->status != 200) {
      ++result.failures;
      continue;
    }
    result.ms.push_back(ms);
    std::this_thread::sleep_for(15ms);
  }
  return result;
}

TEST(HttpLoad, HalfHeadersAndTricklingBodiesDoNotStarveAnHonestClient) {
  HttpOptions options;
  // The attack must last through the measurement, and all of it comes from 127.0.0.1 like
  // the honest client.
  options.header_timeout_seconds = 60;
  options.read_timeout_seconds = 60;
  options.max_connections_per_address = 4 * (kHalfHeaders + kTricklers);
  ServedHttp served(options);

  httplib::Client setup("127.0.0.1", served.port);
  auto init = setup.Post("/mcp", {{"Authorization", "Bearer admin"}}, kesto::json::dump(initialize_request()),
                         "application/json");
  ASSERT_TRUE(init && init->status == 200);
  const std::string session = init->get_header_value("Mcp-Session-Id");

  Latencies quiet = measure(served.port, session);
  ASSERT_EQ(quiet.failures, 0);

  std::vector<std::unique_ptr<RawConnection>> attackers;
  for (int n = 0; n < kHalfHeaders; ++n) {
    attackers.push_back(std::make_unique<RawConnection>(served.port));
    attackers.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bea");
  }
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (int n = 0; n < kTricklers; ++n) {
    tricklers.push_back(std::make_unique<RawConnection>(served.port));
    tricklers.back()->send(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer prober\r\n"
        "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
  }
  std::atomic<bool> attacking{true};
  std::thread trickle([&] {
    for (int second = 0; second < 30 && attacking; ++second) {
      for (auto& connection : tricklers) connection->send(" ");
      for (int tick = 0; tick < 10 && attacking; ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  Latencies attacked = measure(served.port, session);
  attacking = false;
  trickle.join();

  EXPECT_EQ(attacked.failures, 0);
  std::cout << "honest client p99: " << quiet.p99() << " ms alone, " << attacked.p99() << " ms under attack\n";
  // Compared with the same client's latency without attackers; the floor keeps a very fast
  // quiet run from turning scheduling noise into a failure.
  const double baseline = std::max(quiet.p99(), 1.0);
  EXPECT_LT(attacked.p99(), 100 * baseline)
      << "quiet p99 " << quiet.p99() << " ms, attacked p99 " << attacked.p99() << " ms";
}

}  // namespace
