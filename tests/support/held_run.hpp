#pragma once

// A run of a real program on a thread of the test, with a way to wait for a line it writes to
// standard error (a pause point reached, a writer waiting) and to release a pause point
// (kesto/core/kill_point.hpp) through a FIFO of the test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/kill_point.hpp"
#include "kesto/core/process.hpp"

namespace kesto::testing {

class HeldRun {
 public:
  // Starts `argv` with `options` (its stderr observer is replaced by the run's own).
  HeldRun(std::vector<std::string> argv, process::RunOptions options) {
    options.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
    thread_ = std::thread([this, argv = std::move(argv), options = std::move(options)] {
      process::RunResult result;
      try {
        result = process::run(argv, options);
      } catch (const std::exception& e) {
        result.exit_code = -1000;
        result.err = e.what();
      }
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~HeldRun() {
    if (thread_.joinable()) thread_.join();
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Waits until a line of standard error holds `needle` (true) or the program ended without
  // one or two minutes passed (false).
  bool wait_for_line(const std::string& needle) {
    std::unique_lock lock(mutex_);
    auto seen = [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(needle) != std::string::npos; });
    };
    changed_.wait_for(lock, std::chrono::minutes(2), [&] { return seen() || ended_; });
    return seen();
  }

  // Waits for the end and returns how it ended.
  process::RunResult result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  process::RunResult result_;
  std::thread thread_;
};

// A FIFO at `path` for KESTO_TEST_PAUSE_FIFO; release() lets the paused program go on.
class PauseFifo {
 public:
  explicit PauseFifo(std::filesystem::path path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  ~PauseFifo() { std::filesystem::remove(path_); }
  PauseFifo(const PauseFifo&) = delete;
  PauseFifo& operator=(const PauseFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Opens the FIFO for writing (waiting for the paused program to open it) and closes it.
  void release() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kesto::testing
