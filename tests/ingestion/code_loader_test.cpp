#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "kesto/core/errors.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using kesto::testing::write_file;

std::vector<std::string> walked(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : iter_code_files(root)) out.push_back(relative_posix(p, root));
  return out;
}

TEST(CodeLanguage, ByLowerCasedSuffix) {
  struct Case {
    std::string name;
    std::optional<std::string> language;
  };
  std::vector<Case> cases{{"a.py", "python"},         {"Script.PY", "python"},    {"a.b.tsx", "typescript"},
                          {"x.cshtml", "html"},       {"x.cobol", "cobol"},       {"x.svelte", "svelte"},
                          {".py", std::nullopt},      {"Makefile", std::nullopt}, {"x.py.", std::nullopt},
                          {"notes.txt", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(language_for(stdfs::path("dir") / c.name), c.language) << c.name;
}

TEST(CodeWalk, AppliesExclusionsSizeCapAndOrder) {
  TempDir dir;
  stdfs::path root = dir / "build" / "repo";  // a root inside a folder named build loses nothing
  for (const char* name : {"a/b.py",
                           "a-b.py",
                           "ab.py",
                           "Z.py",
                           "a.py",
                           "build.py",
                           "Build/x.py",
                           "build/x.py",
                           "deep/node_modules/m.js",
                           "src/obj/o.cs",
                           ".git/hook.js",
                           ".github/workflows/check.js",
                           "Form1.Designer.cs",
                           "jquery.min.js",
                           "app.d.ts",
                           "App.Test.TS",
                           "app.test.js",
                           "app.spec.tsx",
                           "widget.g.ts",
                           "Script.PY",
                           ".py",
                           "Makefile",
                           "x.py.",
                           "README.md",
                           "node_modules"}) {
    write_file(root / name, "code\n");
  }
  write_file(root / "limit.py", std::string(MAX_FILE_BYTES, 'x'));
  write_file(root / "over.py", std::string(MAX_FILE_BYTES + 1, 'x'));
  EXPECT_EQ(walked(root), (std::vector<std::string>{".github/workflows/check.js", "Build/x.py", "Script.PY", "Z.py",
                                                    "a/b.py", "a-b.py", "a.py", "ab.py", "app.spec.tsx", "app.test.js",
                                                    "build.py", "limit.py", "widget.g.ts"}));
}

TEST(CodeWalk, LinksStayInsideTheTree) {
  TempDir dir;
  stdfs::path root = dir / "repo";
  write_file(root / "real.py", "x = 1\n");
  write_file(root / "pkg/mod.py", "y = 2\n");
  write_file(dir / "id_rsa", "PRIVATE KEY\n");
  write_file(dir / "big.py", std::string(MAX_FILE_BYTES + 1, 'x'));
  stdfs::create_symlink(root / "real.py", root / "alias.py");
  stdfs::create_symlink(dir / "id_rsa", root / "x.py");
  stdfs::create_symlink(root / "pkg", root / "linked_pkg");
  stdfs::create_symlink(root / "nothing.py", root / "dangling.py");
  stdfs::create_symlink(root / "loop.py", root / "loop.py");
  // A link to a file of the tree that is not read under its own name (no code extension, or in an
  // excluded folder) stands for it; a link to a file that is read would store it twice.
  write_file(root / "bin/tool", "print('tool')\n");
  write_file(root / "build/gen.py", "z = 3\n");
  stdfs::create_symlink(root / "bin/tool", root / "tool.py");
  stdfs::create_symlink(root / "build/gen.py", root / "gen.py");
  stdfs::create_symlink(root / "pkg/mod.py", root / "pkg/mod_alias.py");
  const std::vector<std::string> expected{"gen.py", "pkg/mod.py", "real.py", "tool.py"};
  EXPECT_EQ(walked(root), expected);
  // A root given through a link tells links to its own files the same way.
  stdfs::create_symlink(root, dir / "repo-link");
  EXPECT_EQ(walked(dir / "repo-link"), expected);
  EXPECT_EQ(survey_code_tree(root).inner_links, 2u);
}

// What the walk leaves out, told by reason: together with the walked files it accounts for every
// file of the tree outside the excluded folders.
TEST(CodeWalk, SurveyTellsEverySkippedFileByReason) {
  TempDir dir;
  const stdfs::path root = dir / "repo";
  for (const char* name :
       {"src/main.cc", "src/util.cc", "src/util.h", "include/kesto.H", "CMakeLists.txt", "LICENSE", "app.py",
        "web/app.min.js", "web/app.test.ts", "node_modules/m/index.js", "build/gen.cc", "docs/build/page.html"}) {
    write_file(root / name, "x\n");
  }
  write_file(root / "src/huge.py", std::string(MAX_FILE_BYTES + 1, 'x'));
  write_file(dir / "outside.py", "x\n");
  stdfs::create_symlink(dir / "outside.py", root / "escape.py");
  stdfs::create_symlink(root / "src", root / "src-link");
  stdfs::create_symlink(root / "app.py", root / "main.py");

  const CodeTreeSkips skips = survey_code_tree(root);
  EXPECT_EQ(skips.by_extension, (std::map<std::string, std::size_t>{{"", 1}, {".cc", 2}, {".h", 2}, {".txt", 1}}));
  EXPECT_EQ(skips.oversized, std::vector<std::string>{"src/huge.py"});
  EXPECT_EQ(skips.excluded_endings, 2u);
  EXPECT_EQ(skips.not_regular, 1u);
  EXPECT_EQ(skips.inner_links, 1u);
  EXPECT_EQ(skips.excluded_folders, (std::vector<std::string>{"build", "docs/build", "node_modules"}));
  EXPECT_EQ(skips.files(), 11u);
  EXPECT_EQ(walked(root), std::vector<std::string>{"app.py"});

  EXPECT_EQ(survey_code_tree(dir / "missing").files(), 0u);
}

TEST(CodeWalk, ListsNothingBeforeTheFirstRequest) {
  TempDir dir;
  auto files = iter_code_files(dir / "later");
  auto docs = iter_code_docs(dir / "later");
  write_file(dir / "later/a.py", "x = 1\n");
  auto first = files.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir / "later/a.py");
  EXPECT_FALSE(files.next());
  auto doc = docs.next();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->id(), "a.py");
}

TEST(CodeWalk, MissingRootFailsAtTheFirstRequest) {
  TempDir dir;
  write_file(dir / "file.py", "x");
  for (const auto& root : {dir / "missing", dir / "file.py"}) {
    auto seq = iter_code_files(root);
    try {
      seq.next();
      FAIL();
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "code source not found: " + root.string());
    }
    EXPECT_THROW(load_code(root), FileNotFoundError);
  }
}

TEST(CodeParse, DocumentMetadataAndDecoding) {
  TempDir dir;
  struct Case {
    std::string rel;
    std::string bytes;
    std::string text;
    std::string language;
    std::string ext;
    int loc;
  };
  std::vector<Case> cases{
      {"src/app.py", "a\nb", "a\nb", "python", ".py", 2},
      {"src/app.py", "a\nb\n", "a\nb\n", "python", ".py", 3},
      {"empty.js", "", "", "javascript", ".js", 1},
      {"bom.ts", "\xEF\xBB\xBFx\r\ny\rz", "x\ny\nz", "typescript", ".ts", 3},
      {"notes.txt", "t", "t", "text", ".txt", 1},
      {"README", "r", "r", "text", "", 1},
  };
  for (const auto& c : cases) {
    write_file(dir / c.rel, c.bytes);
    auto doc = parse_code(dir / c.rel, dir.path());
    ASSERT_TRUE(doc) << c.rel;
    EXPECT_EQ(doc->id(), c.rel);
    EXPECT_EQ(doc->text(), c.text) << c.rel;
    Metadata expected = Metadata::object();
    expected["kind"] = "code";
    expected["language"] = c.language;
    expected["path"] = c.rel;
    expected["ext"] = c.ext;
    expected["loc"] = c.loc;
    EXPECT_EQ(doc->metadata().dump(), expected.dump()) << c.rel;
  }
  for (const std::string bad : {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80"}) {
    write_file(dir / "bad.py", bad);
    EXPECT_FALSE(parse_code(dir / "bad.py", dir.path()));
  }
  EXPECT_FALSE(parse_code(dir / "missing.py", dir.path()));
  EXPECT_FALSE(parse_code(dir / "src", dir.path()));
  EXPECT_THROW(parse_code(dir / "src/app.py", dir / "other"), ValueError);
}

TEST(CodeDocs, StreamLeavesOutBlankAndUndecodableFiles) {
  TempDir dir;
  write_file(dir / "a.py", "print(1)\n");
  write_file(dir / "b.py", " \n\t\n");
  write_file(dir / "c.py", "");
  write_file(dir / "d.py", "\xFF");
  write_file(dir / "e.js", "x\n");
  auto first = load_code(dir.path());
  auto second = load_code(dir.path());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id(), "a.py");
  EXPECT_EQ(first[1].id(), "e.js");
  EXPECT_EQ(first, second);
  auto blank = parse_code(dir / "b.py", dir.path());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text(), " \n\t\n");
}

}  // namespace
}  // namespace kesto::ingestion
