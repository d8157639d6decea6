#include "kesto/chunking/sentence_splitter.hpp"

#include <gtest/gtest.h>

#include "kesto/chunking/chunking.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/text.hpp"

namespace kesto::chunking {
namespace {

std::string joined(const std::vector<std::string>& pieces, const std::string& separator) {
  return text::join(pieces, separator);
}

TEST(SentenceSplitter, PacksWholeSentencesWithOverlap) {
  const std::string a = "The nightly export runs at two.";
  const std::string b = "Finance reconciles the totals by nine!";
  const std::string c = "Does BUG-2291 still garble umlauts?";
  const std::string d = "ADR-007 says every export is UTF-8.";
  const std::string text = a + " " + b + " " + c + "\n" + d;
  const auto two = [&](const std::string& x, const std::string& y, const char* sep = " ") {
    return static_cast<long long>(count_tokens(x + sep + y));
  };
  const long long pair_size = std::max({two(a, b), two(b, c), two(c, d, "\n")});
  const long long one_sentence =
      static_cast<long long>(std::max({count_tokens(a), count_tokens(b), count_tokens(c), count_tokens(d)}));
  struct Case {
    std::string name;
    long long size, overlap;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"all in one piece", 512, 64, {text}},
      {"pairs without overlap", pair_size, 0, {a + " " + b, c + "\n" + d}},
      {"pairs sharing one sentence", pair_size, one_sentence, {a + " " + b, b + " " + c, c + "\n" + d}},
      {"pieces of one sentence each", one_sentence, one_sentence, {a, b, c, d}},
  };
  for (const auto& k : cases) {
    SentenceSplitter splitter(k.size, k.overlap);
    EXPECT_EQ(splitter.split_text(text), k.expected) << k.name;
  }
}

TEST(SentenceSplitter, EveryPieceFitsAndNothingIsLost) {
  std::string run_on;  // one sentence of many words, no stop anywhere
  for (int i = 0; i < 80; ++i) run_on += "Zahlungswiederholung" + std::to_string(i) + " ";
  std::string cjk;  // full-width stops end sentences without white space
  for (int i = 0; i < 30; ++i) cjk += "今日は請求書のエクスポートが実行されました。";
  std::string one_word(3000, 'x');  // a single word longer than any piece
  std::string accented_word;
  for (int i = 0; i < 400; ++i) accented_word += "äöü€";
  struct Case {
    std::string name;
    std::string text;
    long long size, overlap;
    std::string separator;  // what joins the pieces back into the text (without overlap)
  };
  const std::vector<Case> cases{
      {"a run-on sentence is cut at words", run_on, 20, 0, " "},
      {"full-width stops", cjk, 30, 0, ""},
      {"one long word is cut at tokens", one_word, 16, 0, ""},
      {"cuts never split a character", accented_word, 7, 0, ""},
      {"overlap inside a long sentence", run_on, 30, 12, ""},
  };
  for (const auto& c : cases) {
    SentenceSplitter splitter(c.size, c.overlap);
    const auto pieces = splitter.split_text(c.text);
    ASSERT_GT(pieces.size(), 1u) << c.name;
    for (const auto& piece : pieces) {
      EXPECT_LE(count_tokens(piece), static_cast<std::size_t>(c.size)) << c.name << ": " << piece;
      EXPECT_TRUE(text::is_valid_utf8(piece)) << c.name;
      EXPECT_EQ(piece, text::strip(piece)) << c.name;
    }
    if (c.overlap == 0) {
      EXPECT_EQ(joined(pieces, c.separator), text::strip(c.text)) << c.name;
    } else {
      // Consecutive pieces share words, and the last piece ends the text.
      EXPECT_EQ(c.text.substr(c.text.size() - 1 - pieces.back().size(), pieces.back().size()), pieces.back());
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string first_word = pieces[i].substr(0, pieces[i].find(' '));
        EXPECT_NE(pieces[i - 1].find(first_word), std::string::npos) << c.name << " piece " << i;
      }
    }
  }
}

TEST(SentenceSplitter, EdgesOfTheText) {
  SentenceSplitter splitter(64, 8);
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"", {}},
      {" \n\t \n", {}},
      {"  Only one sentence, no stop  ", {"Only one sentence, no stop"}},
      {"Pi is 3.14 and e is 2.71.", {"Pi is 3.14 and e is 2.71."}},  // a stop inside a number ends nothing
      {"\"Quoted.\" Then more.", {"\"Quoted.\" Then more."}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitter.split_text(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SentenceSplitter, RefusesSizesItCannotUse) {
  for (auto [size, overlap] : std::vector<std::pair<long long, long long>>{{0, 0}, {-5, 0}, {10, -1}, {10, 11}}) {
    EXPECT_THROW(SentenceSplitter(size, overlap), ValueError) << size << "/" << overlap;
  }
  EXPECT_NO_THROW(SentenceSplitter(10, 10));
}

}  // namespace
}  // namespace kesto::chunking
