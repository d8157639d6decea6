// The code tree scan for a spec id as a whole token, its walk, and how declared paths are held
// inside the code root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stop_token>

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

// Whether `check` holds when run by an unprivileged account, in a child process: the superuser
// reads files whatever their permissions, so the unreadable cases need another user.
bool holds_unprivileged(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CodeScan, LinksPipesAndUnreadableFiles) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir / "repo";
  write_file(outside / "linked/inside.py", "US-1042");
  write_file(outside / "target.py", "US-1042");
  write_file(root / "plain.py", "nothing here");
  write_file(root / "src/real.py", "US-1042");
  fs::create_directory_symlink(outside / "linked", root / "linked_dir");
  // A link whose target leaves the root is neither read nor reported; one that stays inside is
  // reported under its own path.
  fs::create_symlink(outside / "target.py", root / "alias.py");
  fs::create_symlink(root / "src/real.py", root / "inner_alias.py");
  fs::create_symlink("../../" + outside.path().filename().string() + "/target.py", root / "src/relative_out.py");
  fs::create_symlink(root / "gone.py", root / "broken.py");
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);
  write_file(root / "secret.py", "US-1042");
  fs::permissions(root / "secret.py", fs::perms::none);
  const bool root_user = ::geteuid() == 0;

  std::vector<std::string> expected{"inner_alias.py", "src/real.py"};
  if (root_user) expected.push_back("secret.py");
  EXPECT_EQ(sorted(scan_codebase_for_id(root, "US-1042")), sorted(expected));
  EXPECT_FALSE(file_references_id(root / "pipe.py", "US-1042"));
  EXPECT_FALSE(file_references_id(root / "broken.py", "US-1042"));
  EXPECT_FALSE(file_references_id(root, "US-1042"));
  if (root_user) {
    // The tree must be reachable for the other account, so only the file itself is closed.
    for (const fs::path& folder : {dir.path(), root, root / "src"}) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    fs::permissions(root / "src/real.py", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(holds_unprivileged([&] { return !file_references_id(root / "secret.py", "US-1042"); }));
    EXPECT_TRUE(holds_unprivileged([&] {
      return sorted(scan_codebase_for_id(root, "US-1042")) == std::vector<std::string>{"inner_alias.py", "src/real.py"};
    }));
  } else {
    EXPECT_FALSE(file_references_id(root / "secret.py", "US-1042"));
  }
  fs::permissions(root / "secret.py", fs::perms::owner_all);
}

TEST(CodeScan, KestoOwnFoldersAreNeverEntered) {
  TempDir dir;
  const fs::path root = dir / "repo";
  write_file(root / "src/app.py", "# US-1042");
  write_file(root / ".kesto/data/chunks.json", "{\"text\": \"US-1042\"}");
  write_file(root / "staging/specs/US-1042.md", "US-1042");
  ScanLimits limits;
  limits.excluded_dirs = {root / ".kesto", root / "./staging/", dir / "elsewhere"};
  EXPECT_EQ(scan_codebase_for_id(root, "US-1042", limits), std::vector<std::string>{"src/app.py"});
  // Excluding the root itself excludes nothing: the root is what the caller asked to scan.
  limits.excluded_dirs = {root};
  EXPECT_EQ(scan_codebase_for_id(root, "US-1042", limits).size(), 3u);
}

TEST(CodeScan, LargeFilesAreStreamedUpToTheCap) {
  TempDir dir;
  const fs::path root = dir / "repo";
  constexpr std::size_t piece = 1 << 20;
  // Ids placed across the edges of the pieces the file is read in, a multi-byte character cut by
  // an edge, and a near miss whose deciding character lies in the next piece.
  std::string across(piece - 3, 'x');
  across += " US-1042 ";
  std::string cut_char(piece - 1, ' ');
  cut_char += "é US-2001 ";
  std::string near_miss(piece - 7, ' ');
  near_miss += "US-3001";               // ends the first piece ...
  near_miss += "7 and nothing else\n";  // ... and the next one makes it US-30017
  std::string late(3 * piece + 17, ' ');
  late += "US-4001";
  write_file(root / "across.py", across);
  write_file(root / "cut_char.py", cut_char);
  write_file(root / "near_miss.py", near_miss);
  write_file(root / "late.py", late);

  EXPECT_EQ(scan_codebase_for_id(root, "US-1042"), std::vector<std::string>{"across.py"});
  EXPECT_EQ(scan_codebase_for_id(root, "US-2001"), std::vector<std::string>{"cut_char.py"});
  EXPECT_TRUE(scan_codebase_for_id(root, "US-3001").empty());
  EXPECT_EQ(scan_codebase_for_id(root, "US-30017"), std::vector<std::string>{"near_miss.py"});
  EXPECT_EQ(scan_codebase_for_id(root, "US-4001"), std::vector<std::string>{"late.py"});
  EXPECT_TRUE(file_references_id(root / "late.py", "US-4001"));

  // Over the cap a file is not read at all.
  ScanLimits small;
  small.max_file_bytes = piece;
  EXPECT_TRUE(scan_codebase_for_id(root, "US-4001", small).empty());
  EXPECT_FALSE(file_references_id(root / "late.py", "US-4001", small));
  EXPECT_EQ(scan_codebase_for_ids(root, {"US-1042", "US-4001"}, small)["US-1042"].size(), 0u);
}

TEST(CodeScan, AStoppedScanThrows) {
  TempDir dir;
  write_file(dir / "repo/a.py", "US-1042");
  std::stop_source source;
  ScanLimits limits;
  limits.stop = source.get_token();
  EXPECT_EQ(scan_codebase_for_id(dir / "repo", "US-1042", limits).size(), 1u);
  source.request_stop();
  EXPECT_THROW(scan_codebase_for_id(dir / "repo", "US-1042", limits), CancelledScan);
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
