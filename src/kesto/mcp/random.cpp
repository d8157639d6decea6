#include "kesto/mcp/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::mcp {

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t got = getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes * 2);
  for (unsigned char b : buffer) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0x0F]);
  }
  return token;
}

}  // namespace kesto::mcp
