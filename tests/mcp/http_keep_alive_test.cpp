// Kept-alive connections and their idle limit. A client that sends a request on a connection the
// server has just closed for idleness loses that request (a POST is not retried), so every answer
// that keeps the connection open tells the client how long the server waits for the next one.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "http_harness.hpp"
#include "kesto/core/json.hpp"

using namespace kesto::mcp;
using kesto::mcp::testing::initialize_request;
using kesto::mcp::testing::RawConnection;
using kesto::mcp::testing::ServedHttp;
using kesto::mcp::testing::status_of;
using namespace std::chrono_literals;

namespace {

// The value of the header `name` (matched case-insensitively) in a raw answer's head.
std::optional<std::string> header_of(const std::string& answer, const std::string& name) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  std::string lowered = head;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lowered.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + key.size();
  std::size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  return value;
}

TEST(HttpKeepAlive, AnAnswerThatKeepsTheConnectionOpenNamesTheIdleLimit) {
  HttpOptions options;
  options.keep_alive_timeout_seconds = 7;
  ServedHttp served(options);
  const std::string init = kesto::json::dump(initialize_request());
  const std::string post =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer admin\r\n"
      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::optional<std::string> keep_alive;
  } cases[] = {
      {"a route", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "timeout=7"},
      {"a refusal of the middleware", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, "timeout=7"},
      {"an MCP answer", post + "Content-Length: " + std::to_string(init.size()) + "\r\n\r\n" + init, 200, "timeout=7"},
      {"a client that closes", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200,
       std::nullopt},
      {"an HTTP/1.0 client", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200, std::nullopt},
  };
  for (const Case& c : cases) {
    RawConnection connection(served.port);
    ASSERT_TRUE(connection.valid());
    connection.send(c.bytes);
    std::optional<std::string> answer = connection.receive(5s);
    ASSERT_EQ(status_of(answer), c.status) << c.name << ": " << answer.value_or("(no answer)").substr(0, 300);
    EXPECT_EQ(header_of(*answer, "Keep-Alive"), c.keep_alive) << c.name << ": " << answer->substr(0, 300);
  }
}

TEST(HttpKeepAlive, TheLastRequestAConnectionMayCarryIsAnsweredWithoutAnIdleLimit) {
  HttpOptions options;
  options.keep_alive_max_requests = 2;
  ServedHttp served(options);
  RawConnection connection(served.port);
  ASSERT_TRUE(connection.valid());
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  connection.send(health);
  std::optional<std::string> first = connection.receive(5s);
  ASSERT_EQ(status_of(first), 200);
  EXPECT_EQ(header_of(*first, "Keep-Alive"), "timeout=5");
  connection.send(health);
  std::optional<std::string> last = connection.receive(5s);
  ASSERT_EQ(status_of(last), 200);
  EXPECT_EQ(header_of(*last, "Keep-Alive"), std::nullopt) << *last;
  EXPECT_EQ(header_of(*last, "Connection"), "close") << *last;
}

}  // namespace
