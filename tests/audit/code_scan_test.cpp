// The code tree scan for a spec id as a whole token, its walk, and how declared paths are held
// inside the code root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "kesto/audit/code_scan.hpp"
#include "support/test_support.hpp"

namespace kesto::audit {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CodeScan, TokenBoundaries) {
  struct Case {
    std::string id;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"ABC-1", "see ABC-1.", true},
      {"ABC-1", "(ABC-1)", true},
      {"ABC-1", "ABC-1 opens the text", true},
      {"ABC-1", "the text ends with ABC-1", true},
      {"ABC-1", "ABC-12", false},
      {"ABC-1", "XABC-1", false},
      {"ABC-1", "ABC-1_draft", false},
      {"ABC-1", "abc-1", false},
      {"ABC-1", "éABC-1", false},  // a letter of another script is a word character
      {"ABC-1", "ABC-1٣", false},  // so is an Arabic-Indic digit
      {"ABC-1", "«ABC-1»", true},
      {"ABC.1", "ABCx1", false},
      {"ABC.1", "see ABC.1 here", true},
      {"ABC-", "ABC-x", true},
      {"ABC-", "ABC- x", false},
      {"US-1042", "// Implements US-1042 (réservation des casiers)", true},
      {"C++", "uses C++ here", false},  // ends in a non-word character followed by a blank
      {"a\\E(", "x a\\E(b", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "f.py", c.text);
    EXPECT_EQ(file_references_id(dir / "f.py", c.id), c.found) << c.id << " in " << c.text;
  }
}

TEST(CodeScan, InvalidBytesAreDroppedBeforeTheSearch) {
  TempDir dir;
  write_file(dir / "a.py", std::string("ref AB\xff") + "C-1 end");
  write_file(dir / "b.py", std::string("\xc3(ABC-1)\xe2\x82"));
  EXPECT_TRUE(file_references_id(dir / "a.py", "ABC-1"));
  EXPECT_EQ(sorted(scan_codebase_for_id(dir.path(), "ABC-1")), (std::vector<std::string>{"a.py", "b.py"}));
}

TEST(CodeScan, ExtensionRule) {
  EXPECT_EQ(file_extension("app.test.ts"), ".ts");
  EXPECT_EQ(file_extension("README.MD"), ".MD");
  EXPECT_EQ(file_extension(".md"), "");
  EXPECT_EQ(file_extension(".env"), "");
  EXPECT_EQ(file_extension("Makefile"), "");
  EXPECT_EQ(file_extension("notes."), "");

  TempDir dir;
  for (const char* name : {"README.MD", "app.test.ts", "Makefile", ".md", "notes.", "lockers.cob", "schema.SQL"}) {
    write_file(dir / name, "US-1042");
  }
  EXPECT_EQ(sorted(scan_codebase_for_id(dir.path(), "US-1042")),
            (std::vector<std::string>{"README.MD", "app.test.ts", "schema.SQL"}));
}

TEST(CodeScan, WalkPrunesToolFoldersBelowTheRootOnly) {
  TempDir dir;
  const fs::path root = dir / "build";  // the root is walked whatever its name
  write_file(root / "top.py", "US-1042");
  write_file(root / "build/out.py", "US-1042");
  write_file(root / "src/node_modules/dep.js", "US-1042");
  write_file(root / "src/app/.git/hook.py", "US-1042");
  write_file(root / "Build/kept.py", "US-1042");
  write_file(root / ".github/workflows/ci.yml", "US-1042");
  write_file(root / "src/app/orders.py", "US-1042");
  write_file(root / "dist/bundle.js", "US-1042");
  EXPECT_EQ(sorted(scan_codebase_for_id(root, "US-1042")),
            (std::vector<std::string>{".github/workflows/ci.yml", "Build/kept.py", "src/app/orders.py", "top.py"}));
  // The one-file check reads a file in a pruned folder all the same.
  EXPECT_TRUE(file_references_id(root / "dist/bundle.js", "US-1042"));

  // A folder's files come before its sub-folders.
  auto files = walk_files(root);
  auto pos = [&](const fs::path& p) { return std::find(files.begin(), files.end(), p) - files.begin(); };
  EXPECT_LT(pos(root / "top.py"), pos(root / "src/app/orders.py"));
}

TEST(CodeScan, RootsThatAreNoFolderGiveNothing) {
  TempDir dir;
  EXPECT_TRUE(scan_codebase_for_id(dir / "missing", "US-1042").empty());
  write_file(dir / "file.py", "US-1042");
  EXPECT_TRUE(scan_codebase_for_id(dir / "file.py", "US-1042").empty());
}

TEST(CodeScan, LinksPipesAndUnreadableFiles) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir / "repo";
  write_file(outside / "linked/inside.py", "US-1042");
  write_file(outside / "target.py", "US-1042");
  write_file(root / "plain.py", "nothing here");
  fs::create_directory_symlink(outside / "linked", root / "linked_dir");
  fs::create_symlink(outside / "target.py", root / "alias.py");
  fs::create_symlink(root / "gone.py", root / "broken.py");
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);
  write_file(root / "secret.py", "US-1042");
  fs::permissions(root / "secret.py", fs::perms::none);
  const bool root_user = ::geteuid() == 0;

  std::vector<std::string> expected{"alias.py"};
  if (root_user) expected.push_back("secret.py");
  EXPECT_EQ(sorted(scan_codebase_for_id(root, "US-1042")), expected);
  EXPECT_FALSE(file_references_id(root / "pipe.py", "US-1042"));
  EXPECT_FALSE(file_references_id(root / "broken.py", "US-1042"));
  EXPECT_FALSE(file_references_id(root, "US-1042"));
  if (!root_user) {
    EXPECT_FALSE(file_references_id(root / "secret.py", "US-1042"));
  }
  fs::permissions(root / "secret.py", fs::perms::owner_all);
}

TEST(CodeScan, DeclaredPathsStayInsideTheRoot) {
  TempDir dir;
  TempDir outside;
  const fs::path root = fs::canonical(dir.path()) / "repo";
  write_file(root / "src/app/orders.py", "x");
  write_file(outside / "credentials.py", "x");
  fs::create_symlink(outside / "credentials.py", root / "src/creds.py");
  fs::create_directory_symlink(outside.path(), root / "src/out");

  EXPECT_EQ(resolve_under_root(root, "src/app/orders.py"), root / "src/app/orders.py");
  EXPECT_EQ(resolve_under_root(root, "./src/app/../app/orders.py"), root / "src/app/orders.py");
  EXPECT_EQ(resolve_under_root(root, "src/not-yet.py"), root / "src/not-yet.py");
  for (const std::string& entry :
       {std::string("/etc/passwd"), (outside / "credentials.py").string(), std::string("../outside.py"),
        std::string("src/../../repo-other/x.py"), std::string("src/creds.py"), std::string("src/out/credentials.py")}) {
    EXPECT_EQ(resolve_under_root(root, entry), std::nullopt) << entry;
  }
  // A sibling whose name begins like the root's is outside it.
  EXPECT_EQ(resolve_under_root(root, "../repo2/x.py"), std::nullopt);
}

}  // namespace
}  // namespace kesto::audit
