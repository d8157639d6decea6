#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kesto/core/env_file.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/regex.hpp"
#include "support/test_support.hpp"

namespace kesto::env_file {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;
using Lines = std::vector<std::string>;

// Replaces the time stamp of every audit comment so whole files can be compared.
std::string without_stamps(const std::string& text) {
  static const Regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  return stamp.replace(text, [](const Regex::Match&) { return std::string("TS"); });
}

TEST(AuditComment, Layout) {
  EXPECT_TRUE(Regex("# changed via MCP at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\(was: old\\)")
                  .full_match(audit_comment(std::string("old"))));
  EXPECT_EQ(without_stamps(audit_comment(std::nullopt)), "# changed via MCP at TS (was: <unset>)");
  EXPECT_EQ(without_stamps(audit_comment(std::string())), "# changed via MCP at TS (was: )");
}

struct CommitCase {
  const char* name;
  std::optional<std::string> before;  // no value: the file does not exist
  const char* key;
  const char* value;
  std::string after;
  std::optional<std::string> old_value;
};

void PrintTo(const CommitCase& c, std::ostream* os) {
  *os << c.name;
}

class CommitChangeTest : public ::testing::TestWithParam<CommitCase> {};

TEST_P(CommitChangeTest, RewritesOnlyTheKeysLine) {
  const auto& c = GetParam();
  TempDir dir;
  stdfs::path file = dir / "sub/.env";
  if (c.before) write_file(file, *c.before);
  auto old = commit_change(file, c.key, c.value);
  EXPECT_EQ(old, c.old_value) << c.name;
  EXPECT_EQ(without_stamps(read_file(file)), c.after) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommitChangeTest,
    ::testing::Values(CommitCase{"missing file", std::nullopt, "KESTO_PROJECT", "demo",
                                 "# changed via MCP at TS (was: <unset>)\nKESTO_PROJECT=demo\n", std::nullopt},
                      CommitCase{"append after other key", std::string("A=1\n"), "B", "2",
                                 "A=1\n\n# changed via MCP at TS (was: <unset>)\nB=2\n", std::nullopt},
                      CommitCase{"no second blank line", std::string("A=1\n  \n"), "B", "2",
                                 "A=1\n  \n# changed via MCP at TS (was: <unset>)\nB=2\n", std::nullopt},
                      CommitCase{"first line only", std::string("B=old\nB=older\n"), "B", "new",
                                 "# changed via MCP at TS (was: old)\nB=new\nB=older\n", std::string("old")},
                      CommitCase{"value with equals", std::string("B=x=y\n"), "B", "z",
                                 "# changed via MCP at TS (was: x=y)\nB=z\n", std::string("x=y")},
                      CommitCase{"empty old value", std::string("B=\n"), "B", "z",
                                 "# changed via MCP at TS (was: )\nB=z\n", std::string("")},
                      CommitCase{"indented line is not the key's", std::string("  B=old\n"), "B", "new",
                                 "  B=old\n\n# changed via MCP at TS (was: <unset>)\nB=new\n", std::nullopt},
                      CommitCase{"export line is not the key's", std::string("export B=old\n"), "B", "new",
                                 "export B=old\n\n# changed via MCP at TS (was: <unset>)\nB=new\n", std::nullopt},
                      // The settings loader reads names without regard to case, so the editor must change
                      // that line too, or the edit would be shadowed.
                      CommitCase{"lower-case line of the key", std::string("kesto_top_k=3\n"), "KESTO_TOP_K", "5",
                                 "# changed via MCP at TS (was: 3)\nKESTO_TOP_K=5\n", std::string("3")},
                      CommitCase{"CRLF and no final break", std::string("A=1\r\nB=2"), "B", "3",
                                 "A=1\n# changed via MCP at TS (was: 2)\nB=3\n", std::string("2")},
                      CommitCase{"comments and blank lines stay", std::string("# top\n\nA=1\n# note\nB=2\nC=3\n"), "B",
                                 "9", "# top\n\nA=1\n# note\n# changed via MCP at TS (was: 2)\nB=9\nC=3\n",
                                 std::string("2")}));

TEST(CommitChange, CommentsPileUpNewestNearest) {
  TempDir dir;
  stdfs::path file = dir / ".env";
  commit_change(file, "K", "1");
  commit_change(file, "K", "2");
  commit_change(file, "K", "3");
  EXPECT_EQ(without_stamps(read_file(file)),
            "# changed via MCP at TS (was: <unset>)\n# changed via MCP at TS (was: 1)\n"
            "# changed via MCP at TS (was: 2)\nK=3\n");
}

TEST(CommitChange, RefusesLinesThatWouldPlantOtherKeys) {
  TempDir dir;
  stdfs::path file = dir / ".env";
  write_file(file, "A=1\n");
  for (const char* value : {"x\nKESTO_AUTH_MODE=none", "x\rY=1", "x\xe2\x80\xa8Y=1", "x\x0bY", "x\x1c"}) {
    EXPECT_THROW(commit_change(file, "KESTO_FAMILY_GPT", value), ValueError) << value;
  }
  EXPECT_THROW(commit_change(file, "KESTO_FAMILY_GPT", std::string("x\0y", 3)), ValueError);
  for (const char* key : {"", "lower", "A B", "A=B", "1ABC", "A\nB"}) {
    EXPECT_THROW(commit_change(file, key, "v"), ValueError) << key;
  }
  EXPECT_EQ(read_file(file), "A=1\n");
}

TEST(CommitChange, KeepsPermissionsAndCreatesPrivateFiles) {
  TempDir dir;
  stdfs::path existing = dir / "a.env";
  write_file(existing, "A=1\n");
  ::chmod(existing.c_str(), 0640);
  commit_change(existing, "A", "2");
  struct stat st {};
  ::stat(existing.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  stdfs::path fresh = dir / "b.env";
  commit_change(fresh, "A", "2");
  ::stat(fresh.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FindValue, ReadsTrimmedCapitalKeysOnly) {
  Lines lines{"# KESTO_X=comment", "export KESTO_X=exp", "kesto_x=lower", "  KESTO_X=indented  ", "KESTO_X=second"};
  EXPECT_EQ(find_value(lines, "KESTO_X"), "indented");
  EXPECT_EQ(find_value(lines, "kesto_x"), std::nullopt);
  EXPECT_EQ(find_value({"A=x=y", "B= q #c"}, "B"), " q #c");
  EXPECT_EQ(find_value({"A=1"}, "B"), std::nullopt);
}

TEST(ListOperations, NeverChangeTheirInput) {
  Lines lines{"A=1"};
  auto [updated, old] = update_or_append(lines, "A", "2");
  EXPECT_EQ(lines, Lines{"A=1"});
  EXPECT_EQ(updated, Lines{"A=2"});
  EXPECT_EQ(old, "1");
  auto with_comment = add_audit_comment(Lines{"X=1"}, "A", std::nullopt);
  ASSERT_EQ(with_comment.size(), 2u);
  EXPECT_EQ(with_comment[0], "X=1");
  EXPECT_EQ(without_stamps(with_comment[1]), "# changed via MCP at TS (was: <unset>)");
}

TEST(AtomicWrite, LineJoining) {
  TempDir dir;
  atomic_write(dir / "e", {});
  EXPECT_EQ(read_file(dir / "e"), "\n");
  atomic_write(dir / "e", {"A=1", ""});
  EXPECT_EQ(read_file(dir / "e"), "A=1\n");
  atomic_write(dir / "e", {"A=1", "B=2"});
  EXPECT_EQ(read_file(dir / "e"), "A=1\nB=2\n");
}

TEST(AtomicWrite, LinkTargetStaysUnchanged) {
  TempDir dir;
  write_file(dir / "real.env", "A=1\n");
  stdfs::create_symlink(dir / "real.env", dir / ".env");
  commit_change(dir / ".env", "A", "2");
  EXPECT_FALSE(stdfs::is_symlink(dir / ".env"));
  EXPECT_EQ(read_file(dir / "real.env"), "A=1\n");
}

TEST(ReadEnv, MissingOrDirectoryReadsEmpty) {
  TempDir dir;
  EXPECT_TRUE(read_env(dir / "none").empty());
  EXPECT_TRUE(read_env(dir.path()).empty());
  write_file(dir / "bad", "A=\xff\n");
  EXPECT_THROW(read_env(dir / "bad"), UnicodeDecodeError);
}

TEST(KeyLine, OneRuleForWhichLineCounts) {
  EXPECT_TRUE(is_line_of_key("KESTO_TOP_K=3", "KESTO_TOP_K"));
  EXPECT_TRUE(is_line_of_key("kesto_top_k=3", "KESTO_TOP_K"));
  EXPECT_FALSE(is_line_of_key(" KESTO_TOP_K=3", "KESTO_TOP_K"));
  EXPECT_FALSE(is_line_of_key("KESTO_TOP_K =3", "KESTO_TOP_K"));
  EXPECT_FALSE(is_line_of_key("KESTO_TOP_KX=3", "KESTO_TOP_K"));
  EXPECT_EQ(parse_key_line("a_b=c=d"), std::make_pair(std::string("a_b"), std::string("c=d")));
  EXPECT_FALSE(parse_key_line("# A=1").has_value());
  EXPECT_FALSE(parse_key_line("1A=1").has_value());
}

}  // namespace
}  // namespace kesto::env_file
