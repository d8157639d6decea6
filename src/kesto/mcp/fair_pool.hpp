#pragma once

// Admission and fair service of requests. An Admission counts the requests each caller has
// queued or running, and the bytes they hold, and refuses a new one at once when the caller or
// all callers together are at their limit, so that nothing waits unbounded. A FairPool runs
// admitted work on a fixed set of threads, keeps a queue per caller and takes from the callers
// in turn; a caller never holds more than its share of the threads, so one caller's flood
// leaves threads free for everyone else's next request.
//
//   Admission admission({.per_caller = 32, .total = 256});
//   FairPool pool(32, 8);
//   if (auto ticket = admission.admit("key:ab12", body.size())) {
//     pool.post("key:ab12", [ticket] { ... });  // the place is given back with the ticket
//   } else {
//     // refuse: 429 with Retry-After, or a JSON-RPC error
//   }

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/mutex.hpp"

namespace kesto::mcp {

struct AdmissionLimits {
  // Requests one caller may have queued or running; 0: no limit.
  std::size_t per_caller = 32;
  // Requests all callers together may have queued or running; 0: no limit.
  std::size_t total = 256;
  // Bytes (of request bodies) the admitted requests may hold together; 0: no limit. A single
  // request is admitted when nothing else is held, whatever its size.
  std::size_t bytes = 0;
  // The same for the requests of one caller; 0: no limit.
  std::size_t bytes_per_caller = 0;
};

class Admission {
 public:
  // A place taken by one request; destroying it gives the place back. Thread safe.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    const std::string& caller() const { return caller_; }

   private:
    friend class Admission;
    Ticket(Admission& owner, std::string caller, std::size_t bytes)
        : owner_(owner), caller_(std::move(caller)), bytes_(bytes) {}
    Admission& owner_;
    std::string caller_;
    std::size_t bytes_;
  };

  // Why a request was refused.
  enum class Refusal { none, caller_limit, total_limit };

  explicit Admission(AdmissionLimits limits = {}) : limits_(limits) {}
  // Every ticket must be gone before the Admission is destroyed.
  ~Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A ticket for one request of `caller` holding `bytes`, or none (and *why set) when the
  // caller or all callers are at their limit.
  std::shared_ptr<Ticket> admit(const std::string& caller, std::size_t bytes, Refusal* why = nullptr)
      KESTO_EXCLUDES(mutex_);

  const AdmissionLimits& limits() const { return limits_; }
  // Requests admitted and not yet given back: of one caller, and of all.
  std::size_t held(const std::string& caller) const KESTO_EXCLUDES(mutex_);
  std::size_t held_total() const KESTO_EXCLUDES(mutex_);

 private:
  void release(const std::string& caller, std::size_t bytes) KESTO_EXCLUDES(mutex_);

  const AdmissionLimits limits_;
  mutable Mutex mutex_;
  struct Held {
    std::size_t requests = 0;
    std::size_t bytes = 0;
  };
  std::map<std::string, Held, std::less<>> per_caller_ KESTO_GUARDED_BY(mutex_);
  std::size_t total_ KESTO_GUARDED_BY(mutex_) = 0;
  std::size_t bytes_ KESTO_GUARDED_BY(mutex_) = 0;
};

class FairPool {
 public:
  // `threads` workers; one caller runs at most `running_per_caller` jobs at a time (0: as
  // many as there are threads).
  FairPool(std::size_t threads, std::size_t running_per_caller);
  // Runs what is queued, then ends the threads.
  ~FairPool();
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // Queues a job of the caller. Jobs of one caller run in the order posted (up to its share of
  // the threads at once); callers with queued jobs are served in turn. A job must not throw.
  void post(const std::string& caller, std::function<void()> job) KESTO_EXCLUDES(mutex_);
  // Runs what is queued, then ends the threads and returns. Later posts are dropped.
  void join() KESTO_EXCLUDES(mutex_);

 private:
  struct Caller {
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    // Whether the caller has a place in turns_.
    bool waiting_turn = false;
  };
  void work() KESTO_EXCLUDES(mutex_);
  // Gives the caller a place at the end of the turns when it has a job it may start.
  void queue_turn(const std::string& name, Caller& caller) KESTO_REQUIRES(mutex_);

  const std::size_t running_per_caller_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Caller, std::less<>> callers_ KESTO_GUARDED_BY(mutex_);
  // Callers with a job they may start, in the order they are served.
  std::deque<std::string> turns_ KESTO_GUARDED_BY(mutex_);
  bool stopping_ KESTO_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace kesto::mcp
