// A batch encoded on several threads is the batch encoded on one: the same ids, masks, type
// ids and width, row for row, for single texts and for pairs, whatever the number of threads
// against the number of texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto/embedders/hf_tokenizer.hpp"

namespace kesto::embedders {
namespace {

const std::filesystem::path kModels = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";

std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "",
      "def helper_4091_2(values):\n    kept = [v for v in values if abs(v) < 12 * 1000]\n    return sum(kept)",
      "BUG-2291: the invoice export drops the last line when the total is negative",
      "Übersicht der Änderungen — naïve façade, 東京, emoji 😀 and tabs\tinside",
      "ADR-007 decides that US-1042 ships behind a flag",
  };
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "word" + std::to_string(i) + " ";
  out.push_back(long_text);
  for (int i = 0; i < 40; ++i)
    out.push_back("from pkg.m" + std::to_string(i % 20) + " import helper_" + std::to_string(i));
  return out;
}

void expect_same(const EncodedBatch& got, const EncodedBatch& want) {
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.input_ids, want.input_ids);
  EXPECT_EQ(got.attention_mask, want.attention_mask);
  EXPECT_EQ(got.token_type_ids, want.token_type_ids);
}

TEST(TokenizerThreads, ABatchEncodedOnSeveralThreadsIsTheBatchEncodedOnOne) {
  const std::vector<std::string> all = texts();
  const std::vector<std::string> pairs(all.rbegin(), all.rend());
  for (const char* fixture : {"tiny-bert", "tiny-reranker", "tiny-bpe"}) {
    const Tokenizer tokenizer = Tokenizer::from_file(kModels / fixture / "tokenizer.json");
    const EncodedBatch single = tokenizer.encode_batch(all, {}, 64);
    const EncodedBatch paired = tokenizer.encode_batch(all, pairs, 64, PairTruncation::second_only);
    ASSERT_EQ(single.rows, all.size());
    // Fewer threads than texts, uneven slices, one thread per text and more threads than texts.
    for (const std::size_t threads : {std::size_t{0}, std::size_t{2}, std::size_t{7}, all.size(), all.size() + 5}) {
      SCOPED_TRACE(std::string(fixture) + " on " + std::to_string(threads) + " thread(s)");
      expect_same(tokenizer.encode_batch(all, {}, 64, PairTruncation::longest_first, threads), single);
      expect_same(tokenizer.encode_batch(all, pairs, 64, PairTruncation::second_only, threads), paired);
    }
    EXPECT_EQ(tokenizer.encode_batch({}, {}, 64, PairTruncation::longest_first, 8).rows, 0u);
    const std::vector<std::string> one = {all[3]};
    expect_same(tokenizer.encode_batch(one, {}, 64, PairTruncation::longest_first, 8),
                tokenizer.encode_batch(one, {}, 64));
  }
}

}  // namespace
}  // namespace kesto::embedders
