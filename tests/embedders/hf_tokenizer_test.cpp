#include "kesto/embedders/hf_tokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders {
namespace {

const std::filesystem::path kModels = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";

std::vector<std::int64_t> ints(const Value& list) {
  std::vector<std::int64_t> out;
  for (const auto& v : list) out.push_back(v.get<std::int64_t>());
  return out;
}

// Every fixture tokenizer against the reference implementation's ids for the same texts.
TEST(TokenizerParity, MatchesReferenceIdsOnEveryFixture) {
  const Value expected = json::read_file(kModels / "tokenizer_expected.json");
  ASSERT_GE(expected.size(), 3u);
  for (const auto& [fixture, cases] : expected.items()) {
    const Tokenizer tokenizer = Tokenizer::from_file(kModels / fixture / "tokenizer.json");
    for (const auto& c : cases) {
      const std::string text = c["text"].get<std::string>();
      std::optional<std::string> pair;
      if (c["pair"].is_string()) pair = c["pair"].get<std::string>();
      const Encoding enc = pair ? tokenizer.encode(text, std::string_view(*pair)) : tokenizer.encode(text);
      EXPECT_EQ(enc.ids, ints(c["ids"])) << fixture << ": " << json::dump(c["text"]) << " tokens "
                                         << json::dump(Value(enc.tokens)) << " expected " << json::dump(c["tokens"]);
      EXPECT_EQ(enc.type_ids, ints(c["type_ids"])) << fixture << ": " << text;
      const Encoding cut = pair ? tokenizer.encode(text, std::string_view(*pair), true, 9)
                                : tokenizer.encode(text, std::nullopt, true, 9);
      EXPECT_EQ(cut.ids, ints(c["truncated_ids"])) << fixture << " cut to 9: " << text;
    }
  }
}

// Arbitrary bytes (invalid UTF-8, control characters, mixed scripts) never fail and only give
// ids of the vocabulary.
TEST(Tokenizer, ArbitraryInputGivesVocabularyIds) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet{"a",
                                          "Z",
                                          " ",
                                          "  ",
                                          "\t",
                                          "\n",
                                          "\x01",
                                          "\xff",
                                          "\xc3",
                                          "\xc3\xa9",
                                          "e\xcc\x81",
                                          "\xe6\x9d\xb1",
                                          "\xf0\x9f\x99\x82",
                                          "[SEP]",
                                          "<s>",
                                          "'s",
                                          "9",
                                          ".",
                                          "\xef\xbc\xa1"};
  for (const char* fixture : {"tiny-bert", "tiny-bpe", "tiny-reranker"}) {
    const Tokenizer tokenizer = Tokenizer::from_file(kModels / fixture / "tokenizer.json");
    const auto limit = static_cast<std::int64_t>(tokenizer.vocab_size());
    for (int round = 0; round < 200; ++round) {
      std::string text;
      const auto pieces = rng() % 40;
      for (unsigned i = 0; i < pieces; ++i) text += alphabet[rng() % alphabet.size()];
      const Encoding enc = tokenizer.encode(text, std::string_view(text), true, 64);
      EXPECT_LE(enc.ids.size(), 64u);
      for (auto id : enc.ids) {
        EXPECT_GE(id, 0) << fixture;
        EXPECT_LT(id, limit) << fixture;
      }
    }
  }
}

TEST(Tokenizer, TruncatesToMaxLengthKeepingSpecialTokens) {
  const Tokenizer tokenizer = Tokenizer::from_file(kModels / "tiny-bert" / "tokenizer.json");
  const Encoding full = tokenizer.encode("the quick brown fox jumps over the lazy dog");
  ASSERT_GT(full.ids.size(), 6u);
  const Encoding cut = tokenizer.encode("the quick brown fox jumps over the lazy dog", std::nullopt, true, 6);
  ASSERT_EQ(cut.ids.size(), 6u);
  EXPECT_EQ(cut.ids.front(), full.ids.front());
  EXPECT_EQ(cut.ids.back(), full.ids.back());  // [SEP] stays last
  EXPECT_EQ(std::vector<std::int64_t>(cut.ids.begin(), cut.ids.end() - 1),
            std::vector<std::int64_t>(full.ids.begin(), full.ids.begin() + 5));
}

TEST(Tokenizer, PairTruncationCutsTheLongerTextFirst) {
  const Tokenizer tokenizer = Tokenizer::from_file(kModels / "tiny-bert" / "tokenizer.json");
  const std::string query = "what";
  const std::string text = "the quick brown fox jumps over the lazy dog and the quick brown fox again";
  const Encoding q = tokenizer.encode(query, std::nullopt, false);
  const Encoding cut = tokenizer.encode(query, std::string_view(text), true, 12);
  ASSERT_EQ(cut.ids.size(), 12u);
  // [CLS] query [SEP] text... [SEP]: the whole short query survives.
  EXPECT_EQ(std::vector<std::int64_t>(cut.ids.begin() + 1, cut.ids.begin() + 1 + static_cast<long>(q.ids.size())),
            q.ids);
  EXPECT_EQ(cut.type_ids.back(), 1);
}

TEST(Tokenizer, BatchPadsToTheLongestRowWithMask) {
  const Tokenizer tokenizer = Tokenizer::from_file(kModels / "tiny-reranker" / "tokenizer.json");
  const EncodedBatch batch = tokenizer.encode_batch({"short", "a somewhat longer text here"}, {}, 512);
  const Encoding a = tokenizer.encode("short");
  const Encoding b = tokenizer.encode("a somewhat longer text here");
  ASSERT_EQ(batch.rows, 2u);
  ASSERT_EQ(batch.width, std::max(a.ids.size(), b.ids.size()));
  for (std::size_t c = 0; c < batch.width; ++c) {
    const bool in_a = c < a.ids.size();
    EXPECT_EQ(batch.attention_mask[c], in_a ? 1 : 0);
    EXPECT_EQ(batch.input_ids[c], in_a ? a.ids[c] : tokenizer.pad_id());
    EXPECT_EQ(batch.input_ids[batch.width + c], b.ids[c]);
  }
  EXPECT_EQ(tokenizer.pad_id(), 1);  // "<pad>"
  EXPECT_EQ(tokenizer.encode_batch({}, {}, 16).rows, 0u);
  EXPECT_THROW(tokenizer.encode_batch({"a", "b"}, {"only one"}, 16), ValueError);
}

TEST(Tokenizer, InvalidUtf8IsReadAsReplacementCharacters) {
  const Tokenizer tokenizer = Tokenizer::from_file(kModels / "tiny-bpe" / "tokenizer.json");
  EXPECT_EQ(tokenizer.encode("ab\xff").ids, tokenizer.encode("ab\xEF\xBF\xBD").ids);
}

TEST(Tokenizer, RefusesMalformedOrUnsupportedFiles) {
  struct Case {
    std::string json;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {"not json", "not valid JSON"},
      {"[1, 2]", "no tokenizer model"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}})", "unsupported model WordLevel"},
      {R"({"normalizer": {"type": "Magic"}, "model": {"type": "WordPiece", "vocab": {}}})",
       "unsupported normalizer Magic"},
      {R"({"pre_tokenizer": {"type": "Magic"}, "model": {"type": "WordPiece", "vocab": {}}})",
       "unsupported pre-tokenizer Magic"},
      {R"({"model": {"type": "BPE", "vocab": {}, "merges": ["nospace"]}})", "malformed merge"},
      {R"({"model": {"type": "WordPiece"}})", "malformed tokenizer"},
      {R"({"model": {"type": "Unigram", "vocab": [["a"]]}})", "malformed tokenizer"},
      {R"({"model": {"type": "WordPiece", "vocab": {}}, "post_processor": {"type": "TemplateProcessing",
          "single": [{"SpecialToken": {"id": "[CLS]"}}], "pair": [], "special_tokens": {}}})",
       "malformed tokenizer"},
      {R"({"model": {"type": "WordPiece", "vocab": {}}, "added_tokens": [{"id": 1}]})", "malformed tokenizer"},
      {R"({"model": {"type": "WordPiece", "vocab": {}}, "normalizer": {"type": "Replace", "content": "x"}})",
       "malformed tokenizer"},
  };
  for (const auto& c : cases) {
    try {
      Tokenizer::from_json(c.json, "t.json");
      ADD_FAILURE() << c.json;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("t.json"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(Tokenizer::from_file(kModels / "no-such" / "tokenizer.json"), FileNotFoundError);
}

TEST(Tokenizer, WordPieceLongWordBecomesUnknown) {
  const Tokenizer tokenizer = Tokenizer::from_json(
      R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "max_input_chars_per_word": 3,
                    "vocab": {"[UNK]": 0, "a": 1, "##a": 2}}})");
  EXPECT_EQ(tokenizer.encode("aaa").ids, (std::vector<std::int64_t>{1, 2, 2}));
  EXPECT_EQ(tokenizer.encode("aaaa").ids, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(tokenizer.encode("ab").ids, (std::vector<std::int64_t>{0}));
}

}  // namespace
}  // namespace kesto::embedders

// A batch encoded on several threads is the batch encoded on one: the same ids, masks, type
// ids and width, row for row, for single texts and for pairs, whatever the number of threads
// against the number of texts.
namespace kesto::embedders {
namespace {
namespace tokenizer_threads_tests {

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

}  // namespace tokenizer_threads_tests
}  // namespace
}  // namespace kesto::embedders
