#include "kesto/core/clock.hpp"

namespace kesto {

std::string utc_timestamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string utc_timestamp() {
  return utc_timestamp(std::time(nullptr));
}

}  // namespace kesto
