#pragma once

// One MCP session with kesto-server over stdio, as a client writes it: the initialize request
// (id 1), the initialized notification and then the test's own requests, one JSON text a line;
// and the server's answers read back by their id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"

namespace kesto::testing {

// A tools/call request for `tool` with `arguments`.
inline Value tool_call(std::int64_t id, const std::string& tool, Value arguments) {
  return Value{{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "tools/call"},
               {"params", Value{{"name", tool}, {"arguments", std::move(arguments)}}}};
}

// What the client sends: the opening of a session as `client` speaking `protocol`, then
// `requests` in their order. Written as standard JSON, as a strict peer would.
inline std::string stdio_session(const std::string& client, const std::vector<Value>& requests,
                                 const std::string& protocol = "2025-03-26") {
  std::vector<Value> messages{Value{{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "initialize"},
                                    {"params", Value{{"protocolVersion", protocol},
                                                     {"capabilities", Value::object()},
                                                     {"clientInfo", Value{{"name", client}, {"version", "1.0"}}}}}},
                              Value{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}};
  messages.insert(messages.end(), requests.begin(), requests.end());
  std::string input;
  for (const Value& message : messages) input += json::dump(message, json::Style{.strict = true}) + "\n";
  return input;
}

// Runs the built kesto-server over stdio in `cwd` with `env`, fed `input`.
inline process::RunResult serve_stdio(const process::Environment& env, const std::filesystem::path& cwd,
                                      const std::string& input) {
  process::RunOptions options;
  options.env = env;
  options.cwd = cwd;
  options.input = input;
  options.timeout = std::chrono::seconds(120);
  return process::run({(std::filesystem::path(KESTO_BIN_DIR) / "kesto-server").string(), "--force-stdio"}, options);
}

// The answers on the server's standard output by their id; notifications are left out. Every
// line must parse: the server speaks standard JSON, so a peer's strict parser reads each reply.
inline std::map<std::int64_t, Value> replies_by_id(const std::string& out) {
  std::map<std::int64_t, Value> replies;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    Value reply = json::parse(out.substr(start, end - start));
    if (reply.contains("id")) replies[reply["id"].get<std::int64_t>()] = reply;
    start = end + 1;
  }
  return replies;
}

}  // namespace kesto::testing
