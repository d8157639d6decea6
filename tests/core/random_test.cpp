#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kesto/core/random.hpp"

namespace kesto {
namespace {

TEST(Random, BytesAndTokensHaveTheAskedLength) {
  for (std::size_t count : {0U, 1U, 8U, 32U, 4096U}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(random_bytes(count).size(), count);
    const std::string token = random_token(count);
    EXPECT_EQ(token.size(), 2 * count);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
}

// Identifiers handed out as session ids and keys must not repeat; 64 draws of 16 bytes colliding
// would mean the source is not random at all.
TEST(Random, DrawsDoNotRepeat) {
  std::set<std::string> tokens;
  std::set<std::uint64_t> numbers;
  for (int i = 0; i < 64; ++i) {
    tokens.insert(random_token(16));
    numbers.insert(random_u64());
  }
  EXPECT_EQ(tokens.size(), 64U);
  EXPECT_EQ(numbers.size(), 64U);
}

// Every byte value turns up in a large draw: a source that, say, cleared the high bit or
// yielded only hex digits as bytes would miss most of them.
TEST(Random, BytesCoverEveryValue) {
  const std::string bytes = random_bytes(1 << 16);
  std::set<unsigned char> seen(bytes.begin(), bytes.end());
  EXPECT_EQ(seen.size(), 256U);
}

}  // namespace
}  // namespace kesto
