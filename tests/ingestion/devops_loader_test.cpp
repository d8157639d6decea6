#include <gtest/gtest.h>

#include <filesystem>

#include "kesto/core/errors.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/front_matter.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using kesto::testing::write_file;

const stdfs::path kFixtures = stdfs::path(KESTO_TEST_FIXTURES) / "ingestion" / "devops";

TEST(DevopsParse, WorkItemGivesHeaderTextAndFlatMetadata) {
  Document doc = parse_devops(kFixtures / "features/1234.md", kFixtures);
  EXPECT_EQ(doc.id(), "1234");
  EXPECT_EQ(doc.text(),
            "# 1234 — Export invoices\n"
            "Type: Feature | State: In Review\n"
            "Parent: Billing\n"
            "Assigned to: ['Ana', 'Bo']\n\n"
            "## Description\nExport as CSV.");
  EXPECT_EQ(doc.metadata().dump(),
            R"({"id":1234,"title":"Export invoices","work_item_type":"Feature","state":"In Review",)"
            R"("parent_id":77,"parent_title":"Billing","assigned_to":"Ana, Bo",)"
            R"("changed_date":"2024-01-31 10:00:00+00:00","quoted_date":"2024-01-31","effort":2.5,)"
            R"("blocked":false,"area_path":null,"extra":"{'k': 1}","source_file":"features/1234.md"})");
}

Document parse(const TempDir& dir, const std::string& rel, const std::string& content) {
  write_file(dir / rel, content);
  return parse_devops(dir / rel, dir.path());
}

TEST(DevopsParse, HeaderLinesFollowWhatIsSet) {
  struct Case {
    std::string front;
    std::string body;
    std::string text;
  };
  std::vector<Case> cases{
      {"id: 5", "body\n\n", "body\n\n"},
      {"title: T", "body\n", "#  — T\n\nbody"},
      {"id: ~\ntitle: T", "b", "# None — T\n\nb"},
      {"id: 0\ntitle: T", "b", "# 0 — T\n\nb"},
      {"id: 1\ntitle: Ends with — ", "b", "# 1 — Ends with\n\nb"},
      {"state: Active", "b", "b"},
      {"work_item_type: Bug\nstate: ''", "b", "Type: Bug\n\nb"},
      {"parent_title: P\nassigned_to: Ana", "", "Parent: P\nAssigned to: Ana"},
      {"title: T", "\n\n  indented\n", "#  — T\n\n  indented"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(parse(dir, "w.md", "---\n" + c.front + "\n---\n" + c.body).text(), c.text) << c.front;
  }
}

TEST(DevopsParse, IdAndSourceFile) {
  TempDir dir;
  EXPECT_EQ(parse(dir, "sub/w.md", "---\nid: ''\n---\nb").id(), "sub/w.md");
  EXPECT_EQ(parse(dir, "sub/w.md", "---\nid: 0\n---\nb").id(), "sub/w.md");
  Document kept = parse(dir, "sub/w.md", "---\nsource_file: ~\nid: X-1\n---\nb");
  EXPECT_EQ(kept.id(), "X-1");
  EXPECT_TRUE(kept.metadata()["source_file"].is_null());
  EXPECT_EQ(kept.metadata().begin().key(), "source_file");
  EXPECT_EQ(devops_doc_id(dir / "sub/w.md", dir.path()), "X-1");
  EXPECT_THROW(parse_devops(dir / "sub/w.md", dir / "elsewhere"), ValueError);
}

TEST(DevopsParse, FrontMatterShapes) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string text;
    std::size_t keys;  // metadata keys, source_file included
  };
  std::vector<Case> cases{
      {"no front matter\n", "no front matter\n", 1},
      {"\n---\nid: 1\n---\nBody\n", "\n---\nid: 1\n---\nBody\n", 1},
      {"---\n---\nBody", "---\n---\nBody", 1},
      {"---\n\n---\nBody", "Body", 1},
      {"---\nid: 1\n---", "---\nid: 1\n---", 1},
      {"---\n- a\n---\nBody", "---\n- a\n---\nBody", 1},
      {"---\nfalse\n---\nBody", "Body", 1},
      {"---\n0\n---\nBody", "Body", 1},
      {"---  \nid: 9\n---\t\n\n   \nBody", "Body", 2},
  };
  for (const auto& c : cases) {
    Document doc = parse(dir, "w.md", c.content);
    EXPECT_EQ(doc.text(), c.text) << c.content;
    EXPECT_EQ(doc.metadata().size(), c.keys) << c.content;
  }
  write_file(dir / "bad.md", "---\nid: [1\n---\nBody");
  EXPECT_THROW(parse_devops(dir / "bad.md", dir.path()), YamlError);
}

TEST(DevopsParse, EncodingRules) {
  TempDir dir;
  Document lf = parse(dir, "a.md", "---\nid: 1\ntitle: T\n---\nline1\nline2\n");
  EXPECT_EQ(parse(dir, "a.md", "\xEF\xBB\xBF---\r\nid: 1\r\ntitle: T\r\n---\r\nline1\rline2\r\n"), lf);
  write_file(dir / "bad.md", "caf\xE9");
  EXPECT_THROW(parse_devops(dir / "bad.md", dir.path()), UnicodeDecodeError);
}

TEST(DevopsWalk, ListsMarkdownFilesInComponentOrder) {
  TempDir dir;
  stdfs::path root = dir / "x";
  for (const char* name : {"a.md", "B.md", "a-b.md", "a/z.md", ".hidden/c.md", "README.MD", "notes.txt"}) {
    write_file(root / name, "body");
  }
  stdfs::create_directories(root / "folder.md");
  write_file(dir / "outside.md", "secret");
  stdfs::create_symlink(dir / "outside.md", root / "leak.md");
  std::vector<std::string> ids;
  for (const auto& doc : load_devops(root)) ids.push_back(doc.id());
  EXPECT_EQ(ids, (std::vector<std::string>{".hidden/c.md", "B.md", "a/z.md", "a-b.md", "a.md"}));
  EXPECT_TRUE(load_devops(root, [](const stdfs::path&) { return false; }).empty());
}

TEST(DevopsWalk, MissingFolderAndFailuresReachTheCaller) {
  TempDir dir;
  auto seq = iter_devops_files(dir / "missing");
  try {
    seq.next();
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "devops source not found: " + (dir / "missing").string());
  }
  write_file(dir / "f.md", "x");
  EXPECT_THROW(load_devops(dir / "f.md"), FileNotFoundError);
  write_file(dir / "m/a.md", "ok");
  write_file(dir / "m/b.md", "---\nid: [\n---\nx");
  EXPECT_THROW(load_devops(dir / "m"), YamlError);
}

}  // namespace
}  // namespace kesto::ingestion
