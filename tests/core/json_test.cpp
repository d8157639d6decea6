#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(JsonDump, OneLineWithSpacedSeparatorsKeepsOrder) {
  Value v = Value::parse(R"({"b": 1, "a": [1, 2.0, "x"], "c": {}, "d": [], "e": null, "f": false})");
  EXPECT_EQ(json::dump(v), R"({"b": 1, "a": [1, 2.0, "x"], "c": {}, "d": [], "e": null, "f": false})");
}

TEST(JsonDump, StateFileLayoutIndentsAndSortsKeys) {
  Value v =
      Value::parse(R"({"version": 1, "projects": {"b": {"id": "002"}, "a": {"id": "001", "environments": ["dev"]}}})");
  EXPECT_EQ(json::dump(v, json::state_file_style()),
            "{\n"
            "  \"projects\": {\n"
            "    \"a\": {\n"
            "      \"environments\": [\n"
            "        \"dev\"\n"
            "      ],\n"
            "      \"id\": \"001\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"id\": \"002\"\n"
            "    }\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
}

TEST(JsonDump, EscapesAsciiOrKeepsUnicode) {
  Value v = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01\x7f";
  EXPECT_EQ(json::dump(v), R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\u0001\u007f")");
  EXPECT_EQ(json::dump(v, json::message_style()), "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \\\"q\\\" \\\\ \\n\\t\\u0001\x7f\"");
}

TEST(JsonDump, FloatsInShortestFormAndSpecials) {
  Value v = Value::array({0.1, 1.0, 1e-05, 1e16, -2.5, 3});
  EXPECT_EQ(json::dump(v), "[0.1, 1.0, 1e-05, 1e+16, -2.5, 3]");
  EXPECT_EQ(json::dump(Value(std::numeric_limits<double>::infinity())), "Infinity");
}

TEST(JsonDump, CustomCompactSeparators) {
  json::Style compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  EXPECT_EQ(json::dump(Value::parse(R"({"a": [1, 2]})"), compact), R"({"a":[1,2]})");
}

TEST(JsonDump, SortsKeysByCodePoint) {
  Value v = Value::object();
  v["\xc3\xa9"] = 1;  // U+00E9 sorts after "z"
  v["z"] = 2;
  v["B"] = 3;
  EXPECT_EQ(json::dump(v, json::Style{std::nullopt, true, false, {}, {}}), "{\"B\": 3, \"z\": 2, \"\xc3\xa9\": 1}");
}

TEST(JsonParse, MalformedTextIsValueError) {
  EXPECT_THROW(json::parse("{\"a\": "), ValueError);
}

TEST(JsonParse, KeepsKeyOrder) {
  EXPECT_EQ(json::dump(json::parse(R"({"z": 1, "a": 2})")), R"({"z": 1, "a": 2})");
}

TEST(JsonDump, StrictStyleWritesStandardJsonOnly) {
  Value v = {{"nan", std::nan("")}, {"inf", -INFINITY}, {"bad\xff", std::string("a\xc3")}, {"ok", "\xc3\xa9"}};
  json::Style strict;
  strict.ensure_ascii = false;
  strict.strict = true;
  EXPECT_EQ(json::dump(v, strict),
            "{\"nan\": null, \"inf\": null, \"bad\xef\xbf\xbd\": \"a\xef\xbf\xbd\", \"ok\": \"\xc3\xa9\"}");
  EXPECT_EQ(json::dump(Value(std::nan(""))), "NaN");
}

TEST(JsonParse, DepthLimit) {
  EXPECT_EQ(json::parse("[[1]]", 2), Value::parse("[[1]]"));
  EXPECT_THROW(json::parse("[[[1]]]", 2), ValueError);
  EXPECT_THROW(json::parse(std::string(100000, '[') + std::string(100000, ']'), 64), ValueError);
  EXPECT_THROW(json::parse("{\"a\": ", 8), ValueError);
}

TEST(AtomicWrite, ReplacesWholeAndKeepsPermissions) {
  TempDir dir;
  stdfs::path file = dir / "state.json";
  write_file(file, "old");
  ::chmod(file.c_str(), 0600);
  json::write_state_file(file, Value::parse(R"({"b": 2, "a": 1})"));
  EXPECT_EQ(read_file(file), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(AtomicWrite, CreatesParentsAndUsesModeForNewFiles) {
  TempDir dir;
  stdfs::path file = dir / "a/b/c.txt";
  fs::atomic_write_text(file, "x", 0600);
  EXPECT_EQ(read_file(file), "x");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, ReplacesALinkWithoutTouchingItsTarget) {
  TempDir dir;
  stdfs::path target = dir / "elsewhere.txt";
  write_file(target, "keep me");
  stdfs::path link = dir / "state.json";
  stdfs::create_symlink(target, link);
  // A link planted at an old-style fixed temporary name must not be followed either.
  stdfs::create_symlink(target, dir / "state.json.tmp");
  fs::atomic_write_text(link, "new");
  EXPECT_FALSE(stdfs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(read_file(target), "keep me");
}

TEST(AtomicWrite, FailureRaisesOSErrorAndLeavesNothing) {
  TempDir dir;
  write_file(dir / "f", "old");
  // A parent that is a regular file fails for every user, root included.
  EXPECT_THROW(fs::atomic_write_text(dir / "f" / "g", "x"), OSError);
  EXPECT_EQ(read_file(dir / "f"), "old");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(ReadFile, ErrorKinds) {
  TempDir dir;
  EXPECT_THROW(fs::read_bytes(dir / "missing"), FileNotFoundError);
  EXPECT_THROW(fs::read_bytes(dir.path()), OSError);
  write_file(dir / "bad", "\xff\xfe");
  EXPECT_THROW(fs::read_utf8(dir / "bad"), UnicodeDecodeError);
  write_file(dir / "notjson", "{");
  EXPECT_THROW(json::read_file(dir / "notjson"), ValueError);
}

}  // namespace
}  // namespace kesto

// Reading large maps: members keep the order of the text and a repeated key keeps its first
// place with its last value, whether the map is small or large enough to be read through a
// hash index; nothing else about parsing changes.
namespace kesto::json {
namespace {
namespace large_map_tests {

using kesto::testing::message_of;

TEST(JsonLargeMap, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  struct Case {
    std::string text;
    std::string dumped;
  };
  const std::vector<Case> cases{
      {R"({"b": 1, "a": 2, "b": 3})", R"({"b": 3, "a": 2})"},
      {R"({"x": {"k": 1, "k": {"n": [1, {"k": 2, "k": 3}]}}, "x": {"j": 0}})", R"({"x": {"j": 0}})"},
      {R"([{"a": 1, "a": 2}, {"a": 3}])", R"([{"a": 2}, {"a": 3}])"},
      {R"("plain")", R"("plain")"},
      {"12", "12"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse(c.text), message_style()), c.dumped) << c.text;
}

TEST(JsonLargeMap, AManifestSizedMapReadsBackInFileOrder) {
  // Members in the order of a manifest file, with repeats far apart in a map that is read
  // through the index.
  std::string text = "{\"files\": {";
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    text += (i ? ", " : "") + std::string("\"pkg/mod_") + std::to_string(i) + ".py\": \"" + std::to_string(i) + ":1\"";
  }
  text += ", \"pkg/mod_3.py\": \"changed\", \"pkg/mod_4999.py\": {\"doc_id\": \"US-1042\", \"sig\": \"h:?\"}";
  text += ", \"pkg/päätös.md\": \"x\"}, \"version\": 1}";
  const Value v = parse(text);
  const Value& files = v["files"];
  ASSERT_EQ(files.size(), static_cast<std::size_t>(n + 1));
  int i = 0;
  for (auto it = files.begin(); it != files.end() && i < n; ++it, ++i) {
    EXPECT_EQ(it.key(), "pkg/mod_" + std::to_string(i) + ".py");
  }
  EXPECT_EQ(files["pkg/mod_3.py"], "changed");
  EXPECT_EQ(files["pkg/mod_4999.py"]["doc_id"], "US-1042");
  EXPECT_EQ((--files.end()).key(), "pkg/päätös.md");
  EXPECT_EQ(v["version"], 1);
  EXPECT_TRUE(value_equal(parse(dump(v, state_file_style())), v)) << "the sorted file holds the same map";
}

TEST(JsonLargeMap, ErrorsAndLimitsAreUnchanged) {
  EXPECT_NE(message_of([] { parse(R"({"a": 1,)"); }).find("invalid JSON: "), std::string::npos);
  EXPECT_NE(message_of([] { parse("[1] x"); }).find("invalid JSON: "), std::string::npos);
  EXPECT_THROW(parse("{\"a\": tru}"), ValueError);
  EXPECT_EQ(message_of([] { parse("[[[1]]]", 2); }), "invalid JSON: nested deeper than 2 levels");
  EXPECT_EQ(message_of([] { parse(R"({"a": {"b": {}}})", 2); }), "invalid JSON: nested deeper than 2 levels");
  EXPECT_EQ(dump(parse("[[1]]", 2), message_style()), "[[1]]");
  EXPECT_EQ(dump(parse("[NaN, Infinity]", ParseOptions{true, 0}), message_style()), "[NaN, Infinity]");
}

}  // namespace large_map_tests
}  // namespace
}  // namespace kesto::json

namespace kesto {
namespace {
namespace nonfinite_tests {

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

}  // namespace nonfinite_tests
}  // namespace
}  // namespace kesto

namespace {

// Numbers kept as sent: only at the named key of a message (top level, or an element of a
// top-level list), only when they would not be written back the same, and never forged by a text.
TEST(JsonParseVerbatimNumbers, OnlyTheNamedKeyOfAMessageIsKeptAsSent) {
  kesto::json::ParseOptions options;
  options.verbatim_number_key = "id";
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {R"({"id":18446744073709551616})", R"({"id": 18446744073709551616})"},
      {R"([{"id":1e3},{"id":1000}])", R"([{"id": 1e3}, {"id": 1000}])"},
      {R"({"id":1.5,"k":1e3})", R"({"id": 1.5, "k": 1000.0})"},
      {R"({"p":{"id":1e3}})", R"({"p": {"id": 1000.0}})"},
      {R"([[{"id":1e3}]])", R"([[{"id": 1000.0}]])"},
  };
  for (const Case& c : cases) {
    const kesto::Value value = kesto::json::parse(c.text, options);
    EXPECT_EQ(kesto::json::dump(value), c.written) << c.text;
  }
  EXPECT_TRUE(kesto::json::is_verbatim_number(kesto::json::parse(R"({"id":1e3})", options)["id"]));
  EXPECT_EQ(kesto::json::dump(kesto::json::parse(R"({"id":1e3})")), R"({"id": 1000.0})");
  // No text read from JSON is taken for one.
  for (const char* text : {R"({"id":"\u00ffkesto-number\u00ff1"})", R"({"id":"kesto-number1"})"}) {
    EXPECT_TRUE(kesto::json::parse(text, options)["id"].is_string()) << text;
    EXPECT_EQ(kesto::json::dump(kesto::json::parse(text, options)), kesto::json::dump(kesto::json::parse(text)));
  }
}

}  // namespace
