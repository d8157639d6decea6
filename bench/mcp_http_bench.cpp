// Throughput and latency of the Streamable HTTP transport: 16 concurrent clients, each with
// its own MCP session and keep-alive connection, send `ping` or a cheap `tools/call` to a
// server on 127.0.0.1 for a fixed time. Reported: requests per second and the p50/p99 latency
// of one request (microseconds), and the CPU time of the whole process (server and clients)
// per request. The AccessLog variants run with the per-request access line switched on and the
// logging configured as the server program configures it.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/http.hpp"
#include "kesto/mcp/server.hpp"

using kesto::Value;
using namespace kesto::mcp;

namespace {

constexpr int kClients = 16;
constexpr auto kDuration = std::chrono::seconds(2);

struct Fixture {
  McpServer mcp{{"bench", "1", ""}};
  std::unique_ptr<StreamableHttpServer> http;
  std::thread thread;
  int port = 0;

  explicit Fixture(bool access_log) {
    mcp.tools().add({"add",
                     "Add two integers.",
                     {Param::integer("a"), Param::integer("b")},
                     [](const ToolArguments& args, const RequestContext&) {
                       return Value{{"sum", args.integer("a") + args.integer("b")}};
                     }});
    HttpOptions options;
    options.worker_threads = 32;
    options.security.enabled = true;
    options.security.allowed_hosts = {"127.0.0.1:*"};
    options.access_log = access_log;
    http = std::make_unique<StreamableHttpServer>(mcp, options);
    port = http->bind("127.0.0.1", 0);
    thread = std::thread([this] { http->run(); });
  }
  ~Fixture() {
    http->stop();
    thread.join();
  }
};

std::string open_session(httplib::Client& client) {
  std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"bench","version":"1"}}})";
  auto res = client.Post("/mcp", init, "application/json");
  if (!res || res->status != 200) return {};
  std::string id = res->get_header_value("Mcp-Session-Id");
  httplib::Headers headers = {{"Mcp-Session-Id", id}};
  client.Post("/mcp", headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  return id;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void run_load(benchmark::State& state, const std::string& body, bool access_log = false) {
  if (access_log) kesto::configure_logging(kesto::LogFormat::timestamped, kesto::LogLevel::info);
  Fixture fixture(access_log);
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<long> failures{0};
    std::vector<std::thread> clients;
    auto deadline = std::chrono::steady_clock::now() + kDuration;
    auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", fixture.port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        std::string id = open_session(client);
        httplib::Headers headers = {{"Mcp-Session-Id", id}};
        auto& mine = latencies[static_cast<std::size_t>(c)];
        while (std::chrono::steady_clock::now() < deadline) {
          auto t0 = std::chrono::steady_clock::now();
          auto res = client.Post("/mcp", headers, body, "application/json");
          auto t1 = std::chrono::steady_clock::now();
          if (!res || res->status != 200) {
            ++failures;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    std::vector<double> all;
    for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto percentile = [&](double p) {
      return all.empty() ? 0.0
                         : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
    };
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["failures"] = static_cast<double>(failures.load());
    state.counters["cpu_us_per_req"] = all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size());
  }
  if (access_log) kesto::configure_logging(kesto::LogFormat::bare, kesto::LogLevel::warning);
}

void BM_HttpPing(benchmark::State& state) {
  run_load(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}

void BM_HttpToolCall(benchmark::State& state) {
  run_load(state,
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})");
}

void BM_HttpPingAccessLog(benchmark::State& state) {
  run_load(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true);
}

void BM_HttpToolCallAccessLog(benchmark::State& state) {
  run_load(state,
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})", true);
}

BENCHMARK(BM_HttpPing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpPingAccessLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCallAccessLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
