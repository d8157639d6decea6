#pragma once

// A blob container that records what is asked of it and the size of every piece an upload is
// handed, and whose uploads can be made to fail midway, as a dropped connection would.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/snapshots/blob_store.hpp"

namespace kesto::snapshots::testing {

// A writer that records its pieces' sizes and fails at its `fail_at`-th piece (never when 0).
class WatchedWriter : public BlobWriter {
 public:
  WatchedWriter(std::unique_ptr<BlobWriter> inner, std::string name, int fail_at, std::vector<std::size_t>* pieces)
      : inner_(std::move(inner)), name_(std::move(name)), fail_at_(fail_at), pieces_(pieces) {}
  void write(std::string_view data) override {
    if (++written_ == fail_at_) throw BlobError("Blob request upload of blob '" + name_ + "' failed: reset");
    if (pieces_) pieces_->push_back(data.size());
    inner_->write(data);
  }
  void commit() override { inner_->commit(); }

 private:
  std::unique_ptr<BlobWriter> inner_;
  std::string name_;
  int fail_at_;
  std::vector<std::size_t>* pieces_;
  int written_ = 0;
};

class WatchedContainer : public BlobContainer {
 public:
  WatchedContainer(std::unique_ptr<BlobContainer> inner, int fail_at, std::vector<std::string>& calls,
                   std::vector<std::size_t>* pieces = nullptr)
      : inner_(std::move(inner)), fail_at_(fail_at), calls_(calls), pieces_(pieces) {}
  std::optional<std::string> get(const std::string& name) override {
    calls_.push_back("get " + name);
    return inner_->get(name);
  }
  void put(const std::string& name, std::string_view data) override {
    calls_.push_back("put " + name);
    inner_->put(name, data);
  }
  bool copy(const std::string& from, const std::string& to) override {
    calls_.push_back("copy " + from + " " + to);
    return inner_->copy(from, to);
  }
  std::unique_ptr<BlobWriter> upload(const std::string& name) override {
    calls_.push_back("upload " + name);
    return std::make_unique<WatchedWriter>(inner_->upload(name), name, fail_at_, pieces_);
  }
  bool download(const std::string& name, const std::filesystem::path& target) override {
    calls_.push_back("download " + name);
    return inner_->download(name, target);
  }
  void remove(const std::string& name) override {
    calls_.push_back("remove " + name);
    inner_->remove(name);
  }

 private:
  std::unique_ptr<BlobContainer> inner_;
  int fail_at_;
  std::vector<std::string>& calls_;
  std::vector<std::size_t>* pieces_;
};

}  // namespace kesto::snapshots::testing
