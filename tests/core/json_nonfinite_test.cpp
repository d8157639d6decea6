#include <gtest/gtest.h>

#include <cmath>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"

namespace kesto {
namespace {

TEST(JsonParseNonFinite, ReadsBackWhatDumpWrites) {
  Value v = {{"nan", NAN}, {"inf", INFINITY}, {"neg", -INFINITY}, {"list", {1.5, NAN}}, {"text", "NaN Infinity"}};
  Value back = json::parse(json::dump(v), json::ParseOptions{true});
  EXPECT_TRUE(std::isnan(back["nan"].get<double>()));
  EXPECT_EQ(back["inf"].get<double>(), INFINITY);
  EXPECT_EQ(back["neg"].get<double>(), -INFINITY);
  EXPECT_TRUE(std::isnan(back["list"][1].get<double>()));
  EXPECT_EQ(back["text"], "NaN Infinity");
}

TEST(JsonParseNonFinite, IsOffByDefaultAndRefusesLookalikes) {
  EXPECT_THROW(json::parse("[NaN]"), ValueError);
  EXPECT_THROW(json::parse("[NaN]", json::ParseOptions{}), ValueError);
  EXPECT_THROW(json::parse("[NaNa]", json::ParseOptions{true}), ValueError);
  EXPECT_THROW(json::parse("[nan]", json::ParseOptions{true}), ValueError);
  EXPECT_EQ(json::parse(R"(["\"NaN"])", json::ParseOptions{true})[0], "\"NaN");
}

TEST(JsonParseNonFinite, AStringEqualToTheInternalStandInIsNeverTakenForANumber) {
  const std::string tricky = R"({"s": "\u0000kesto-NaN\u0000"})";
  EXPECT_TRUE(json::parse(tricky, json::ParseOptions{true})["s"].is_string());
  EXPECT_THROW(json::parse(R"({"s": "\u0000kesto-NaN\u0000", "n": NaN})", json::ParseOptions{true}), ValueError);
}

}  // namespace
}  // namespace kesto
