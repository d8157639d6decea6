#pragma once

// A chat-completions and model-catalog stand-in on 127.0.0.1 that speaks the real wire format:
// POST {any path} with a JSON body answers the configured reply; GET /catalog/models answers
// the configured catalog. Every request is recorded for assertions.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "kesto/core/json.hpp"
#include "support/loopback_server.hpp"

namespace kesto::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  Value json() const { return kesto::json::parse(body); }
};

class MockChatServer {
 public:
  MockChatServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        RecordedRequest r{req.method, req.path, req.target, req.headers, req.body};
        requests_.push_back(r);
        reply = req.method == "GET" ? catalog_ : reply_;
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    };
    server_.server().Post(".*", handler);
    server_.server().Get(".*", handler);
    server_.start();
  }

  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
  };

  void reply(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    reply_ = Reply{status, std::move(body), "application/json", delay};
  }
  // A successful reply with this content (a JSON value: text, null, ...), finish reason and usage.
  void answer(const Value& content, const std::string& finish = "stop", Value usage = Value::object()) {
    Value payload = {{"choices", Value::array({Value{{"index", 0},
                                                     {"message", Value{{"role", "assistant"}, {"content", content}}},
                                                     {"finish_reason", finish}}})},
                     {"usage", usage}};
    reply(200, kesto::json::dump(payload));
  }
  void catalog(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    catalog_ = Reply{status, std::move(body), "application/json", delay};
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  RecordedRequest last() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  Reply reply_;
  Reply catalog_;
};

}  // namespace kesto::testing
