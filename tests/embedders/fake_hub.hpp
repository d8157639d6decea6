#pragma once

// A local server speaking the model hub's file-download protocol, for the tests of the hub
// client and of the models that fetch through it: GET/HEAD <model>/resolve/<revision>/<file>,
// large files redirected to a content host with their SHA-256 in X-Linked-Etag, small files
// served directly with their Git blob hash as ETag.

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace kesto::embedders {

inline const std::filesystem::path kModels = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";
inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

inline std::string digest(const std::string& data, bool git) {
  std::string input = data;
  if (git) input = "blob " + std::to_string(data.size()) + std::string(1, '\0') + data;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), out, &n, git ? EVP_sha1() : EVP_sha256(), nullptr);
  std::string hex;
  const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

class FakeHub {
 public:
  struct File {
    std::string data;
    bool large;
    std::string checksum;  // what the hub reports; empty: the true one
  };

  FakeHub() {
    httplib::Server& server = hub_.server();
    server.Get(R"(/(.+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.method + " " + req.path);
      const std::string key = req.matches[1].str() + "/" + req.matches[3].str();
      auto it = files_.find(key);
      if (missing_ || it == files_.end()) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
      const File& f = it->second;
      const std::string sum = f.checksum.empty() ? digest(f.data, !f.large) : f.checksum;
      res.set_header("X-Repo-Commit", kCommit);
      if (f.large) {
        res.status = 302;
        res.set_header("X-Linked-Etag", "\"" + sum + "\"");
        res.set_header("X-Linked-Size", std::to_string(f.data.size()));
        res.set_header("ETag", "\"" + digest(f.data, true) + "\"");
        res.set_header("Location", "/content/" + key);
      } else {
        res.set_header("ETag", "\"" + sum + "\"");
        res.set_content(f.data, "application/octet-stream");
      }
    });
    server.Get(R"(/content/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.method + " " + req.path +
                          (req.has_header("Range") ? " " + req.get_header_value("Range") : ""));
      auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.data, "application/octet-stream");
    });
    hub_.start();
  }

  void add(const std::string& model, const std::string& file, File f) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[model + "/" + file] = std::move(f);
  }
  void set_missing(bool missing) {
    std::lock_guard<std::mutex> lock(mutex_);
    missing_ = missing;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(hub_.port()); }

 private:
  std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
  bool missing_ = false;
  // Last, so it stops (and its handlers end) before the state they read goes away.
  testing::LoopbackServer hub_;
};

}  // namespace kesto::embedders
