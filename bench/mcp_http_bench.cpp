// Throughput and latency of the Streamable HTTP transport: 16 concurrent clients, each with
// its own MCP session and keep-alive connection, send `ping` or a cheap `tools/call` to a
// server on 127.0.0.1 for a fixed time. Reported: requests per second and the p50/p99 latency
// of one request (microseconds), and the CPU time per request of the whole process and of the
// server alone (the process less the client threads). The AccessLog variants switch the
// per-request access line on with the logging as the server program configures it (INFO), the
// AccessLogWritten variants with the threshold at DEBUG, so that every line is formatted and
// written (to /dev/null), as it was when the line was at INFO.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

enum class AccessLog { off, quiet, written };

// Standard error goes to /dev/null while it lives.
struct SilencedStderr {
  int saved = -1;
  SilencedStderr() {
    std::fflush(stderr);
    saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~SilencedStderr() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
};

void run_load(benchmark::State& state, const std::string& body, AccessLog access_log = AccessLog::off) {
  std::optional<SilencedStderr> silenced;
  if (access_log == AccessLog::written) silenced.emplace();
  if (access_log != AccessLog::off) {
    kesto::configure_logging(kesto::LogFormat::timestamped,
                             access_log == AccessLog::written ? kesto::LogLevel::debug : kesto::LogLevel::info);
  }
  Fixture fixture(access_log != AccessLog::off);
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    std::mutex client_cpu_mutex;
    double client_cpu = 0;
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<long> failures{0};
    std::vector<std::thread> clients;
    auto deadline = std::chrono::steady_clock::now() + kDuration;
    auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const double own_before = thread_cpu_seconds();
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
        const double own = thread_cpu_seconds() - own_before;
        std::lock_guard lock(client_cpu_mutex);
        client_cpu += own;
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
    const double per_request = all.empty() ? 0.0 : 1e6 / static_cast<double>(all.size());
    state.counters["cpu_us_per_req"] = cpu * per_request;
    state.counters["server_cpu_us_per_req"] = (cpu - client_cpu) * per_request;
  }
  if (access_log != AccessLog::off) kesto::configure_logging(kesto::LogFormat::bare, kesto::LogLevel::warning);
}

void BM_HttpPing(benchmark::State& state) {
  run_load(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}

void BM_HttpToolCall(benchmark::State& state) {
  run_load(state,
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})");
}

void BM_HttpPingAccessLog(benchmark::State& state) {
  run_load(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", AccessLog::quiet);
}

void BM_HttpToolCallAccessLog(benchmark::State& state) {
  run_load(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})",
           AccessLog::quiet);
}

void BM_HttpPingAccessLogWritten(benchmark::State& state) {
  run_load(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", AccessLog::written);
}

void BM_HttpToolCallAccessLogWritten(benchmark::State& state) {
  run_load(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})",
           AccessLog::written);
}

BENCHMARK(BM_HttpPing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpPingAccessLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCallAccessLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpPingAccessLogWritten)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCallAccessLogWritten)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
