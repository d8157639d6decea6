#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/mcp/jsonrpc.hpp"
#include "kesto/mcp/server.hpp"
#include "toy_server.hpp"

using kesto::Value;
using namespace kesto::mcp;
using kesto::mcp::testing::call_request;
using kesto::mcp::testing::initialize_request;
using kesto::mcp::testing::make_toy_server;
using kesto::mcp::testing::NamedCaller;

namespace {

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    server = make_toy_server();
    context.session_identity = "s-1";
    ASSERT_TRUE(server->handle_message(initialize_request(), session, context));
  }

  Value answer(const std::string& text) {
    auto reply = server->handle_text(text, session, context);
    return reply ? *reply : Value();
  }

  std::unique_ptr<McpServer> server;
  SessionState session;
  RequestContext context;
};

TEST(ProtocolVersion, EchoesSupportedElseNewest) {
  struct Case {
    const char* requested;
    const char* agreed;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
               {"2024-11-05", "2024-11-05"}, {"2023-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const Case& c : cases) EXPECT_EQ(negotiate_protocol_version(c.requested), c.agreed) << c.requested;
}

TEST(Initialize, AnswersIdentityCapabilitiesAndInstructions) {
  auto server = make_toy_server();
  SessionState session;
  RequestContext context;
  auto reply = server->handle_message(initialize_request("abc", "2025-03-26"), session, context);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "abc");
  const Value& result = (*reply)["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-03-26");
  EXPECT_EQ(result["serverInfo"], Value({{"name", "toy"}, {"version", "0.1"}}));
  EXPECT_EQ(result["capabilities"], Value({{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(result["instructions"], "Toy instructions.");
  EXPECT_TRUE(session.initialized());
  EXPECT_EQ(session.protocol_version(), "2025-03-26");
}

TEST(Initialize, ToolsAreRefusedBeforeItPingIsNot) {
  auto server = make_toy_server();
  SessionState session;
  RequestContext context;
  auto refused = server->handle_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", session, context);
  EXPECT_EQ((*refused)["error"]["code"], jsonrpc::invalid_request);
  auto ping = server->handle_text(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session, context);
  EXPECT_EQ((*ping)["result"], Value::object());
}

// Every malformed message gets the proper JSON-RPC error, with its own id when it has a
// usable one, and the engine goes on answering.
TEST_F(Engine, MalformedMessagesTable) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    Value id;
  } cases[] = {
      {"not json", "{\"jsonrpc\":", jsonrpc::parse_error, nullptr},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", jsonrpc::parse_error, nullptr},
      {"too deep", std::string(100, '[') + std::string(100, ']'), jsonrpc::parse_error, nullptr},
      {"a number", "42", jsonrpc::invalid_request, nullptr},
      {"a string", "\"ping\"", jsonrpc::invalid_request, nullptr},
      {"empty batch", "[]", jsonrpc::invalid_request, nullptr},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", jsonrpc::invalid_request, 1},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", jsonrpc::invalid_request, 1},
      {"method not text", R"({"jsonrpc":"2.0","id":2,"method":7})", jsonrpc::invalid_request, 2},
      {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", jsonrpc::invalid_request, nullptr},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", jsonrpc::invalid_request, nullptr},
      {"params a string", R"({"jsonrpc":"2.0","id":"x","method":"ping","params":"p"})", jsonrpc::invalid_request, "x"},
      {"no method", R"({"jsonrpc":"2.0","id":3})", jsonrpc::invalid_request, 3},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", jsonrpc::method_not_found, 4},
      {"tools/list params a list", R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[]})",
       jsonrpc::invalid_params, 5},
      {"call without name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})", jsonrpc::invalid_params,
       6},
      {"unknown tool", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})",
       jsonrpc::invalid_params, 7},
      {"arguments a list", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       jsonrpc::invalid_params, 8},
      {"initialize without params", R"({"jsonrpc":"2.0","id":9,"method":"initialize"})", jsonrpc::invalid_params, 9},
  };
  for (const Case& c : cases) {
    Value reply = answer(c.text);
    ASSERT_TRUE(reply.is_object()) << c.name;
    EXPECT_EQ(reply["jsonrpc"], "2.0") << c.name;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.name << ": " << kesto::json::dump(reply);
    EXPECT_EQ(reply["id"], c.id) << c.name;
    EXPECT_TRUE(reply["error"]["message"].is_string()) << c.name;
  }
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":99,"method":"ping"})")["result"], Value::object());
}

TEST_F(Engine, NotificationsAndPeerResponsesAreNeverAnswered) {
  for (const char* text : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","method":"unknown/notification"})",
                           R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"fail"}})",
                           R"({"jsonrpc":"2.0","id":5,"result":{}})", R"({"jsonrpc":"2.0","id":5,"error":{}})"}) {
    EXPECT_FALSE(server->handle_text(text, session, context)) << text;
  }
}

TEST_F(Engine, IdsAreEchoedAsGiven) {
  for (const char* id : {"7", "-3", "\"req-1\"", "\"\"", "1.5"}) {
    Value reply = answer(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}");
    EXPECT_EQ(reply["id"], Value::parse(id));
  }
}

// On the wire an id comes back character for character, whatever number it is.
TEST_F(Engine, IdsAreEchoedExactlyOnTheWire) {
  for (const char* id : {"18446744073709551616", "-18446744073709551617", "123456789012345678901234567890", "1e3",
                         "1.50", "2E-1", "7", "1.5", "-0.0", "\"18446744073709551616\""}) {
    const Value payload = jsonrpc::parse(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}", 64);
    const std::optional<std::string> wire = server->answer_payload(payload, session, context, 1 << 20);
    ASSERT_TRUE(wire) << id;
    EXPECT_NE(wire->find(std::string("\"id\":") + id + ","), std::string::npos) << *wire;
  }
  // In a batch too.
  session.set_initialized("2025-03-26", Value());
  const Value batch = jsonrpc::parse(R"([{"jsonrpc":"2.0","method":"ping","id":18446744073709551616}])", 64);
  EXPECT_EQ(*server->answer_payload(batch, session, context, 1 << 20),
            R"([{"jsonrpc":"2.0","id":18446744073709551616,"result":{}}])");
}

// A session is initialised once: a second initialize cannot renegotiate it (to a revision that
// allows batches, say).
TEST_F(Engine, ASecondInitializeIsRefusedAndChangesNothing) {
  Value reply = answer(kesto::json::dump(initialize_request(2, "2024-11-05")));
  EXPECT_EQ(reply["error"]["code"], jsonrpc::invalid_request) << reply;
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("already initialized"), std::string::npos);
  EXPECT_EQ(session.protocol_version(), "2025-06-18");
  reply = answer(R"([{"jsonrpc":"2.0","method":"ping","id":3}])");
  EXPECT_EQ(reply["error"]["code"], jsonrpc::invalid_request) << reply;
}

// A text parameter with a length cap refuses a longer argument, counting characters.
TEST_F(Engine, ATextLongerThanItsCapIsAToolError) {
  server->tools().add({"search",
                       "Searches.",
                       {Param::text("question").at_most_chars(5)},
                       [](const ToolArguments& args, const RequestContext&) {
                         return Value{{"question", args.text("question")}};
                       }});
  struct Case {
    std::string question;
    bool refused;
  } cases[] = {{"ääääk", false}, {"abcde", false}, {"abcdef", true}, {std::string(4'000'000, 'q'), true}};
  for (const Case& c : cases) {
    Value result = answer(kesto::json::dump(call_request(1, "search", {{"question", c.question}})))["result"];
    EXPECT_EQ(result["isError"], c.refused) << c.question.size();
    if (c.refused) {
      EXPECT_NE(result["content"][0]["text"].get<std::string>().find("at most 5 are accepted"), std::string::npos)
          << result["content"][0]["text"];
    }
  }
}

TEST_F(Engine, BatchesAnswerTheirRequestsInOrder) {
  // Protocol versions before 2025-06-18 allow batches.
  session.set_initialized("2025-03-26", Value());
  Value reply = answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                           {"jsonrpc":"2.0","method":"notifications/initialized"},
                           {"bad":true},
                           {"jsonrpc":"2.0","id":"b","method":"nope"}])");
  ASSERT_TRUE(reply.is_array());
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0]["result"], Value::object());
  EXPECT_EQ(reply[1]["error"]["code"], jsonrpc::invalid_request);
  EXPECT_EQ(reply[2]["id"], "b");
  EXPECT_FALSE(server->handle_text(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", session, context));
}

// A toy server whose "count" tool counts its calls, in a session of the given version.
struct CountingServer {
  explicit CountingServer(const std::string& version) {
    server->tools().add({"count", "Counts its calls.", {}, [this](const ToolArguments&, const RequestContext&) {
                           ++calls;
                           return Value{{"calls", calls.load()}};
                         }});
    session.set_initialized(version, Value());
  }
  std::unique_ptr<McpServer> server = make_toy_server();
  SessionState session;
  RequestContext context;
  std::atomic<int> calls{0};
};

// Revisions from 2025-06-18 on carry one message per payload: there a batch is refused whole
// with one error of id null, and none of its messages runs.
TEST(Batches, RefusedWholeFromTheRevisionThatRemovedThemOn) {
  EXPECT_TRUE(batches_allowed(""));
  struct Case {
    const char* version;
    bool allowed;
  } cases[] = {{"2024-11-05", true}, {"2025-03-26", true}, {"2025-06-18", false}, {"2025-11-25", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(batches_allowed(c.version), c.allowed) << c.version;
    CountingServer counting(c.version);
    const Value batch =
        Value::array({call_request(1, "count", Value::object()), call_request(2, "count", Value::object())});
    for (const Value& reply :
         {*counting.server->handle_payload(batch, counting.session, counting.context),
          kesto::json::parse(*counting.server->answer_payload(batch, counting.session, counting.context))}) {
      if (c.allowed) {
        ASSERT_TRUE(reply.is_array()) << c.version;
        EXPECT_EQ(reply.size(), 2u) << c.version;
      } else {
        ASSERT_TRUE(reply.is_object()) << c.version;
        EXPECT_EQ(reply["id"], Value()) << c.version;
        EXPECT_EQ(reply["error"]["code"], jsonrpc::invalid_request) << c.version;
        EXPECT_EQ(reply["error"]["message"],
                  std::string("Invalid Request: protocol version ") + c.version + " does not allow batches");
      }
    }
    EXPECT_EQ(counting.calls, c.allowed ? 4 : 0) << c.version;
    // A single message is served whatever the version.
    auto single =
        counting.server->handle_payload(call_request(3, "count", Value::object()), counting.session, counting.context);
    EXPECT_FALSE((*single).contains("error")) << c.version;
  }
}

// A batch is one request against the answer limit: its answers stop at the limit, the request
// that would pass it and all later ones get "Response too large", and the later ones never run.
TEST(Batches, CountAsOneRequestAgainstTheAnswerLimit) {
  CountingServer counting("2025-03-26");
  const std::size_t limit = 10000;
  Value batch = Value::array();
  for (int id = 0; id < 20; ++id) batch.push_back(call_request(id, "echo", {{"text", std::string(1000, 'x')}}));
  batch.push_back(Value{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  batch.push_back(call_request("last", "count", Value::object()));

  const std::optional<std::string> wire =
      counting.server->answer_payload(batch, counting.session, counting.context, limit);
  ASSERT_TRUE(wire);
  const Value replies = kesto::json::parse(*wire);
  EXPECT_EQ(replies, *counting.server->handle_payload(batch, counting.session, counting.context, limit));
  ASSERT_EQ(replies.size(), 21u);
  std::size_t answered = 0;
  while (answered < replies.size() && replies[answered].contains("result")) ++answered;
  EXPECT_GE(answered, 2u);
  EXPECT_LT(answered, 10u);
  std::size_t answered_bytes = 2;
  for (std::size_t n = 0; n < replies.size(); ++n) {
    EXPECT_EQ(replies[n]["id"], n < 20 ? Value(static_cast<int>(n)) : Value("last")) << n;
    if (n < answered) {
      answered_bytes += jsonrpc::to_wire(replies[n]).size() + 1;
      continue;
    }
    EXPECT_EQ(replies[n]["error"]["code"], jsonrpc::internal_error) << n;
    EXPECT_EQ(replies[n]["error"]["message"], "Response too large") << n;
  }
  EXPECT_LE(answered_bytes, limit);
  EXPECT_EQ(counting.calls, 0);
  // The errors of the requests not run are no bigger than twice the requests themselves.
  EXPECT_LE(wire->size(), limit + 2 * kesto::json::dump(batch).size());

  // One message whose answer passes the limit gets the error in its wire form; the answer as a
  // value is not limited.
  const Value big = call_request(7, "echo", {{"text", std::string(2 * limit, 'y')}});
  const Value refused =
      kesto::json::parse(*counting.server->answer_payload(big, counting.session, counting.context, limit));
  EXPECT_EQ(refused["id"], 7);
  EXPECT_EQ(refused["error"]["message"], "Response too large");
  EXPECT_TRUE((*counting.server->handle_payload(big, counting.session, counting.context, limit)).contains("result"));
}

TEST_F(Engine, ToolsListGivesSchemasInDeclarationOrder) {
  Value tools = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[3]["name"], "slow");
  EXPECT_EQ(tools[0]["description"], "Echo the arguments.");
  Value expected = Value::parse(R"({
    "type": "object",
    "properties": {
      "text": {"type": "string", "title": "Text"},
      "k": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": null, "title": "K"},
      "flag": {"type": "boolean", "default": false, "title": "Flag"},
      "meta": {"anyOf": [{"type": "object", "additionalProperties": true}, {"type": "null"}], "default": null,
               "title": "Meta"}
    },
    "required": ["text"]})");
  EXPECT_EQ(kesto::json::dump(tools[0]["inputSchema"]), kesto::json::dump(expected));
  EXPECT_EQ(tools[1]["inputSchema"], Value::parse(R"({"type":"object","properties":{}})"));
}

TEST_F(Engine, ToolResultCarriesTheMapAsTextAndStructuredContent) {
  Value result = answer(kesto::json::dump(call_request(1, "echo", {{"text", "héllo"}, {"k", 3}})))["result"];
  EXPECT_EQ(result["isError"], false);
  Value expected = {{"text", "héllo"},  {"k", 3},       {"flag", false}, {"meta", nullptr},
                    {"session", "s-1"}, {"caller", ""}, {"bound", ""}};
  EXPECT_EQ(kesto::json::dump(result["structuredContent"]), kesto::json::dump(expected));
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(kesto::json::parse(result["content"][0]["text"].get<std::string>()), expected);
}

// Refused arguments and failing handlers are tool errors (isError), not protocol errors, so a
// model can read them and try again.
TEST_F(Engine, BadArgumentsAndFailuresAreToolErrors) {
  struct Case {
    const char* tool;
    Value arguments;
    const char* text;
  } cases[] = {
      {"echo", Value::object(), "missing required parameter 'text'"},
      {"echo", nullptr, "missing required parameter 'text'"},
      {"echo", {{"text", 5}}, "parameter 'text' must be a string"},
      {"echo", {{"text", nullptr}}, "parameter 'text' must be a string"},
      {"echo", {{"text", "a"}, {"k", "3.0"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", " 3"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", "+3"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", "3k"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", ""}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", "-"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", "0x10"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", "null"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", "9223372036854775808"}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", 2.5}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"k", 18446744073709551615ull}}, "parameter 'k' must be an integer or null"},
      {"echo", {{"text", "a"}, {"flag", 1}}, "parameter 'flag' must be a boolean"},
      {"echo", {{"text", "a"}, {"flag", nullptr}}, "parameter 'flag' must be a boolean"},
      {"echo", {{"text", "a"}, {"meta", Value::array()}}, "parameter 'meta' must be an object or null"},
      {"fail", Value::object(), "the tool broke"},
      {"not_a_map", Value::object(), "Error executing tool not_a_map: it returned no map"},
  };
  for (const Case& c : cases) {
    Value result = answer(kesto::json::dump(call_request(1, c.tool, c.arguments)))["result"];
    EXPECT_EQ(result["isError"], true) << c.text;
    EXPECT_FALSE(result.contains("structuredContent")) << c.text;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find(c.text), std::string::npos)
        << result["content"][0]["text"];
  }
}

TEST_F(Engine, ArgumentsAreCompletedAndCoerced) {
  Value result = answer(kesto::json::dump(call_request(
      1, "echo", {{"text", "a"}, {"k", 4.0}, {"unknown", 1}, {"meta", {{"x", 1}}}})))["result"]["structuredContent"];
  EXPECT_EQ(result["k"], 4);
  EXPECT_TRUE(result["k"].is_number_integer());
  EXPECT_EQ(result["meta"], Value({{"x", 1}}));
  EXPECT_FALSE(result.contains("unknown"));

  // A string that is exactly an integer literal is the integer.
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::int64_t>>{
           {"3", 3}, {"-7", -7}, {"007", 7}, {"9223372036854775807", 9223372036854775807LL}}) {
    Value echoed = answer(kesto::json::dump(call_request(2, "echo", {{"text", "a"}, {"k", given}})))["result"];
    ASSERT_EQ(echoed["isError"], false) << given;
    EXPECT_EQ(echoed["structuredContent"]["k"], expected) << given;
    EXPECT_TRUE(echoed["structuredContent"]["k"].is_number_integer()) << given;
  }
}

TEST_F(Engine, ResultTextIsStandardJson) {
  McpServer odd({"odd", "1", ""});
  odd.tools().add({"nan", "", {}, [](const ToolArguments&, const RequestContext&) {
                     return Value{{"score", std::nan("")}, {"bytes", std::string("a\xff")}};
                   }});
  SessionState s;
  odd.handle_message(initialize_request(), s, context);
  Value reply = *odd.handle_message(call_request(1, "nan", Value::object()), s, context);
  std::string wire = jsonrpc::to_wire(reply);
  EXPECT_EQ(wire.find("NaN"), std::string::npos);
  Value back = kesto::json::parse(wire);
  EXPECT_TRUE(back["result"]["structuredContent"]["score"].is_null());
  EXPECT_EQ(back["result"]["structuredContent"]["bytes"], "a\xef\xbf\xbd");
  EXPECT_EQ(wire.find('\n'), std::string::npos);
}

// The client's notifications/cancelled stops the request of that id and no other; the end of
// the session stops whatever is still in progress.
TEST(Cancellation, TheClientStopsARequestInProgress) {
  McpServer server({"c", "1", ""});
  std::atomic<int> started{0};
  std::atomic<int> stopped_at_start{0};
  server.tools().add(kesto::mcp::testing::wait_for_stop_tool([&](const RequestContext& call) {
    if (call.stop.stop_requested()) ++stopped_at_start;
    ++started;
  }));
  SessionState session;
  RequestContext context;
  server.handle_message(initialize_request(), session, context);
  auto wait_started = [&](int n) {
    while (started.load() < n) std::this_thread::yield();
  };
  auto cancel = [&](const Value& id) {
    Value note{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
    EXPECT_FALSE(server.handle_message(note, session, context));
  };

  Value first, second;
  std::thread a([&] { first = *server.handle_message(call_request("job-7", "wait_for_stop", {}), session, context); });
  wait_started(1);
  std::thread b([&] { second = *server.handle_message(call_request(8, "wait_for_stop", {}), session, context); });
  wait_started(2);
  cancel("8");  // a string id is not the number 8
  cancel(Value{{"odd", true}});
  cancel("job-7");
  a.join();
  EXPECT_EQ(first["id"], "job-7");
  EXPECT_EQ(first["result"]["structuredContent"]["stopped"], true);

  // A finished request is forgotten: a later one under its id starts unstopped.
  cancel("job-7");
  Value again;
  std::thread c([&] { again = *server.handle_message(call_request("job-7", "wait_for_stop", {}), session, context); });
  wait_started(3);
  EXPECT_EQ(stopped_at_start.load(), 0);
  cancel("job-7");
  c.join();
  EXPECT_EQ(again["result"]["structuredContent"]["stopped"], true);

  // The client going away stops what is in progress, and whatever starts afterwards.
  session.cancel_all();
  b.join();
  EXPECT_EQ(second["result"]["structuredContent"]["stopped"], true);
  const auto late = std::chrono::steady_clock::now();
  Value after = *server.handle_message(call_request(10, "wait_for_stop", {}), session, context);
  EXPECT_EQ(after["result"]["structuredContent"]["stopped"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - late, std::chrono::seconds(5));
}

TEST(Registry, RefusesBadDeclarations) {
  auto ok = [](const ToolArguments&, const RequestContext&) { return Value::object(); };
  struct Case {
    const char* why;
    ToolSpec spec;
  } cases[] = {
      {"empty name", {"", "", {}, ok}},
      {"space in name", {"a b", "", {}, ok}},
      {"no handler", {"t", "", {}, nullptr}},
      {"repeated parameter", {"t", "", {Param::text("a"), Param::integer("a")}, ok}},
      {"default of the wrong type", {"t", "", {Param::integer("a").defaults("x")}, ok}},
      {"null default, not nullable", {"t", "", {Param::text("a").defaults(nullptr)}, ok}},
  };
  for (Case& c : cases) {
    ToolRegistry registry;
    EXPECT_THROW(registry.add(std::move(c.spec)), kesto::ValueError) << c.why;
  }
  ToolRegistry registry;
  registry.add({"t", "", {}, ok});
  EXPECT_THROW(registry.add({"t", "", {}, ok}), kesto::ValueError);
}

TEST(Registry, TypedReadersOfArguments) {
  ToolArguments args(Value{{"t", "x"}, {"i", 3}, {"b", true}, {"m", nullptr}, {"n", nullptr}});
  EXPECT_EQ(args.text("t"), "x");
  EXPECT_EQ(args.integer("i"), 3);
  EXPECT_TRUE(args.boolean("b"));
  EXPECT_EQ(args.map("m"), Value::object());
  EXPECT_EQ(args.optional_text("n"), std::nullopt);
  EXPECT_EQ(args.optional_integer("i"), 3);
  EXPECT_THROW(args.integer("t"), kesto::TypeError);
  EXPECT_THROW(args.value("missing"), kesto::KeyError);
}

TEST(Context, HeadersIgnoreCaseAndKeepTheFirstValue) {
  Headers headers;
  headers.add("Mcp-Session-Id", "one");
  headers.add("mcp-session-id", "two");
  EXPECT_EQ(headers.get("MCP-SESSION-ID"), "one");
  EXPECT_FALSE(headers.get("authorization"));
}

// A record of another layer than the one the test middlewares bind.
struct OtherCaller final : CallerRecord {};

TEST(Context, APlainValueHandedOverAsACopy) {
  EXPECT_FALSE(RequestContext{}.caller);
  RequestContext outer;
  outer.session_identity = "outer";
  outer.caller = std::make_shared<const NamedCaller>("principal");

  std::string seen_identity, seen_caller;
  RequestContext copy = outer;
  outer.session_identity = "changed after the copy";
  std::thread worker([&] {
    seen_identity = copy.session_identity;
    const auto* named = dynamic_cast<const NamedCaller*>(copy.caller.get());
    seen_caller = named ? named->name : "none";
  });
  worker.join();
  EXPECT_EQ(seen_identity, "outer");
  EXPECT_EQ(seen_caller, "principal");
  EXPECT_EQ(copy.caller, outer.caller);  // one record, shared by the copies
  EXPECT_EQ(dynamic_cast<const OtherCaller*>(copy.caller.get()), nullptr);
}

TEST(Context, HandlerReceivesTheContextOfItsOwnRequest) {
  McpServer server({"c", "1", ""});
  server.tools().add({"who", "", {}, [](const ToolArguments&, const RequestContext& context) {
                        return Value{{"session", context.session_identity}};
                      }});
  SessionState s;
  RequestContext outer;
  outer.session_identity = "abc";
  server.handle_message(initialize_request(), s, outer);
  Value reply = *server.handle_message(call_request(1, "who", Value::object()), s, outer);
  EXPECT_EQ(reply["result"]["structuredContent"]["session"], "abc");
  RequestContext inner;
  inner.session_identity = "inner";
  reply = *server.handle_message(call_request(2, "who", Value::object()), s, inner);
  EXPECT_EQ(reply["result"]["structuredContent"]["session"], "inner");
  reply = *server.handle_message(call_request(3, "who", Value::object()), s, outer);
  EXPECT_EQ(reply["result"]["structuredContent"]["session"], "abc");
}

}  // namespace
