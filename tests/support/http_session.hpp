#pragma once

// kesto-server over Streamable HTTP inside the test process, and one MCP session against it
// with a bearer key.

#include <httplib.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/server/startup.hpp"

namespace kesto::testing {

// One MCP session over Streamable HTTP with a bearer key.
class McpSession {
 public:
  McpSession(int port, std::string key) : client_("127.0.0.1", port), key_(std::move(key)) {
    client_.set_read_timeout(60, 0);
    Value init{{"jsonrpc", "2.0"},
               {"id", next_id_++},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Value::object()},
                 {"clientInfo", {{"name", "kesto-tests"}, {"version", "1"}}}}}};
    auto reply = post(init);
    if (reply) session_ = reply->get_header_value("Mcp-Session-Id");
    post(Value{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // The structured result of a tools/call, or the JSON-RPC reply itself when it has none.
  Value call(const std::string& tool, Value arguments) {
    auto reply = post(Value{{"jsonrpc", "2.0"},
                            {"id", next_id_++},
                            {"method", "tools/call"},
                            {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}});
    if (!reply) return Value{{"transport", "no reply"}};
    std::string body = reply->body;
    const std::size_t data = body.find("data: ");
    if (data != std::string::npos) body = body.substr(data + 6, body.find('\n', data) - data - 6);
    Value message = json::parse(body);
    if (message.contains("result") && message["result"].contains("structuredContent")) {
      return message["result"]["structuredContent"];
    }
    return message;
  }

 private:
  httplib::Result post(const Value& message) {
    httplib::Headers headers{{"Authorization", "Bearer " + key_}, {"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) headers.emplace("Mcp-Session-Id", session_);
    return client_.Post("/mcp", headers, json::dump(message), "application/json");
  }

  httplib::Client client_;
  std::string key_;
  std::string session_;
  int next_id_ = 1;
};

// Serves kesto-server with `words` (after the program name) over HTTP on a free loopback
// port, with a system of no pipelines and no scheduler, while `probe` runs against it; the
// server stops when the probe returns. Returns the server's exit code.
inline int serve_over_http(const std::function<void(int port)>& probe, std::vector<std::string> words = {}) {
  server::StartupHooks hooks;
  hooks.scheduler = {};
  hooks.system_builder = [](const Settings& settings) {
    system::KestoSystem system;
    system.settings = settings;
    system.project_id = "001";
    system.environment = settings.environment;
    return system;
  };
  std::thread prober;
  hooks.on_http_ready = [&](mcp::StreamableHttpServer& app, const server::ServerState&) {
    prober = std::thread([&app, &probe] {
      probe(app.port());
      app.stop();
    });
  };
  words.insert(words.begin(), {"kesto-server", "--http", "--port", "0"});
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (auto& w : words) storage.emplace_back(w.begin(), w.end()), storage.back().push_back('\0');
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int code = server::run_server(static_cast<int>(words.size()), argv.data(), hooks);
  if (prober.joinable()) prober.join();
  return code;
}

}  // namespace kesto::testing
