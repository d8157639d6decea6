#pragma once

// A mock Azure DevOps board on 127.0.0.1 for the tests of the board writer: it answers only
// the requests a test scripts, by method and raw target (path and query exactly as sent, so
// the route's letter case and its api-version must match), and only with basic auth of an
// empty user and kBoardToken; it records every request it saw.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kesto/core/digest.hpp"
#include "support/loopback_server.hpp"

namespace kesto::testing {

inline const std::string kBoardToken = "pat-7f3c9e1d2b8a4f60";

struct Seen {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string content_type;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
};

// A board for organisation "contoso" and project "Atlas". A request is answered when its
// method and raw target are scripted and its Authorization is basic auth of ":" + kBoardToken;
// a wrong credential gets 401, an unscripted route or api-version 404.
class MockBoard {
 public:
  MockBoard() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({request.method, request.target, request.get_header_value("Content-Type"), request.body});
      if (request.get_header_value("Authorization") != "Basic " + digest::base64_encode(":" + kBoardToken)) {
        response.status = 401;
        return;
      }
      auto found = replies_.find(request.method + " " + request.target);
      if (found == replies_.end()) {
        response.status = 404;
        response.set_content(R"({"message": "no such route"})", "application/json");
        return;
      }
      response.status = found->second.status;
      if (response.status >= 300 && response.status < 400) response.set_header("Location", "/_signin");
      if (!found->second.body.empty()) response.set_content(found->second.body, "application/json");
    };
    loop_.server().Get(".*", handler);
    loop_.server().Post(".*", handler);
    loop_.server().Patch(".*", handler);
    loop_.start();
  }

  void script(const std::string& method, const std::string& target, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[method + " " + target] = std::move(reply);
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  std::string org() const { return loop_.url("/contoso"); }

 private:
  LoopbackServer loop_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

}  // namespace kesto::testing
