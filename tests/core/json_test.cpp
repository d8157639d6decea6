#include <gtest/gtest.h>
#include <sys/stat.h>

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
