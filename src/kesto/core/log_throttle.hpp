#pragma once

// A gate for log lines that a client can make the system repeat at will (by reconnecting,
// re-initialising, sending foreign headers): one such line is written at most once per
// interval, and the ones held back in between are counted for the next. Thread safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kesto {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval);

  // Whether the line may be written now. When it may, the result is how many lines were held
  // back since the last one let through (0 when none); otherwise none, and this one is counted.
  std::optional<std::size_t> admit();

 private:
  std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t held_back_ = 0;
};

}  // namespace kesto
