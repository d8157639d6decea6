#include "kesto/core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::http {
namespace {

using namespace std::chrono_literals;
using kesto::testing::LoopbackServer;

struct Seen {
  std::mutex mutex;
  std::string method, path, body;
  httplib::Headers headers;
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    method = req.method;
    path = req.path;
    body = req.body;
    headers = req.headers;
  }
  bool has_header(const std::string& name) {
    std::lock_guard lock(mutex);
    return headers.count(name) > 0;
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      seen.record(req);
      res.set_header("X-Answer", "42");
      res.set_content("hi there", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      seen.record(req);
      res.status = 201;
      res.set_content(req.body, "application/json");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/hello?leak=1");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2500ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      // The server library answers a Range header itself (206, or 416 past the end).
      seen.record(req);
      res.set_content("0123456789abcdef", "application/octet-stream");
    });
    server.start();
  }

  LoopbackServer server;
  Seen seen;
};

TEST_F(HttpClientTest, GetWithHeaders) {
  Request req;
  req.url = server.url("/hello");
  req.headers = {{"User-Agent", "kesto-test/1.0"}, {"Accept", "text/plain"}};
  auto res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.body, "hi there");
  EXPECT_EQ(res.header("x-answer"), "42");
  EXPECT_EQ(res.header("X-Nothing"), std::nullopt);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("User-Agent"), "kesto-test/1.0");
  EXPECT_EQ(seen.header("Accept"), "text/plain");
}

TEST_F(HttpClientTest, PostSendsTheBodyAsGiven) {
  Request req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{\"a\": 1}";
  auto res = send(req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.reason, "Created");
  EXPECT_EQ(res.body, req.body);
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.has_header("Expect"));
}

TEST_F(HttpClientTest, PostWithoutContentTypeSendsNone) {
  Request req;
  req.method = "POST";
  req.url = server.url("/echo");
  send(req);
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_EQ(seen.body, "");
}

TEST_F(HttpClientTest, ErrorStatusIsAResponse) {
  Request req;
  req.url = server.url("/missing");
  auto res = send(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.reason, "Not Found");
  EXPECT_EQ(res.body, "nope");
  EXPECT_FALSE(res.ok());
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  Request req;
  req.url = server.url("/redirect");
  auto res = send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/hello?leak=1");
  EXPECT_EQ(seen.path, "");  // /hello was never asked for
}

TEST_F(HttpClientTest, ReadTimeout) {
  Request req;
  req.url = server.url("/slow");
  req.timeout = 1s;
  EXPECT_THROW(send(req), ReadTimeoutError);
}

TEST(HttpClient, RefusedConnection) {
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/x";
  req.timeout = 2s;
  EXPECT_THROW(send(req), ConnectionError);
}

TEST(HttpClient, NoSecretInErrorTexts) {
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/x?key=SECRET-QUERY";
  req.headers = {{"Authorization", "Bearer SECRET-TOKEN"}, {"api-key", "SECRET-KEY"}};
  req.body = "SECRET-BODY";
  req.method = "POST";
  try {
    send(req);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
  req.url = "ftp://example.invalid/?token=SECRET-QUERY";
  try {
    send(req);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
}

TEST(HttpClient, OnlyHttpAndHttps) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "127.0.0.1:80/x", "", "gopher://x"}) {
    Request req;
    req.url = url;
    EXPECT_THROW(send(req), ValueError) << url;
  }
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(799), "");
}

TEST_F(HttpClientTest, DownloadWholeFile) {
  kesto::testing::TempDir dir;
  auto target = dir / "sub" / "model.bin";
  Request req;
  req.url = server.url("/file");
  auto res = download(req, target);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(kesto::testing::read_file(target), "0123456789abcdef");
  EXPECT_FALSE(seen.has_header("Range"));
}

TEST_F(HttpClientTest, DownloadResumesAPartialFile) {
  kesto::testing::TempDir dir;
  auto target = dir / "model.bin";
  kesto::testing::write_file(target, "0123456");
  Request req;
  req.url = server.url("/file");
  auto res = download(req, target, true);
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(seen.header("Range"), "bytes=7-");
  EXPECT_EQ(kesto::testing::read_file(target), "0123456789abcdef");

  // Already whole: the server answers 416 and the file stays as it is.
  auto again = download(req, target, true);
  EXPECT_EQ(again.status, 416);
  EXPECT_EQ(kesto::testing::read_file(target), "0123456789abcdef");
}

TEST_F(HttpClientTest, DownloadErrorLeavesTheFileAlone) {
  kesto::testing::TempDir dir;
  auto target = dir / "model.bin";
  kesto::testing::write_file(target, "keep");
  Request req;
  req.url = server.url("/missing");
  auto res = download(req, target);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "nope");
  EXPECT_EQ(kesto::testing::read_file(target), "keep");
}

}  // namespace
}  // namespace kesto::http
