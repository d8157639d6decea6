// Throughput and latency of the Streamable HTTP transport: 16 concurrent clients, each with
// its own MCP session and keep-alive connection, send `ping` or a cheap `tools/call` to a
// server on 127.0.0.1 for a fixed time. Reported: requests per second and the p50/p99 latency
// of one request (microseconds), and the CPU time per request of the whole process and of the
// server alone (the process less the client threads). The AccessLog variants switch the
// per-request access line on with the logging as the server program configures it (INFO), the
// AccessLogWritten variants with the threshold at DEBUG, so that every line is formatted and
// written (to /dev/null), as it was when the line was at INFO.
//
// The Program variants run kesto-server itself (--http on a loopback port, in a throw-away home
// with the fixture model) and load it with `ping` and with the cheap `list_projects` tool, the
// server's CPU read from its /proc entry. KESTO_BENCH_SERVERS names the programs to compare as
// "label=path,label=path" (default: this build's kesto-server as "current"); they are loaded in
// turn, round after round (KESTO_BENCH_ROUNDS, default 3), so that the machine's load falls on
// all alike, and a summary gives each program's mean CPU per request and its ratio to the first.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/http.hpp"
#include "kesto/mcp/server.hpp"
#include "scratch_dir.hpp"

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

// What 16 clients measured over kDuration against one server.
struct Load {
  std::vector<double> latencies;  // microseconds, sorted
  double seconds = 0;
  long failures = 0;
  double client_cpu = 0;  // seconds of CPU the client threads used

  double percentile(double p) const {
    return latencies.empty() ? 0.0
                             : latencies[std::min(latencies.size() - 1,
                                                  static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  }
};

Load drive(int port, const std::string& body) {
  Load load;
  std::mutex client_cpu_mutex;
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  auto deadline = std::chrono::steady_clock::now() + kDuration;
  auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const double own_before = thread_cpu_seconds();
      httplib::Client client("127.0.0.1", port);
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
      load.client_cpu += own;
    });
  }
  for (auto& t : clients) t.join();
  load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& v : latencies) load.latencies.insert(load.latencies.end(), v.begin(), v.end());
  std::sort(load.latencies.begin(), load.latencies.end());
  load.failures = failures.load();
  return load;
}

// The throughput and latency counters of a load; returns the factor from seconds to
// microseconds per request.
double report(benchmark::State& state, const Load& load) {
  const auto requests = static_cast<double>(load.latencies.size());
  state.counters["requests"] = requests;
  state.counters["req_per_s"] = requests / load.seconds;
  state.counters["p50_us"] = load.percentile(0.50);
  state.counters["p99_us"] = load.percentile(0.99);
  state.counters["failures"] = static_cast<double>(load.failures);
  return requests == 0 ? 0.0 : 1e6 / requests;
}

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
    const Load load = drive(fixture.port, body);
    const double cpu = cpu_seconds() - cpu_before;
    const double per_request = report(state, load);
    state.counters["cpu_us_per_req"] = cpu * per_request;
    state.counters["server_cpu_us_per_req"] = (cpu - load.client_cpu) * per_request;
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

// ---------------------------------------------------------------------------------------------
// kesto-server as a program.

constexpr const char* kPingBody = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kListProjectsBody =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_projects","arguments":{}}})";

// A loopback port nothing listens on (bound once, then released).
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("cannot find a free loopback port");
  return port;
}

// One kesto-server --http in a home of its own, stopped and removed with the object.
class ServerProgram {
 public:
  explicit ServerProgram(const std::string& program) {
    port_ = free_loopback_port();
    const std::string model = std::string(KESTO_BENCH_FIXTURES) + "/models/tiny-bert";
    std::vector<std::string> env_lines = {
        "HOME=" + root_.path().string(), "KESTO_HOME=" + (root_.path() / "home").string(),
        "KESTO_EMBED_MODEL=" + model,    "KESTO_CODE_EMBED_MODEL=" + model,
        "KESTO_RERANK_ENABLED=0",        "KESTO_QUERY_EXPANSION_ENABLED=0"};
    if (const char* path = std::getenv("PATH")) env_lines.push_back(std::string("PATH=") + path);
    std::vector<std::string> args = {program, "--http", "--host", "127.0.0.1", "--port", std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    const std::string log = (root_.path() / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = 0;
      throw std::runtime_error("cannot start " + program);
    }
    // Bounded: a server that does not come up ends the benchmark instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client client("127.0.0.1", port_);
      client.set_connection_timeout(std::chrono::seconds(1));
      if (!open_session(client).empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stop();
    throw std::runtime_error(program + " did not answer on port " + std::to_string(port_) + ":\n" + said);
  }
  ~ServerProgram() { stop(); }
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  int port() const { return port_; }

  // CPU seconds the server has used so far, all its threads, user and system.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

  kesto::bench::ScratchDir root_{"kesto-http-bench"};
  pid_t pid_ = 0;
  int port_ = 0;
};

struct ProgramSpec {
  std::string label;
  std::string path;
};

std::vector<ProgramSpec> program_specs() {
  std::vector<ProgramSpec> specs;
  const char* listed = std::getenv("KESTO_BENCH_SERVERS");
  std::stringstream items(listed ? listed : "");
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
      throw std::runtime_error("KESTO_BENCH_SERVERS wants label=path items, not " + item);
    }
    specs.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  if (specs.empty()) specs.push_back({"current", std::string(KESTO_BENCH_BIN_DIR) + "/kesto-server"});
  return specs;
}

// label -> request kind -> server CPU microseconds per request of each round
std::map<std::string, std::map<std::string, std::vector<double>>> program_cpu;

void run_program_load(benchmark::State& state, const std::shared_ptr<ServerProgram>& server, const std::string& label,
                      const std::string& kind, const std::string& body) {
  for (auto _ : state) {
    const double cpu_before = server->cpu_seconds();
    const Load load = drive(server->port(), body);
    const double cpu = server->cpu_seconds() - cpu_before;
    const double per_request = report(state, load);
    state.counters["server_cpu_us_per_req"] = cpu * per_request;
    program_cpu[label][kind].push_back(cpu * per_request);
  }
}

// The Program benchmarks, in rounds that load each program in turn. The servers live until the
// returned handles go.
std::vector<std::shared_ptr<ServerProgram>> register_program_benchmarks() {
  const auto specs = program_specs();
  const char* asked = std::getenv("KESTO_BENCH_ROUNDS");
  const long rounds = std::max(1L, asked ? std::strtol(asked, nullptr, 10) : 3L);
  std::vector<std::shared_ptr<ServerProgram>> servers;
  for (const auto& spec : specs) servers.push_back(std::make_shared<ServerProgram>(spec.path));
  const std::vector<std::pair<std::string, std::string>> kinds = {{"Ping", kPingBody},
                                                                  {"ListProjects", kListProjectsBody}};
  for (long round = 1; round <= rounds; ++round) {
    for (const auto& [kind, body] : kinds) {
      for (std::size_t i = 0; i < specs.size(); ++i) {
        const std::string name = "BM_Program" + kind + "/" + specs[i].label + "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(
            name.c_str(), [server = servers[i], label = specs[i].label, kind = kind, body = body](
                              benchmark::State& state) { run_program_load(state, server, label, kind, body); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return servers;
}

void print_program_summary() {
  if (program_cpu.empty()) return;
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  const auto specs = program_specs();
  std::printf("\nkesto-server CPU per request (mean of the rounds; ratio to %s)\n", specs.front().label.c_str());
  for (const std::string kind : {"Ping", "ListProjects"}) {
    const double first = mean(program_cpu[specs.front().label][kind]);
    for (const auto& spec : specs) {
      const auto& rounds = program_cpu[spec.label][kind];
      if (rounds.empty()) continue;
      const double m = mean(rounds);
      std::printf("  %-13s %-12s %8.2f us/req  x%.2f\n", kind.c_str(), spec.label.c_str(), m,
                  first > 0 ? m / first : 0.0);
    }
  }
}

BENCHMARK(BM_HttpPing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpPingAccessLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCallAccessLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpPingAccessLogWritten)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpToolCallAccessLogWritten)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Started only when a Program benchmark is asked for, so that a run of the in-process ones
  // spawns nothing.
  std::vector<std::shared_ptr<ServerProgram>> servers;
  const std::string filter = benchmark::GetBenchmarkFilter();
  if (filter.find("Program") != std::string::npos || filter == "all" || filter == "." || filter.empty()) {
    servers = register_program_benchmarks();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_program_summary();
  return 0;
}
