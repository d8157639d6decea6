// A small MCP server over the framework in kesto/mcp, for the end-to-end tests and the
// benchmark: a few toy tools, stdio by default, Streamable HTTP with --http.
//
//   mcp-toy-server                       serve over stdio
//   mcp-toy-server --http [--port N]     serve on 127.0.0.1 (port 0: a free one); the first
//                                        line on standard output is "listening on <port>"
//   options: --host H, --max-body N, --no-rebinding-protection, --require-token T (a toy
//            middleware: "Authorization: Bearer T" required except on /health)

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kesto/core/log.hpp"
#include "kesto/mcp/http.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/mcp/stdio.hpp"

using kesto::Value;
using namespace kesto::mcp;

namespace {

StreamableHttpServer* running_server = nullptr;

void on_signal(int) {
  // stop() only flags the accept loop and shuts its socket; safe enough for a test tool.
  if (running_server) running_server->stop();
}

void register_tools(McpServer& server) {
  ToolRegistry& tools = server.tools();
  tools.add({"echo",
             "Echo the arguments back as a map.",
             {Param::text("text").describe("Text to echo."), Param::integer("times").defaults(1),
              Param::boolean("shout").defaults(false), Param::map("extra").nullable().defaults(nullptr)},
             [](const ToolArguments& args, const RequestContext& context) {
               std::string text = args.text("text");
               if (args.boolean("shout")) {
                 for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               }
               std::string repeated;
               for (std::int64_t i = 0; i < args.integer("times"); ++i) repeated += text;
               Value result = Value::object();
               result["text"] = repeated;
               result["times"] = args.integer("times");
               result["extra"] = args.value("extra");
               result["session"] = context.session_identity;
               result["caller"] = context.caller_identity;
               return result;
             }});
  tools.add({"add",
             "Add two integers.",
             {Param::integer("a"), Param::integer("b")},
             [](const ToolArguments& args, const RequestContext&) {
               return Value{{"sum", args.integer("a") + args.integer("b")}};
             }});
  tools.add({"fail",
             "Always fails with the given message.",
             {Param::text("message").defaults("boom")},
             [](const ToolArguments& args, const RequestContext&) -> Value {
               throw std::runtime_error(args.text("message"));
             }});
  ToolSpec slow{"slow",
                "Sleep for the given milliseconds, then answer (a long-running tool).",
                {Param::integer("ms").defaults(100)},
                [](const ToolArguments& args, const RequestContext& context) {
                  // The request's context goes to the worker as an explicit copy.
                  RequestContext copy = context;
                  std::string seen;
                  std::thread worker([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(args.integer("ms")));
                    seen = copy.session_identity;
                  });
                  worker.join();
                  return Value{{"slept_ms", args.integer("ms")}, {"session", seen}};
                },
                true};
  tools.add(std::move(slow));
}

}  // namespace

int main(int argc, char** argv) {
  kesto::configure_logging(kesto::LogFormat::timestamped, kesto::LogLevel::warning);
  bool http = false;
  std::string host = "127.0.0.1";
  int port = 0;
  bool protection = true;
  std::size_t max_body = 1024 * 1024;
  std::string token;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--http") {
      http = true;
    } else if (arg == "--host") {
      host = next();
    } else if (arg == "--port") {
      port = std::stoi(next());
    } else if (arg == "--max-body") {
      max_body = std::stoul(next());
    } else if (arg == "--no-rebinding-protection") {
      protection = false;
    } else if (arg == "--require-token") {
      token = next();
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }

  McpServer server({"toy", "1.0.0", "A toy server.\n\nIt echoes, adds, fails and sleeps."});
  register_tools(server);
  if (!http) {
    serve_stdio(server, STDIN_FILENO, STDOUT_FILENO);
    return 0;
  }

  HttpOptions options;
  options.max_body_bytes = max_body;
  options.security.enabled = protection;
  options.security.allowed_hosts = {"127.0.0.1:*", "localhost:*", "[::1]:*"};
  options.security.allowed_origins = {"http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"};
  options.keep_alive_comment_seconds = 1;
  StreamableHttpServer transport(server, options);
  transport.add_route("GET", "/health", [](const HttpRequest&) {
    return HttpReply::json(200, Value{{"status", "ok"}, {"service", "toy"}});
  });
  if (!token.empty()) {
    transport.set_middleware([token](const HttpRequest& request, RequestContext& context) -> std::optional<HttpReply> {
      if (request.path == "/health") return std::nullopt;
      auto authorization = request.headers.get("authorization");
      if (!authorization || authorization->rfind("Bearer ", 0) != 0) {
        return HttpReply::json(401, Value{{"error", "missing_bearer_token"}});
      }
      if (authorization->substr(7) != token) return HttpReply::json(403, Value{{"error", "invalid_token"}});
      context.caller_identity = "token-holder";
      return std::nullopt;
    });
  }
  int bound = transport.bind(host, port);
  std::printf("listening on %d\n", bound);
  std::fflush(stdout);
  running_server = &transport;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  transport.run();
  running_server = nullptr;
  return 0;
}
