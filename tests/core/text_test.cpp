#include <gtest/gtest.h>

#include "kesto/core/errors.hpp"
#include "kesto/core/text.hpp"

namespace kesto::text {
namespace {

TEST(Text, StripUsesUnicodeWhiteSpace) {
  EXPECT_EQ(strip("  \t a b \n"), "a b");
  EXPECT_EQ(strip("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(strip("\x1c"
                  "x"
                  "\x1f"),
            "x");  // information separators count as white space
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(lstrip("  x "), "x ");
  EXPECT_EQ(rstrip("  x "), "  x");
  EXPECT_TRUE(is_blank(" \t\xc2\xa0"));
  EXPECT_FALSE(is_blank(" x"));
}

TEST(Text, SplitlinesKnowsEveryBreak) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitlines(""), V{});
  EXPECT_EQ(splitlines("a\n"), V{"a"});
  EXPECT_EQ(splitlines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(splitlines("a\r\nb\rc\vd\fe\x1c"
                       "f\x1d"
                       "g\x1e"
                       "h"),
            (V{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(splitlines("a\xc2\x85"
                       "b\xe2\x80\xa8"
                       "c\xe2\x80\xa9"
                       "d"),
            (V{"a", "b", "c", "d"}));
  EXPECT_EQ(splitlines("a\x1f"
                       "b"),
            V{"a\x1f"
              "b"});  // unit separator is no line break
  EXPECT_TRUE(has_line_break("x\xe2\x80\xa8"));
  EXPECT_FALSE(has_line_break("x\ty"));
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(lower("In_Progress \xc3\x84"), "in_progress \xc3\xa4");
  EXPECT_EQ(upper("abc \xc3\xa4"), "ABC \xc3\x84");
  EXPECT_EQ(ascii_upper("kesto_top_k\xc3\xa4"), "KESTO_TOP_K\xc3\xa4");
}

TEST(Text, LengthCountsCodePoints) {
  EXPECT_EQ(length("abc"), 3u);
  EXPECT_EQ(length("\xe6\x97\xa5\xf0\x9f\x98\x80"), 2u);
}

TEST(Text, NewlinesAndValidity) {
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_THROW(require_utf8("\xff", "file"), UnicodeDecodeError);
  EXPECT_EQ(encode(decode("x\xe6\x97\xa5")), "x\xe6\x97\xa5");
}

}  // namespace
}  // namespace kesto::text
