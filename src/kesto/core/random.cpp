#include "kesto/core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "kesto/core/errors.hpp"

namespace kesto {

std::string random_bytes(std::size_t count) {
  std::string buffer(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = getrandom(buffer.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return buffer;
}

std::string random_token(std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::string bytes = random_bytes(count);
  std::string token;
  token.reserve(count * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0x0F]);
  }
  return token;
}

std::uint64_t random_u64() {
  const std::string bytes = random_bytes(sizeof(std::uint64_t));
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

}  // namespace kesto
