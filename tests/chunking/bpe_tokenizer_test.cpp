#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kesto/chunking/bpe_tokenizer.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/resources.hpp"
#include "support/test_support.hpp"

using kesto::chunking::BytePairEncoding;

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Every allocation of this test program is counted, so a test can tell that a call made none.
// GCC takes the malloc/free pair below for a mismatch once it inlines them into callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

struct ReferenceCase {
  std::string name;
  std::string text;
  std::vector<BytePairEncoding::Rank> ids;
};

// Texts with the ids the reference encoder gives them (tests/peers/cl100k-fixture.js).
const std::vector<ReferenceCase>& reference_cases() {
  static const std::vector<ReferenceCase> cases = [] {
    std::vector<ReferenceCase> out;
    auto doc =
        kesto::json::parse(kesto::testing::read_file(std::string(KESTO_TEST_FIXTURES) + "/chunking/cl100k_ids.json"));
    for (const auto& c : doc) {
      out.push_back({c["name"].get<std::string>(), c["text"].get<std::string>(),
                     c["ids"].get<std::vector<BytePairEncoding::Rank>>()});
    }
    return out;
  }();
  return cases;
}

}  // namespace

TEST(Cl100kBase, LoadsThePublishedTable) {
  auto encoding = BytePairEncoding::cl100k_base();
  EXPECT_EQ(encoding->size(), 100256u);
  EXPECT_EQ(BytePairEncoding::cl100k_base().get(), encoding.get());  // loaded once
}

TEST(Cl100kBase, IdsAndCountsMatchTheReferenceEncoder) {
  auto encoding = BytePairEncoding::cl100k_base();
  ASSERT_GE(reference_cases().size(), 30u);
  for (const auto& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding->encode(c.text), c.ids);
    EXPECT_EQ(encoding->count(c.text), c.ids.size());
    EXPECT_EQ(encoding->decode(c.ids), c.text);
  }
}

TEST(Cl100kBase, BytesThatAreNotUtf8AreCountedNotRefused) {
  auto encoding = BytePairEncoding::cl100k_base();
  const std::vector<std::string> texts = {"\xff",
                                          "abc\x80\x80"
                                          "def",
                                          "\xe6\x97", "ok \xc3(", std::string("nul\0in", 6)};
  for (const auto& text : texts) {
    auto ids = encoding->encode(text);
    EXPECT_FALSE(ids.empty());
    EXPECT_EQ(encoding->decode(ids), text);
    EXPECT_EQ(encoding->count(text), ids.size());
  }
}

TEST(Cl100kBase, CountingAllocatesNothingOnceWarm) {
  auto encoding = BytePairEncoding::cl100k_base();
  std::string text;
  for (const auto& c : reference_cases()) text += c.text;
  std::size_t expected = encoding->count(text);
  long before = allocations.load();
  std::size_t counted = encoding->count(text);
  long made = allocations.load() - before;
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(made, 0);
}

TEST(Cl100kBase, LongRunsOfOneCharacterAreEncoded) {
  auto encoding = BytePairEncoding::cl100k_base();
  for (const std::string& text : {std::string(100000, ' ') + "\n" + std::string(50000, ' ') + "x",
                                  std::string(150000, 'a'), std::string(100000, '\n')}) {
    auto ids = encoding->encode(text);
    EXPECT_EQ(encoding->count(text), ids.size());
    EXPECT_EQ(encoding->decode(ids), text);
  }
}

TEST(Cl100kBase, DecodeRefusesUnknownIds) {
  auto encoding = BytePairEncoding::cl100k_base();
  EXPECT_THROW(encoding->decode({100256}), kesto::ValueError);
  EXPECT_THROW(encoding->decode({4000000000u}), kesto::ValueError);
}

TEST(RankTable, MissingFileIsFileNotFound) {
  kesto::testing::TempDir dir;
  EXPECT_THROW(BytePairEncoding::load(dir / "none.tiktoken"), kesto::FileNotFoundError);
}

TEST(RankTable, MissingDataFolderFailsAndIsRetried) {
  kesto::testing::TempDir dir;
  kesto::resources::set_data_root_for_testing(dir.path());
  EXPECT_THROW(BytePairEncoding::cl100k_base(), kesto::FileNotFoundError);
  kesto::resources::set_data_root_for_testing({});
  EXPECT_NO_THROW(BytePairEncoding::cl100k_base());
}

TEST(RankTable, MalformedTablesAreRefused) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned v = static_cast<unsigned>(b);
    all_bytes += std::string{digits[v >> 2], digits[(v & 3) << 4], '=', '='} + " " + std::to_string(b) + "\n";
  }
  struct Case {
    const char* name;
    std::string table;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not base64", all_bytes + "a*c= 300\n"},
      {"no rank", all_bytes + "YWI=\n"},
      {"rank not a number", all_bytes + "YWI= x1\n"},
      {"extra field", all_bytes + "YWI= 300 1\n"},
      {"repeated rank", all_bytes + "YWI= 255\n"},
      {"repeated token", all_bytes + "YWI= 300\nYWI= 301\n"},
      {"missing byte", all_bytes.substr(all_bytes.find('\n') + 1)},
      {"huge rank", all_bytes + "YWI= 999999999\n"},
  };
  kesto::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kesto::testing::write_file(dir / "t.tiktoken", c.table);
    EXPECT_THROW(BytePairEncoding::load(dir / "t.tiktoken"), kesto::ValueError);
  }
  kesto::testing::write_file(dir / "t.tiktoken", all_bytes + "YWI= 256\n");
  auto small = BytePairEncoding::load(dir / "t.tiktoken");
  EXPECT_EQ(small->size(), 257u);
  EXPECT_EQ(small->encode("abab"), (std::vector<BytePairEncoding::Rank>{256, 256}));
}
