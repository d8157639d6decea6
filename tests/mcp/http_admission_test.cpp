// Admission and fairness of the HTTP transport: a caller past its cap, or all callers past the
// server's, is refused at once with 429; work of a client that went away is dropped before it
// starts; one caller's flood leaves workers for the others, which are served in turn. The
// flooding calls wait at a gate the test opens, so every step waits for an event.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_harness.hpp"
#include "kesto/core/json.hpp"
#include "kesto/mcp/fair_pool.hpp"
#include "kesto/mcp/jsonrpc.hpp"

using kesto::Value;
using namespace kesto::mcp;
using kesto::mcp::testing::call_request;
using kesto::mcp::testing::initialize_request;
using kesto::mcp::testing::RawConnection;
using kesto::mcp::testing::ServedHttp;
using kesto::mcp::testing::status_of;
using namespace std::chrono_literals;

namespace {

// Calls of the tool "gate" wait until the gate opens; the test waits for a number of them to
// have started. "count" says how many calls of "counted" ran.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int counted = 0;
  bool open = false;

  void install(McpServer& mcp) {
    mcp.tools().add({"gate", "Waits for the gate.", {}, [this](const ToolArguments&, const RequestContext&) {
                       std::unique_lock lock(mutex);
                       ++started;
                       changed.notify_all();
                       changed.wait_for(lock, 30s, [this] { return open; });
                       return Value{{"passed", open}};
                     }});
    mcp.tools().add({"counted", "Counts its calls.", {}, [this](const ToolArguments&, const RequestContext&) {
                       std::lock_guard lock(mutex);
                       ++counted;
                       return Value{{"counted", counted}};
                     }});
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int started_now() {
    std::lock_guard lock(mutex);
    return started;
  }
};

std::string open_session(int port, const std::string& key) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/mcp", {{"Authorization", "Bearer " + key}}, kesto::json::dump(initialize_request(1)),
                         "application/json");
  if (!res || res->status != 200) return {};
  return res->get_header_value("Mcp-Session-Id");
}

std::string raw_call(const std::string& key, const std::string& session, const std::string& tool, int id = 1) {
  const std::string body = kesto::json::dump(call_request(id, tool, Value::object()));
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\nMcp-Session-Id: " + session +
         "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A caller's calls, each on its own connection, sent and left waiting for their answers.
struct Flood {
  std::vector<std::unique_ptr<RawConnection>> connections;
  void send(int port, const std::string& key, const std::string& session, const std::string& tool, int count) {
    for (int n = 0; n < count; ++n) {
      connections.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(connections.back()->send(raw_call(key, session, tool, n)));
    }
  }
};

// Requests that answer at once on the I/O thread, one after another: once they are answered,
// what the single I/O thread was given before them has been handled.
void pass_markers(int port) {
  for (int round = 0; round < 3; ++round) {
    RawConnection marker(port);
    ASSERT_TRUE(marker.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n"));
    EXPECT_EQ(status_of(marker.receive(10s)), 400);
  }
}

TEST(HttpAdmission, PastTheCallersOrTheServersCapARequestIsRefusedAtOnce) {
  Gate gate;
  HttpOptions options;
  options.admission.per_caller = 3;
  options.admission.total = 5;
  ServedHttp served(options, [&](McpServer& mcp) { gate.install(mcp); });
  const std::string reader = open_session(served.port, "reader");
  const std::string admin = open_session(served.port, "admin");
  const std::string prober = open_session(served.port, "prober");

  Flood flood;
  flood.send(served.port, "reader", reader, "gate", 3);
  ASSERT_TRUE(gate.wait_started(3));
  struct Case {
    const char* key;
    const std::string& session;
    int status;
    const char* why;
  };
  const Case cases[] = {
      {"reader", reader, 429, "already has 3 requests"},  // the caller at its own cap
      {"admin", admin, 0, ""},                            // another caller is admitted: two gated calls
      {"admin", admin, 0, ""},
      {"prober", prober, 429, "the server is at its limit"},  // everyone together at the cap
  };
  int admitted = 3;
  for (const Case& c : cases) {
    if (c.status == 0) {
      flood.send(served.port, c.key, c.session, "gate", 1);
      ++admitted;
      continue;
    }
    ASSERT_TRUE(gate.wait_started(admitted));
    RawConnection refused(served.port);
    ASSERT_TRUE(refused.send(raw_call(c.key, c.session, "counted")));
    auto answer = refused.receive(10s);
    EXPECT_EQ(status_of(answer), c.status) << c.key;
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("Retry-After: 1"), std::string::npos) << *answer;
    EXPECT_NE(answer->find(c.why), std::string::npos) << *answer;
    EXPECT_NE(answer->find(std::to_string(jsonrpc::server_busy)), std::string::npos) << *answer;
  }
  gate.release();
  for (auto& connection : flood.connections) EXPECT_EQ(status_of(connection->receive(30s)), 200);
  // With the places given back, the refused callers are served again.
  RawConnection again(served.port);
  ASSERT_TRUE(again.send(raw_call("prober", prober, "counted")));
  EXPECT_EQ(status_of(again.receive(10s)), 200);
  EXPECT_EQ(gate.counted, 1);
}

TEST(HttpAdmission, WorkOfAClientThatWentAwayIsDroppedBeforeItStarts) {
  Gate gate;
  HttpOptions options;
  options.worker_threads = 1;
  // One I/O thread sees every connection's events in the order they happen.
  options.io_threads = 1;
  ServedHttp served(options, [&](McpServer& mcp) { gate.install(mcp); });
  const std::string admin = open_session(served.port, "admin");
  const std::string reader = open_session(served.port, "reader");
  Flood holder;
  holder.send(served.port, "admin", admin, "gate", 1);
  ASSERT_TRUE(gate.wait_started(1));
  {
    Flood abandoned;
    abandoned.send(served.port, "reader", reader, "counted", 20);
  }  // every socket closed behind its request
  // Once these are answered on the one I/O thread, the closes before them have been seen.
  pass_markers(served.port);
  gate.release();
  EXPECT_EQ(status_of(holder.connections[0]->receive(30s)), 200);
  RawConnection honest(served.port);
  ASSERT_TRUE(honest.send(raw_call("reader", reader, "counted")));
  auto answer = honest.receive(10s);
  ASSERT_EQ(status_of(answer), 200);
  // Only the honest call ran.
  EXPECT_NE(answer->find(R"("structuredContent":{"counted":1})"), std::string::npos) << *answer;
}

// A large body takes its room before it is read: a caller whose bodies under way already hold
// its share is refused at once, its body never read, while another caller is admitted.
TEST(HttpAdmission, LargeBodiesPastTheCallersShareAreRefusedBeforeTheyAreRead) {
  HttpOptions options;
  options.io_threads = 1;
  options.large_body_bytes = 64 * 1024;
  options.large_bodies.bytes_per_caller = 1024 * 1024;
  ServedHttp served(options);
  const std::string reader = open_session(served.port, "reader");
  const auto head = [](const std::string& key, const std::string& session, std::size_t length) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\nMcp-Session-Id: " + session +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // A body of 600 kB that is still arriving holds its room.
  RawConnection trickling(served.port);
  ASSERT_TRUE(trickling.send(head("reader", reader, 600'000) + "{\"jsonrpc\":\"2.0\","));
  pass_markers(served.port);
  RawConnection second(served.port);
  ASSERT_TRUE(second.send(head("reader", reader, 600'000)));
  auto refused = second.receive(10s);
  EXPECT_EQ(status_of(refused), 429);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Retry-After: 1"), std::string::npos) << *refused;
  EXPECT_TRUE(second.closed_within(10s));
  // Another caller's large body is read and answered.
  const std::string admin = open_session(served.port, "admin");
  const std::string body =
      kesto::json::dump(Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}) + std::string(300'000, ' ');
  RawConnection other(served.port);
  ASSERT_TRUE(other.send(head("admin", admin, body.size()) + body));
  EXPECT_EQ(status_of(other.receive(10s)), 200);
}

TEST(HttpFairness, OneCallersFloodLeavesWorkersForTheOthers) {
  Gate gate;
  HttpOptions options;
  options.worker_threads = 4;
  options.worker_threads_per_caller = 2;
  ServedHttp served(options, [&](McpServer& mcp) { gate.install(mcp); });
  const std::string reader = open_session(served.port, "reader");
  const std::string admin = open_session(served.port, "admin");
  Flood flood;
  flood.send(served.port, "reader", reader, "gate", 12);
  ASSERT_TRUE(gate.wait_started(2));
  // The flood holds two workers and queues the rest; another caller is answered meanwhile.
  for (const char* method : {"ping", "tools/list"}) {
    httplib::Client client("127.0.0.1", served.port);
    client.set_read_timeout(20, 0);
    auto res =
        client.Post("/mcp", {{"Authorization", "Bearer admin"}, {"Mcp-Session-Id", admin}},
                    kesto::json::dump(Value{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}}), "application/json");
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200) << method;
  }
  EXPECT_EQ(gate.started_now(), 2);
  gate.release();
  for (auto& connection : flood.connections) EXPECT_EQ(status_of(connection->receive(30s)), 200);
}

// Callers are served in turn: a caller's next job waits behind every other caller's.
TEST(HttpFairness, CallersAreServedInTurn) {
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  {
    FairPool pool(1, 1);
    pool.post("a", [open] { open.wait(); });
    auto note = [&](std::string name) {
      return [&, name] {
        std::lock_guard lock(mutex);
        order.push_back(name);
      };
    };
    for (const char* name : {"a1", "a2", "a3"}) pool.post("a", note(name));
    pool.post("b", note("b1"));
    pool.post("b", note("b2"));
    pool.post("c", note("c1"));
    opened.set_value();
  }  // the pool runs what is queued before it ends
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "c1", "a1", "b2", "a2", "a3"}));
}

}  // namespace
