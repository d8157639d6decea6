// Clients that try to make the server do or hold more than one request's worth: batches that
// amplify, clients that never read their answers or go away before them, and Host or Origin
// fields sent twice or empty. Everything on loopback, with a fixed number of requests and connections.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http_harness.hpp"
#include "kesto/core/json.hpp"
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

const Value kPing{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};

std::string open_session(int port, const std::string& version) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/mcp", {{"Authorization", "Bearer reader"}},
                         kesto::json::dump(initialize_request(1, version)), "application/json");
  if (!res || res->status != 200) return {};
  return res->get_header_value("Mcp-Session-Id");
}

httplib::Result post(int port, const std::string& session, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  return client.Post("/mcp", {{"Authorization", "Bearer reader"}, {"Mcp-Session-Id", session}}, body,
                     "application/json");
}

// The raw bytes of a POST to the endpoint in a session, with an Accept field when one is given.
std::string raw_post(const std::string& session, const std::string& body, const std::string& accept = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer reader\r\nMcp-Session-Id: " + session +
         (accept.empty() ? "" : "\r\nAccept: " + accept) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpBatches, RefusedWithIdNullErrorFromTheRevisionThatRemovedThem) {
  ServedHttp served;
  const std::string batch = kesto::json::dump(Value::array({kPing, kPing}));
  for (const char* version : {"2025-06-18", "2025-11-25"}) {
    const std::string session = open_session(served.port, version);
    ASSERT_FALSE(session.empty()) << version;
    auto res = post(served.port, session, batch);
    ASSERT_TRUE(res) << version;
    EXPECT_EQ(res->status, 400) << version;
    const Value error = kesto::json::parse(res->body);
    EXPECT_EQ(error["id"], Value()) << res->body;
    EXPECT_EQ(error["error"]["code"], jsonrpc::invalid_request) << res->body;
    // One message at a time is served as ever.
    auto single = post(served.port, session, kesto::json::dump(kPing));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->status, 200) << version;
  }
  for (const char* version : {"2024-11-05", "2025-03-26"}) {
    auto res = post(served.port, open_session(served.port, version), batch);
    ASSERT_TRUE(res) << version;
    EXPECT_EQ(res->status, 200) << version;
    EXPECT_EQ(kesto::json::parse(res->body).size(), 2u) << version;
  }
}

// A small POST of many requests for big answers gets no more than one answer's worth back.
TEST(HttpBatches, AnswerOfABatchStaysWithinTheAnswerLimit) {
  HttpOptions options;
  options.max_answer_bytes = 64 * 1024;
  ServedHttp served(options);
  const std::string session = open_session(served.port, "2025-03-26");
  Value batch = Value::array();
  for (int id = 0; id < 400; ++id) batch.push_back(call_request(id, "echo", {{"text", std::string(500, 'a')}}));
  const std::string body = kesto::json::dump(batch);
  auto res = post(served.port, session, body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const Value replies = kesto::json::parse(res->body);
  ASSERT_EQ(replies.size(), 400u);
  EXPECT_TRUE(replies[0].contains("result"));
  EXPECT_EQ(replies[399]["error"]["message"], "Response too large");
  EXPECT_LE(res->body.size(), options.max_answer_bytes + 2 * body.size());
  // Without the limit the same batch would answer about three times its size in results.
  std::size_t results = 0;
  for (const Value& reply : replies) results += reply.contains("result");
  EXPECT_LT(results, 100u);
}

// A client that sends a request for a big answer and never reads it: once what the kernel
// takes is full, the rest waits in the server, and a connection over its bound is closed.
TEST(HttpUnreadAnswers, AConnectionOverItsBoundIsClosed) {
  HttpOptions options;
  options.max_pending_bytes_per_connection = 512 * 1024;
  ServedHttp served(options);
  const std::string session = open_session(served.port, "2025-06-18");
  // The answer carries the text twice: about 6 MB.
  const std::string body = kesto::json::dump(call_request(1, "echo", {{"text", std::string(3'000'000, 'b')}}));
  RawConnection silent(served.port, 4096);
  ASSERT_TRUE(silent.send(raw_post(session, body)));
  std::this_thread::sleep_for(1500ms);
  std::size_t received = 0;
  EXPECT_TRUE(silent.closed_within(10s, &received));
  EXPECT_LT(received, 6'000'000u);
  EXPECT_EQ(served.server->pending_answer_bytes(), 0u);

  // With the bound above the largest answer, as by default, a client that reads gets the same
  // answer whole.
  ServedHttp roomy;
  auto whole = post(roomy.port, open_session(roomy.port, "2025-06-18"), body);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_GT(whole->body.size(), 6'000'000u);
}

TEST(HttpUnreadAnswers, AllConnectionsTogetherStayWithinTheTotalBound) {
  HttpOptions options;
  options.max_pending_bytes_total = 4 * 1024 * 1024;
  ServedHttp served(options);
  const std::string session = open_session(served.port, "2025-06-18");
  const std::string request =
      raw_post(session, kesto::json::dump(call_request(1, "echo", {{"text", std::string(3'000'000, 'c')}})));
  constexpr int kSilent = 8;
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int n = 0; n < kSilent; ++n) {
    silent.push_back(std::make_unique<RawConnection>(served.port, 4096));
    ASSERT_TRUE(silent.back()->send(request));
  }
  // The answers are made on the server's workers; a slow build takes a while to make the first.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (served.server->pending_answer_bytes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_LE(served.server->pending_answer_bytes(), options.max_pending_bytes_total);
  EXPECT_GT(served.server->pending_answer_bytes(), 0u);
  // An honest client is answered meanwhile.
  auto ping = post(served.port, session, kesto::json::dump(kPing));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  int closed = 0;
  for (auto& connection : silent) closed += connection->closed_within(2s);
  EXPECT_GE(closed, 1);
  silent.clear();
  for (int wait = 0; wait < 100 && served.server->pending_answer_bytes() > 0; ++wait) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(served.server->pending_answer_bytes(), 0u);
}

// A client that sends requests ahead on one connection (pipelines them) and does not read has
// one answer built at most: the connection takes its next request only once the answer before
// has gone whole to the kernel. When the client reads, the rest are answered in order. The same
// for answers as event streams and for batches. Each answer (about 8 MB) is larger than what
// the kernels on both sides take of it, so it waits in the server until the client reads.
TEST(HttpUnreadAnswers, RequestsSentAheadAreAnsweredOneAtATimeAsTheClientReads) {
  struct Case {
    const char* name;
    const char* version;
    const char* accept;
    bool batch;
  };
  const Case cases[] = {
      {"one message a request", "2025-06-18", "application/json", false},
      {"event streams", "2025-06-18", "text/event-stream", false},
      {"batches", "2025-03-26", "application/json", true},
  };
  constexpr int kAhead = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    HttpOptions options;
    // One worker for each kind of request and one I/O thread: work is done in the order it came.
    options.worker_threads = 1;
    options.batch_worker_threads = 1;
    options.io_threads = 1;
    options.max_answer_bytes = 16 * 1024 * 1024;
    ServedHttp served(options, [&](McpServer& mcp) {
      mcp.tools().add({"bulky", "A large answer.", {}, [&](const ToolArguments&, const RequestContext&) {
                         std::lock_guard lock(mutex);
                         ++started;
                         changed.notify_all();
                         return Value{{"call", started}, {"text", std::string(4'000'000, 'x')}};
                       }});
    });
    const std::string session = open_session(served.port, c.version);
    ASSERT_FALSE(session.empty());
    auto message = [&](const Value& request) {
      return raw_post(session, kesto::json::dump(c.batch ? Value::array({request}) : request), c.accept);
    };
    // A fixed receive buffer: the client's kernel takes a little of an answer, however long it waits.
    RawConnection client(served.port, 256 * 1024);
    std::string ahead;
    for (int id = 1; id <= kAhead; ++id) ahead += message(call_request(id, "bulky", Value::object()));
    ASSERT_TRUE(client.send(ahead));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return started >= 1; }));
    }
    // The first answer is on its way: a server that took the next request behind it has done so.
    ASSERT_TRUE(client.readable_within(30s));
    // A request of the same caller and kind on another connection: by its answer, the one worker
    // has run whatever was queued before it, a second call of the first connection included if
    // that had been taken.
    RawConnection marker(served.port);
    ASSERT_TRUE(marker.send(message(Value{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "ping"}})));
    EXPECT_EQ(status_of(marker.next_answer(30s)), 200);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(started, 1) << "answers were built before the client read the first";
    }
    for (int id = 1; id <= kAhead; ++id) {
      auto answer = client.next_answer(30s);
      ASSERT_EQ(status_of(answer), 200) << "answer " << id;
      EXPECT_GT(answer->size(), 8'000'000u);
      EXPECT_NE(answer->find(R"("id":)" + std::to_string(id)), std::string::npos) << "answer " << id;
      EXPECT_NE(answer->find(R"("call":)" + std::to_string(id)), std::string::npos) << "answer " << id;
      // With this answer taken, the next may be under way, not the one after it.
      std::lock_guard lock(mutex);
      EXPECT_LE(started, id + 1) << "after answer " << id;
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, kAhead);
  }
}

// Every copy of Host and Origin is judged: a second, foreign copy after an allowed one, or an
// empty value, is refused as a foreign one is.
TEST(HttpRebinding, DuplicateAndEmptyHostOrOriginAreRefused) {
  HttpOptions options;
  options.security.allowed_origins = {"http://127.0.0.1:*"};
  ServedHttp served(options);
  const std::string session = open_session(served.port, "2025-06-18");
  const std::string local = "127.0.0.1:" + std::to_string(served.port);
  struct Case {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      {"one allowed Host", "Host: " + local + "\r\n", 200},
      {"empty Host", "Host: \r\n", 421},
      {"no Host", "", 421},
      {"allowed then foreign Host", "Host: " + local + "\r\nHost: evil.example.com\r\n", 421},
      {"Host twice alike", "Host: " + local + "\r\nHost: " + local + "\r\n", 421},
      {"allowed then foreign Origin",
       "Host: " + local + "\r\nOrigin: http://" + local + "\r\nOrigin: http://evil.example.com\r\n", 403},
      {"Origin twice alike", "Host: " + local + "\r\nOrigin: http://" + local + "\r\nOrigin: http://" + local + "\r\n",
       403},
      {"empty Origin", "Host: " + local + "\r\nOrigin: \r\n", 403},
      {"one allowed Origin", "Host: " + local + "\r\nOrigin: http://" + local + "\r\n", 200},
  };
  const std::string body = kesto::json::dump(kPing);
  for (const Case& c : cases) {
    RawConnection connection(served.port);
    ASSERT_TRUE(connection.send("POST /mcp HTTP/1.1\r\n" + c.fields +
                                "Authorization: Bearer reader\r\nMcp-Session-Id: " + session +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body));
    EXPECT_EQ(status_of(connection.receive(5s)), c.status) << c.name;
  }
}

// A call is told to stop when its client closes the connection while it runs, without a DELETE
// of its session or a cancellation, whether its answer was to come as one JSON reply or as an
// event stream; and, with the connection kept, when the client sends a cancellation instead.
TEST(HttpClientGone, AClosedConnectionOrACancellationStopsItsCall) {
  struct Case {
    std::string accept;
    bool hang_up;  // else a notifications/cancelled on another connection
  };
  const std::vector<Case> cases{
      {"application/json", true}, {"application/json, text/event-stream", true}, {"application/json", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept + (c.hang_up ? ", hanging up" : ", cancelling"));
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::stop_token> call;
    ServedHttp served({}, [&](McpServer& server) {
      server.tools().add(kesto::mcp::testing::wait_for_stop_tool([&](const RequestContext& context) {
        std::lock_guard lock(mutex);
        call = context.stop;
        changed.notify_all();
      }));
    });
    const std::string session = open_session(served.port, "2025-06-18");
    ASSERT_FALSE(session.empty());
    const std::string body = kesto::json::dump(call_request(7, "wait_for_stop", Value::object()));
    auto client = std::make_unique<RawConnection>(served.port);
    ASSERT_TRUE(client->valid());
    ASSERT_TRUE(client->send(raw_post(session, body, c.accept)));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return call.has_value(); })) << "the call never started";
      EXPECT_FALSE(call->stop_requested());
    }
    if (c.hang_up) {
      client.reset();
    } else {
      const Value cancel{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}};
      auto sent = post(served.port, session, kesto::json::dump(cancel));
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->status, 202);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!call->stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(call->stop_requested());
    if (!c.hang_up) {
      // The connection kept open gets the call's answer.
      const auto answer = client->receive(10s);
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->find(R"("stopped":true)"), std::string::npos) << *answer;
    }
  }
}
}  // namespace
