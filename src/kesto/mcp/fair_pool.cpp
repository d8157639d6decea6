#include "kesto/mcp/fair_pool.hpp"

#include <algorithm>

namespace kesto::mcp {

Admission::Ticket::~Ticket() {
  owner_.release(caller_, bytes_);
}

std::shared_ptr<Admission::Ticket> Admission::admit(const std::string& caller, std::size_t bytes, Refusal* why) {
  auto refuse = [&](Refusal reason) {
    if (why) *why = reason;
    return std::shared_ptr<Ticket>();
  };
  {
    MutexLock lock(mutex_);
    auto it = per_caller_.find(caller);
    const Held mine = it == per_caller_.end() ? Held{} : it->second;
    if (limits_.per_caller > 0 && mine.requests >= limits_.per_caller) return refuse(Refusal::caller_limit);
    if (limits_.bytes_per_caller > 0 && mine.requests > 0 && mine.bytes + bytes > limits_.bytes_per_caller) {
      return refuse(Refusal::caller_limit);
    }
    if (limits_.total > 0 && total_ >= limits_.total) return refuse(Refusal::total_limit);
    if (limits_.bytes > 0 && total_ > 0 && bytes_ + bytes > limits_.bytes) return refuse(Refusal::total_limit);
    Held& held = per_caller_[caller];
    ++held.requests;
    held.bytes += bytes;
    ++total_;
    bytes_ += bytes;
  }
  if (why) *why = Refusal::none;
  return std::shared_ptr<Ticket>(new Ticket(*this, caller, bytes));
}

void Admission::release(const std::string& caller, std::size_t bytes) {
  MutexLock lock(mutex_);
  auto it = per_caller_.find(caller);
  if (it != per_caller_.end()) {
    it->second.bytes -= bytes;
    if (--it->second.requests == 0) per_caller_.erase(it);
  }
  --total_;
  bytes_ -= bytes;
}

std::size_t Admission::held(const std::string& caller) const {
  MutexLock lock(mutex_);
  auto it = per_caller_.find(caller);
  return it == per_caller_.end() ? 0 : it->second.requests;
}

std::size_t Admission::held_total() const {
  MutexLock lock(mutex_);
  return total_;
}

FairPool::FairPool(std::size_t threads, std::size_t running_per_caller)
    : running_per_caller_(running_per_caller == 0 ? std::max<std::size_t>(1, threads) : running_per_caller) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t n = 0; n < threads; ++n) threads_.emplace_back([this] { work(); });
}

FairPool::~FairPool() {
  join();
}

void FairPool::queue_turn(const std::string& name, Caller& caller) {
  if (caller.waiting_turn || caller.jobs.empty() || caller.running >= running_per_caller_) return;
  caller.waiting_turn = true;
  turns_.push_back(name);
}

void FairPool::post(const std::string& caller, std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    auto it = callers_.try_emplace(caller).first;
    it->second.jobs.push_back(std::move(job));
    queue_turn(it->first, it->second);
  }
  wake_.notify_one();
}

void FairPool::work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (turns_.empty() && !(stopping_ && callers_.empty())) lock.wait(wake_);
    if (turns_.empty()) return;
    std::string name = std::move(turns_.front());
    turns_.pop_front();
    auto it = callers_.find(name);
    Caller& caller = it->second;
    caller.waiting_turn = false;
    std::function<void()> job = std::move(caller.jobs.front());
    caller.jobs.pop_front();
    ++caller.running;
    // Its next job waits for its next turn, behind every other caller's.
    queue_turn(it->first, caller);
    if (!turns_.empty()) wake_.notify_one();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    it = callers_.find(name);
    --it->second.running;
    queue_turn(it->first, it->second);
    if (it->second.jobs.empty() && it->second.running == 0) callers_.erase(it);
    if (!turns_.empty() || (stopping_ && callers_.empty())) wake_.notify_all();
  }
}

void FairPool::join() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace kesto::mcp
