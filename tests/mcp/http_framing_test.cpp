#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http_harness.hpp"
#include "kesto/core/json.hpp"

using kesto::Value;
using namespace kesto::mcp;
using kesto::mcp::testing::initialize_request;
using kesto::mcp::testing::RawConnection;
using kesto::mcp::testing::ServedHttp;
using kesto::mcp::testing::status_of;
using namespace std::chrono_literals;

namespace {

// Deadlines far beyond how long a case waits for its answer: an answer that only came after
// a deadline does not count.
HttpOptions patient() {
  HttpOptions options;
  options.max_body_bytes = 64 * 1024;
  options.header_timeout_seconds = 120;
  options.read_timeout_seconds = 120;
  return options;
}

std::string request(const std::string& head_fields, const std::string& body = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head_fields + "\r\n" + body;
}

// Every badly framed request is answered at once, without waiting for a body that will not come.
TEST(HttpFraming, EachCaseIsAnsweredAtOnce) {
  ServedHttp served(patient());
  const std::string auth = "Authorization: Bearer admin\r\nContent-Type: application/json\r\n";
  const std::string init = kesto::json::dump(initialize_request());
  auto chunked = [](const std::string& body) {
    std::ostringstream out;
    out << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    return out.str();
  };
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"no framing, no credentials", request(""), 401},
      {"no framing, so an empty body", request(auth), 400},
      {"negative length", request(auth + "Content-Length: -1\r\n"), 400},
      {"length that is not a number", request(auth + "Content-Length: 12abc\r\n"), 400},
      {"length over the limit", request(auth + "Content-Length: 99999999999\r\n"), 413},
      {"length beyond any integer", request(auth + "Content-Length: 999999999999999999999999\r\n"), 400},
      {"two different lengths", request(auth + "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400},
      {"chunked over the limit", request(auth + "Transfer-Encoding: chunked\r\n", chunked(std::string(70 * 1024, ' '))),
       400},
      {"chunked initialize", request(auth + "Transfer-Encoding: chunked\r\n", chunked(init)), 200},
      {"framed initialize", request(auth + "Content-Length: " + std::to_string(init.size()) + "\r\n", init), 200},
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"header over its limit", request("X-Filler: " + std::string(80 * 1024, 'x') + "\r\n"), 431},
  };
  for (const Case& c : cases) {
    RawConnection connection(served.port);
    ASSERT_TRUE(connection.valid());
    connection.send(c.bytes);
    std::optional<std::string> answer = connection.receive(5s);
    EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer.value_or("(no answer)").substr(0, 200);
  }
  httplib::Client client("127.0.0.1", served.port);
  EXPECT_EQ(client.Get("/health")->status, 200);
}

// A client that never finishes its header or its body is disconnected at the deadline.
TEST(HttpFraming, SlowClientsAreDisconnectedAtTheDeadline) {
  HttpOptions options;
  options.header_timeout_seconds = 1;
  options.read_timeout_seconds = 1;
  ServedHttp served(options);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"silent", ""},
      {"half a header", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-"},
      {"half a body", request("Authorization: Bearer admin\r\nContent-Length: 100\r\n", "{\"jsonrpc\"")},
  };
  for (const Case& c : cases) {
    RawConnection connection(served.port);
    ASSERT_TRUE(connection.valid());
    connection.send(c.bytes);
    EXPECT_TRUE(connection.closed_within(10s)) << c.name;
  }
}

// An address holding its share of connections gets no more until one closes; the others it
// holds keep being served.
TEST(HttpFraming, ConnectionsPerAddressAreCapped) {
  HttpOptions options;
  options.max_connections_per_address = 3;
  ServedHttp served(options);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int n = 0; n < 3; ++n) held.push_back(std::make_unique<RawConnection>(served.port));
  // Let the server take all three before the fourth arrives.
  std::this_thread::sleep_for(200ms);
  RawConnection refused(served.port);
  ASSERT_TRUE(refused.valid());
  EXPECT_TRUE(refused.closed_within(5s));

  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  held.front()->send(health);
  EXPECT_EQ(status_of(held.front()->receive(5s)), 200);
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  RawConnection admitted(served.port);
  admitted.send(health);
  EXPECT_EQ(status_of(admitted.receive(5s)), 200);
}

}  // namespace
