#pragma once

// A protocol engine with a few small tools, shared by the tests of this folder.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "kesto/mcp/server.hpp"

namespace kesto::mcp::testing {

// The caller record of the test middlewares: the name they gave the caller.
struct NamedCaller final : CallerRecord {
  explicit NamedCaller(std::string caller_name) : name(std::move(caller_name)) {}
  std::string name;
};

inline std::unique_ptr<McpServer> make_toy_server() {
  auto server = std::make_unique<McpServer>(ServerIdentity{"toy", "0.1", "Toy instructions."});
  ToolRegistry& tools = server->tools();
  tools.add({"echo",
             "Echo the arguments.",
             {Param::text("text"), Param::integer("k").nullable().defaults(nullptr),
              Param::boolean("flag").defaults(false), Param::map("meta").nullable().defaults(nullptr)},
             [](const ToolArguments& args, const RequestContext& context) {
               Value result = args.all();
               result["session"] = context.session_identity;
               result["caller"] = context.caller_identity;
               const auto* named = dynamic_cast<const NamedCaller*>(context.caller.get());
               result["bound"] = named ? named->name : std::string();
               return result;
             }});
  tools.add({"fail", "Always throws.", {}, [](const ToolArguments&, const RequestContext&) -> Value {
               throw std::runtime_error("the tool broke");
             }});
  tools.add({"not_a_map", "Returns a list.", {}, [](const ToolArguments&, const RequestContext&) -> Value {
               return Value::array({1, 2});
             }});
  tools.add({"slow",
             "Sleeps.",
             {Param::integer("ms").defaults(50)},
             [](const ToolArguments& args, const RequestContext&) {
               std::this_thread::sleep_for(std::chrono::milliseconds(args.integer("ms")));
               return Value{{"slept", args.integer("ms")}};
             },
             true});
  return server;
}

// A long-running tool that waits, at most 10 s, until its request is stopped, and says whether
// it was.
// `started` sees the request's context as the call begins.
inline ToolSpec wait_for_stop_tool(std::function<void(const RequestContext&)> started = [](const RequestContext&) {}) {
  return ToolSpec{"wait_for_stop",
                  "Waits for its request to be stopped.",
                  {},
                  [started](const ToolArguments&, const RequestContext& context) {
                    started(context);
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!context.stop.stop_requested() && std::chrono::steady_clock::now() < until) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    return Value{{"stopped", context.stop.stop_requested()}};
                  },
                  true};
}

inline Value initialize_request(const Value& id = 1, const std::string& version = "2025-06-18") {
  return Value{{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", version},
                 {"capabilities", Value::object()},
                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
}

inline Value call_request(const Value& id, const std::string& tool, const Value& arguments) {
  return Value{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
}

}  // namespace kesto::mcp::testing
