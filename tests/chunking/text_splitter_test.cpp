#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto/chunking/chunking.hpp"
#include "kesto/chunking/text_splitter.hpp"
#include "kesto/core/errors.hpp"

using kesto::chunking::RecursiveTextSplitter;
using Pieces = std::vector<std::string>;

namespace {

// Lengths in bytes keep the expected pieces easy to work out by hand.
std::size_t byte_length(std::string_view text) {
  return text.size();
}

RecursiveTextSplitter prose_by_bytes(long long size, long long overlap) {
  return RecursiveTextSplitter(byte_length, size, overlap, kesto::chunking::prose_separators());
}

}  // namespace

TEST(RecursiveTextSplitter, CutsProseAtTheFirstSeparatorPresentAndThenFiner) {
  struct Case {
    const char* name;
    std::string text;
    long long size;
    long long overlap;
    Pieces expected;
  };
  const std::vector<Case> cases = {
      {"level-two headings first",
       "intro\n## A\naaaa aaaa\n## B\nbbbb bbbb",
       16,
       0,
       {"intro", "## A\naaaa aaaa", "## B\nbbbb bbbb"}},
      {"a heading on the first line is no cut point", "## A\nxx\n## B\nyy", 8, 0, {"## A\nxx", "## B\nyy"}},
      {"level-three headings when there is no level two",
       "x\n### A\naaa\n### B\nbbb",
       10,
       0,
       {"x", "### A\naaa", "### B\nbbb"}},
      {"level-one heading is an ordinary line", "aaaa\n# H\nbbbb\ncccc", 10, 0, {"aaaa\n# H", "bbbb\ncccc"}},
      {"level-five heading is an ordinary line", "aaaa\n##### H\nbbbb", 12, 0, {"aaaa\n##### H", "bbbb"}},
      {"paragraphs", "p1 aaa\n\np2 bbb\n\np3 ccc", 8, 0, {"p1 aaa", "p2 bbb", "p3 ccc"}},
      {"a long section is cut at paragraphs inside it",
       "## A\n\naaaa aaaa\n\nbbbb bbbb\n## B\ncc",
       14,
       0,
       {"## A", "aaaa aaaa", "bbbb bbbb", "## B\ncc"}},
      {"sentence ends keep the separator in front",
       "One two. Three four. Five six.",
       12,
       0,
       {"One two", ". Three four", ". Five six."}},
      {"words with overlap", "w1 w2 w3 w4 w5 w6", 8, 3, {"w1 w2 w3", "w3 w4", "w4 w5", "w5 w6"}},
      {"characters as the last resort, with overlap", "abcdefghijkl", 5, 2, {"abcde", "defgh", "ghijk", "jkl"}},
      {"characters are code points, not bytes", "日本語", 3, 0, {"日", "本", "語"}},
      {"text that fits is one piece, stripped", "  short text \n", 100, 0, {"short text"}},
      {"empty text", "", 10, 0, {}},
      {"white space only", " \n\n \t ", 10, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prose_by_bytes(c.size, c.overlap).split_text(c.text), c.expected);
  }
}

TEST(RecursiveTextSplitter, KeepsAnOversizedPartWhenNoSeparatorIsLeft) {
  RecursiveTextSplitter splitter(byte_length, 4, 0, {" "});
  EXPECT_EQ(splitter.split_text("abcdefghij"), (Pieces{"abcdefghij"}));
  EXPECT_EQ(splitter.split_text("ab cdefgh ij"), (Pieces{"ab", "cdefgh", "ij"}));
}

TEST(RecursiveTextSplitter, RefusesBadSizes) {
  EXPECT_THROW(prose_by_bytes(0, 0), kesto::ValueError);
  EXPECT_THROW(prose_by_bytes(10, -1), kesto::ValueError);
  EXPECT_THROW(prose_by_bytes(10, 11), kesto::ValueError);
  EXPECT_THROW(RecursiveTextSplitter(byte_length, 10, 0, {}), kesto::ValueError);
  EXPECT_NO_THROW(prose_by_bytes(10, 10));
  EXPECT_EQ(prose_by_bytes(3, 3).split_text("abcd"), (Pieces{"abc", "bcd"}));
}

TEST(RecursiveTextSplitter, MeasuresAJoinedPieceAsAWhole) {
  // A length where joining "x" and "y" costs more than the two parts alone, as a merge across
  // a joint can in token counts.
  auto joint_cost = [](std::string_view text) {
    std::size_t length = text.size();
    for (std::size_t at = text.find("xy"); at != std::string_view::npos; at = text.find("xy", at + 1)) length += 3;
    return length;
  };
  RecursiveTextSplitter splitter(joint_cost, 4, 0, {""});
  EXPECT_EQ(splitter.split_text("axyb"), (Pieces{"ax", "yb"}));
  RecursiveTextSplitter with_overlap(joint_cost, 4, 2, {""});
  for (const auto& piece : with_overlap.split_text("abcxydefxyg")) EXPECT_LE(joint_cost(piece), 4u) << piece;
  std::string rejoined;
  for (const auto& piece : splitter.split_text("abcxydefxyg")) rejoined += piece;
  EXPECT_EQ(rejoined, "abcxydefxyg");
}
