#include "kesto/core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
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

// The opt-in parts of the HTTP client: following redirects (and what travels with them), HEAD
// requests, and a connect time-out apart from the wait for data. Two loopback servers on two
// ports stand for two hosts.
namespace kesto::http {
namespace {
namespace redirect_tests {

using namespace std::chrono_literals;
using kesto::testing::LoopbackServer;

// What one server was asked, per path.
struct Log {
  std::mutex mutex;
  std::map<std::string, httplib::Request> last;
  std::map<std::string, int> hits;
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    last[req.path] = req;
    ++hits[req.path];
  }
  int count(const std::string& path) {
    std::lock_guard lock(mutex);
    return hits.count(path) ? hits[path] : 0;
  }
  // The value of a header the server received at `path`, or no value.
  std::optional<std::string> header(const std::string& path, const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = last.find(path);
    if (it == last.end() || !it->second.has_header(name)) return std::nullopt;
    return it->second.get_header_value(name);
  }
  std::string method(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = last.find(path);
    return it == last.end() ? "" : it->second.method;
  }
};

// GET /to?url=X answers 302 to X; /loop redirects to itself; /seen and /file answer.
void serve(LoopbackServer& server, Log& log) {
  auto& s = server.server();
  s.Get("/to", [&log](const httplib::Request& req, httplib::Response& res) {
    log.record(req);
    res.status = 302;
    res.set_header("Location", req.get_param_value("url"));
    // A body the client must drop; none for a Range, which the server library would answer itself.
    if (!req.has_header("Range")) res.set_content("moved", "text/plain");
  });
  s.Get("/loop", [&log](const httplib::Request& req, httplib::Response& res) {
    log.record(req);
    res.status = 301;
    res.set_header("Location", "/loop");
  });
  s.Get("/seen", [&log](const httplib::Request& req, httplib::Response& res) {
    log.record(req);
    res.set_header("X-Final", "yes");
    res.set_content("seen", "text/plain");
  });
  s.Get("/file", [&log](const httplib::Request& req, httplib::Response& res) {
    log.record(req);  // the server library answers a Range itself
    res.set_content("0123456789abcdef", "application/octet-stream");
  });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2500ms);
    res.set_content("late", "text/plain");
  });
  s.Get("/late", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content("late", "text/plain");
  });
  server.start();
}

std::string encode(const std::string& url) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char ch : url) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serve(first, first_log);
    serve(other, other_log);
  }

  // A request to the first server that is redirected to `location`.
  Request redirected_to(const std::string& location) {
    Request req;
    req.url = first.url("/to?url=" + encode(location));
    req.follow_redirects = true;
    req.timeout = 5s;
    return req;
  }

  LoopbackServer first, other;
  Log first_log, other_log;
};

TEST_F(RedirectTest, FollowsOnlyWhenAsked) {
  Request req = redirected_to("/seen");
  req.follow_redirects = false;
  auto res = send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(first_log.count("/seen"), 0);

  req.follow_redirects = true;
  res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "seen");
  // The headers are those of the last reply alone.
  EXPECT_EQ(res.header("X-Final"), "yes");
  EXPECT_EQ(res.header("Location"), std::nullopt);
  EXPECT_EQ(first_log.count("/seen"), 1);
}

TEST_F(RedirectTest, CredentialHeadersStayWithTheFirstHostPortAndScheme) {
  struct Case {
    std::string name;
    std::string header_name;
    std::string location;
    Log* target;
    bool credential_sent;
  };
  const std::string other_port = "http://127.0.0.1:" + std::to_string(other.port()) + "/seen";
  const std::string other_name = "http://localhost:" + std::to_string(first.port()) + "/seen";
  const std::vector<Case> cases{
      {"same host, relative", "Authorization", "/seen", &first_log, true},
      {"same host, absolute", "Authorization", first.url("/seen"), &first_log, true},
      {"another port", "Authorization", other_port, &other_log, false},
      {"another port, lower-case name", "authorization", other_port, &other_log, false},
      {"another host name", "Authorization", other_name, &first_log, false},
      {"another port, a cookie", "Cookie", other_port, &other_log, false},
  };
  for (const auto& c : cases) {
    first_log.last.clear();
    other_log.last.clear();
    Request req = redirected_to(c.location);
    req.headers = {{c.header_name, "Bearer SECRET-TOKEN"}, {"X-Trace", "t-1"}};
    auto res = send(req);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(first_log.header("/to", c.header_name), "Bearer SECRET-TOKEN") << c.name;
    if (c.credential_sent) {
      EXPECT_EQ(c.target->header("/seen", c.header_name), "Bearer SECRET-TOKEN") << c.name;
    } else {
      EXPECT_EQ(c.target->header("/seen", c.header_name), std::nullopt) << c.name;
    }
    // Other headers go along.
    EXPECT_EQ(c.target->header("/seen", "X-Trace"), "t-1") << c.name;
  }
}

TEST_F(RedirectTest, StopsAfterTheMaximumNumberOfRedirects) {
  for (int max : {0, 3}) {
    first_log.hits.clear();
    Request req;
    req.url = first.url("/loop");
    req.follow_redirects = true;
    req.max_redirects = max;
    req.timeout = 5s;
    EXPECT_THROW(send(req), HttpError) << max;
    EXPECT_EQ(first_log.count("/loop"), max + 1);
  }
  Request req = redirected_to("/seen");
  req.max_redirects = 1;
  EXPECT_EQ(send(req).status, 200);
}

TEST_F(RedirectTest, RefusesRedirectsToOtherSchemes) {
  const std::string closed = std::to_string(kesto::testing::closed_loopback_port());
  for (const std::string& location : std::vector<std::string>{"file:///etc/passwd?token=SECRET-QUERY",
                                                              "ftp://127.0.0.1:" + closed + "/x?token=SECRET-QUERY",
                                                              "gopher://127.0.0.1:" + closed + "/"}) {
    try {
      send(redirected_to(location));
      ADD_FAILURE() << location;
    } catch (const HttpError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
}

TEST_F(RedirectTest, OnlyForGetAndHeadWithoutABody) {
  struct Case {
    std::string method;
    std::string body;
    int max_redirects;
  };
  for (const auto& c :
       std::vector<Case>{{"POST", "", 10}, {"PUT", "x", 10}, {"DELETE", "", 10}, {"GET", "x", 10}, {"GET", "", -1}}) {
    Request req = redirected_to("/seen");
    req.method = c.method;
    req.body = c.body;
    req.max_redirects = c.max_redirects;
    EXPECT_THROW(send(req), ValueError) << c.method;
  }
  EXPECT_EQ(first_log.count("/to"), 0);  // refused before anything was sent
}

TEST_F(RedirectTest, HeadReadsTheHeadersOnly) {
  Request req;
  req.method = "HEAD";
  req.url = first.url("/seen");
  auto res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("X-Final"), "yes");
  EXPECT_EQ(res.header("Content-Length"), "4");

  // Not followed by default: the redirect's own headers.
  req.url = first.url("/to?url=" + encode(other.url("/seen")));
  res = send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), other.url("/seen"));
  EXPECT_EQ(res.body, "");

  req.follow_redirects = true;
  res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("X-Final"), "yes");
  EXPECT_EQ(other_log.method("/seen"), "HEAD");
}

TEST_F(RedirectTest, DownloadFollowsARedirectToAnotherHostAndResumes) {
  kesto::testing::TempDir dir;
  const auto target = dir / "model.bin";
  Request req = redirected_to(other.url("/file"));
  auto res = download(req, target);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(kesto::testing::read_file(target), "0123456789abcdef");  // no redirect body in it

  kesto::testing::write_file(target, "0123456");
  res = download(req, target, true);
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(first_log.header("/to", "Range"), "bytes=7-");
  EXPECT_EQ(other_log.header("/file", "Range"), "bytes=7-");
  EXPECT_EQ(kesto::testing::read_file(target), "0123456789abcdef");
}

TEST_F(RedirectTest, AStallAfterARedirectIsAReadTimeout) {
  Request req = redirected_to(other.url("/slow"));
  req.timeout = 500ms;
  EXPECT_THROW(send(req), ReadTimeoutError);
}

// A listening socket whose accept queue is full: a further connection attempt gets no answer,
// so connecting to it lasts until the client gives up.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot set up a listening socket");
    }
    port_ = ntohs(addr.sin_port);
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(50ms);  // let the handshakes settle into the queue
  }
  ~FullBacklog() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  int port_ = 0;
};

TEST_F(RedirectTest, ConnectTimeoutIsApartFromTheWaitForData) {
  // A short connect limit does not cut the wait for a reply...
  Request req;
  req.url = first.url("/late");
  req.connect_timeout = 200ms;
  req.timeout = 5s;
  EXPECT_EQ(send(req).body, "late");

  // ...and it alone ends a connection attempt, also that after a redirect: long before a
  // longer wait for data, and not cut short by a shorter one.
  struct Case {
    bool via_redirect;
    std::chrono::milliseconds connect_timeout, timeout;
  };
  FullBacklog full;
  for (const auto& c :
       std::vector<Case>{{false, 300ms, 20s}, {true, 300ms, 20s}, {false, 1s, 200ms}, {true, 1s, 200ms}}) {
    Request stuck = c.via_redirect ? redirected_to(full.url()) : Request{};
    if (!c.via_redirect) stuck.url = full.url();
    stuck.connect_timeout = c.connect_timeout;
    stuck.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(send(stuck), ConnectionError) << c.via_redirect << " " << c.timeout.count();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

}  // namespace redirect_tests
}  // namespace
}  // namespace kesto::http
