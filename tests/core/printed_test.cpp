#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kesto/core/printed.hpp"

namespace kesto {
namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.expected;
}

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, PrintsLikeTheMessagesExpect) {
  EXPECT_EQ(quote(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    ::testing::Values(QuoteCase{"My-Project", "'My-Project'"}, QuoteCase{"", "''"},
                      QuoteCase{"it's", "\"it's\""},              // single quote only: double quotes
                      QuoteCase{"it's \"x\"", "'it\\'s \"x\"'"},  // both: single quotes, escaped
                      QuoteCase{"a\\b", "'a\\\\b'"}, QuoteCase{"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
                      QuoteCase{std::string("nul\0x", 5), "'nul\\x00x'"}, QuoteCase{"\x7f", "'\\x7f'"},
                      QuoteCase{"\xc2\x85", "'\\x85'"},        // NEL is a control character
                      QuoteCase{"\xe2\x80\xa8", "'\\u2028'"},  // line separator
                      QuoteCase{"caf\xc3\xa9 \xe6\x97\xa5", "'caf\xc3\xa9 \xe6\x97\xa5'"},  // printable stays
                      QuoteCase{"\xc2\xa0", "'\\xa0'"},                // no-break space is not printable
                      QuoteCase{"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // format character above the BMP
                      QuoteCase{"a\xff"
                                "b",
                                "'a\\udcffb'"}));  // a byte that is not UTF-8 stays visible

struct FloatCase {
  double value;
  std::string expected;
};

void PrintTo(const FloatCase& c, std::ostream* os) {
  *os << c.expected;
}

class FloatReprTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatReprTest, ShortestRoundTripForm) {
  EXPECT_EQ(float_repr(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FloatReprTest,
    ::testing::Values(FloatCase{1.0, "1.0"}, FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{0.1, "0.1"},
                      FloatCase{1.5, "1.5"}, FloatCase{-2.25, "-2.25"}, FloatCase{100.0, "100.0"},
                      FloatCase{0.0001, "0.0001"}, FloatCase{0.00001, "1e-05"}, FloatCase{1.5e-7, "1.5e-07"},
                      FloatCase{1e16, "1e+16"}, FloatCase{1234567890123456.0, "1234567890123456.0"},
                      FloatCase{123456789012345678.0, "1.2345678901234568e+17"},
                      FloatCase{0.30000000000000004, "0.30000000000000004"}, FloatCase{1e300, "1e+300"}));

TEST(FloatRepr, SpecialValues) {
  EXPECT_EQ(float_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(float_repr(std::nan("")), "nan");
}

TEST(Repr, ValuesOfEveryKind) {
  EXPECT_EQ(repr(Value()), "None");
  EXPECT_EQ(repr(Value(true)), "True");
  EXPECT_EQ(repr(Value(false)), "False");
  EXPECT_EQ(repr(Value(3)), "3");
  EXPECT_EQ(repr(Value(-3)), "-3");
  EXPECT_EQ(repr(Value(1.0)), "1.0");
  EXPECT_EQ(repr(Value("x")), "'x'");
  EXPECT_EQ(repr(Value::parse(R"(["a", 1, null, [true]])")), "['a', 1, None, [True]]");
  EXPECT_EQ(repr(Value::parse(R"({"k": "v", "n": 2.5})")), "{'k': 'v', 'n': 2.5}");
  EXPECT_EQ(repr_list({"source.spm", "tokenizer.model"}), "['source.spm', 'tokenizer.model']");
}

TEST(Str, TextUnchangedOthersAsRepr) {
  EXPECT_EQ(str(Value("it's")), "it's");
  EXPECT_EQ(str(Value()), "None");
  EXPECT_EQ(str(Value(true)), "True");
  EXPECT_EQ(str(Value(1.0)), "1.0");
  EXPECT_EQ(str(Value(3)), "3");
}

}  // namespace
}  // namespace kesto
