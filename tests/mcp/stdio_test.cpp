#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/mcp/jsonrpc.hpp"
#include "kesto/mcp/stdio.hpp"
#include "support/test_support.hpp"
#include "toy_server.hpp"

using kesto::Value;
using namespace kesto::mcp;
using kesto::testing::TempDir;

namespace {

// Runs the loop over `input` (the whole stdin) and returns the lines it wrote.
std::vector<Value> run_stdio(const std::string& input, const StdioOptions& options = {},
                             std::unique_ptr<McpServer> server = kesto::mcp::testing::make_toy_server()) {
  TempDir dir;
  kesto::testing::write_file(dir / "in", input);
  int in = ::open((dir / "in").c_str(), O_RDONLY);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  serve_stdio(*server, in, out, options);
  ::close(in);
  ::close(out);
  std::vector<Value> replies;
  std::istringstream lines(kesto::testing::read_file(dir / "out"));
  for (std::string line; std::getline(lines, line);) replies.push_back(kesto::json::parse(line));
  return replies;
}

std::string line_of(const Value& message) {
  return kesto::json::dump(message) + "\n";
}

const std::string init = line_of(kesto::mcp::testing::initialize_request(0));

TEST(Stdio, AnswersEachLineInOrderAndSkipsBlankOnes) {
  auto replies = run_stdio(init + "\n   \n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\r\n" +
                           R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\r\n" +
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");  // no final newline
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "toy");
  EXPECT_EQ(replies[1]["id"], 1);
  EXPECT_EQ(replies[2]["result"]["tools"].size(), 4u);
}

TEST(Stdio, HugeLineIsRefusedAndTheLoopGoesOn) {
  StdioOptions options;
  options.max_message_bytes = 100000;
  std::string huge =
      R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")" + std::string(1000000, 'x') + "\"}}\n";
  auto replies = run_stdio(init + huge + R"({"jsonrpc":"2.0","id":6,"method":"ping"})" + "\n", options);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["error"]["code"], jsonrpc::parse_error);
  EXPECT_TRUE(replies[1]["id"].is_null());
  EXPECT_NE(replies[1]["error"]["message"].get<std::string>().find("100000 bytes"), std::string::npos);
  EXPECT_EQ(replies[2]["id"], 6);
}

TEST(Stdio, MalformedLinesEachGetAnErrorLine) {
  auto replies = run_stdio(init + "not json\n[]\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n\xff\xfe\n" +
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})" + "\n");
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[1]["error"]["code"], jsonrpc::parse_error);
  EXPECT_EQ(replies[2]["error"]["code"], jsonrpc::invalid_request);
  EXPECT_EQ(replies[3]["error"]["code"], jsonrpc::method_not_found);
  EXPECT_EQ(replies[4]["error"]["code"], jsonrpc::parse_error);
  EXPECT_EQ(replies[5]["result"]["isError"], true);
}

// A long-running call runs beside the loop: the quick request after it is answered first,
// and the loop waits for the slow answer before returning at end of input.
TEST(Stdio, LongRunningCallsDoNotBlockTheLoop) {
  auto replies = run_stdio(init + line_of(kesto::mcp::testing::call_request(1, "slow", {{"ms", 300}})) +
                           R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["id"], 2);
  EXPECT_EQ(replies[2]["id"], 1);
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["slept"], 300);
}

// The client closing its end stops the work still in progress; its answer is still written.
TEST(Stdio, EndOfInputStopsCallsInProgress) {
  auto server = kesto::mcp::testing::make_toy_server();
  server->tools().add(kesto::mcp::testing::wait_for_stop_tool());
  auto replies = run_stdio(init + line_of(kesto::mcp::testing::call_request(1, "wait_for_stop", Value::object())), {},
                           std::move(server));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["stopped"], true);
}

// Long-running calls beyond the cap are refused at once rather than each taking a thread.
TEST(Stdio, LongRunningCallsPastTheCapAreRefusedAtOnce) {
  auto server = kesto::mcp::testing::make_toy_server();
  server->tools().add(kesto::mcp::testing::wait_for_stop_tool());
  StdioOptions options;
  options.max_running_calls = 2;
  std::string input = init;
  for (int id = 1; id <= 4; ++id)
    input += line_of(kesto::mcp::testing::call_request(id, "wait_for_stop", Value::object()));
  input += R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
           "\n";
  auto replies = run_stdio(input, options, std::move(server));
  ASSERT_EQ(replies.size(), 6u);
  // The refusals and the ping come first; the two calls answer when the input ends.
  for (int n : {1, 2}) {
    EXPECT_EQ(replies[n]["id"], n + 2);
    EXPECT_EQ(replies[n]["error"]["code"], jsonrpc::server_busy) << replies[n];
  }
  EXPECT_EQ(replies[3]["id"], 9);
  for (int n : {4, 5}) EXPECT_EQ(replies[n]["result"]["structuredContent"]["stopped"], true);
}

// The id of the answer is the id of the request, byte for byte; a second initialize is refused.
TEST(Stdio, AnswersCarryTheIdAsSentAndASecondInitializeIsRefused) {
  TempDir dir;
  kesto::testing::write_file(dir / "in", init +
                                             R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})"
                                             "\n" +
                                             line_of(kesto::mcp::testing::initialize_request(2, "2024-11-05")));
  int in = ::open((dir / "in").c_str(), O_RDONLY);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto server = kesto::mcp::testing::make_toy_server();
  serve_stdio(*server, in, out);
  ::close(in);
  ::close(out);
  std::istringstream lines(kesto::testing::read_file(dir / "out"));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})");
  EXPECT_EQ(kesto::json::parse(got[2])["error"]["code"], jsonrpc::invalid_request) << got[2];
}

TEST(Stdio, ClosedOutputDoesNotStopReading) {
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ::close(out_pipe[0]);  // the peer is gone
  TempDir dir;
  kesto::testing::write_file(dir / "in", init + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n");
  int in = ::open((dir / "in").c_str(), O_RDONLY);
  auto server = kesto::mcp::testing::make_toy_server();
  serve_stdio(*server, in, out_pipe[1]);
  ::close(in);
  ::close(out_pipe[1]);
  SUCCEED();
}

}  // namespace
