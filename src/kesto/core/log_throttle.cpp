#include "kesto/core/log_throttle.hpp"

#include <utility>

#include "kesto/core/clock.hpp"

namespace kesto {

LogThrottle::LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

std::optional<std::size_t> LogThrottle::admit() {
  const auto now = monotonic_now();
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_back_, 0);
}

}  // namespace kesto
