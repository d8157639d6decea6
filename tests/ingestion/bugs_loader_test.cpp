#include <gtest/gtest.h>

#include <filesystem>

#include "kesto/core/errors.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using kesto::testing::write_file;

const stdfs::path kFixtures = stdfs::path(KESTO_TEST_FIXTURES) / "ingestion" / "bugs";

TEST(BugParse, FullRecordGivesTextAndThirteenKeys) {
  Document doc = parse_bug(kFixtures / "BUG-101.json");
  EXPECT_EQ(doc.id(), "BUG-101");
  EXPECT_EQ(doc.text(),
            "# BUG-101 — Login fails after password reset\n\n"
            "## Symptom\nUsers see a blank page.\n\n"
            "## Root Cause\nStale session cookie.\n\n"
            "## Fix Summary\nClear the cookie on reset.\n\n"
            "## Pattern Tags\nsession, cookies\n\n"
            "## Files Touched\n- src/auth/reset.py\n- src/auth/session.py");
  EXPECT_EQ(doc.metadata().dump(),
            R"({"kind":"bug","bug_id":"BUG-101","title":"  Login fails after password reset ","severity":2,)"
            R"("epic":"EPIC-7","status":null,"related_spec":"US-12","related_adr":"","related_pr":[101,102],)"
            R"("files_touched":"src/auth/reset.py, src/auth/session.py","pattern_tags":"session, cookies",)"
            R"("resolved":"2024-01-31","resolved_by":{"name":"Ana"}})");
}

TEST(BugParse, IdFallsBackToTheStem) {
  TempDir dir;
  struct Case {
    std::string json;
    std::string id;
  };
  std::vector<Case> cases{{R"({})", "BUG-7"},           {R"({"id": 0})", "BUG-7"},  {R"({"id": false})", "BUG-7"},
                          {R"({"id": null})", "BUG-7"}, {R"({"id": ""})", "BUG-7"}, {R"({"id": []})", "BUG-7"},
                          {R"({"id": "0"})", "0"},      {R"({"id": 42})", "42"},    {R"({"id": " X "})", " X "}};
  for (const auto& c : cases) {
    write_file(dir / "BUG-7.json", c.json);
    Document doc = parse_bug(dir / "BUG-7.json");
    EXPECT_EQ(doc.id(), c.id) << c.json;
    EXPECT_EQ(doc.metadata()["bug_id"], c.id) << c.json;
    EXPECT_EQ(doc.text(), "# " + c.id + " — ") << c.json;
    EXPECT_EQ(bug_doc_id(dir / "BUG-7.json"), c.id) << c.json;
  }
}

TEST(BugParse, SectionsOnlyForSetValues) {
  TempDir dir;
  write_file(dir / "b.json", R"({"id": "B", "symptom": "   ", "root_cause": "", "fix_summary": 7, "files_touched": [],)"
                             R"( "pattern_tags": null})");
  Document doc = parse_bug(dir / "b.json");
  EXPECT_EQ(doc.text(), "# B — \n\n## Symptom\n   \n\n## Fix Summary\n7");
  EXPECT_EQ(doc.metadata()["files_touched"], "");
  EXPECT_EQ(doc.metadata()["pattern_tags"], "");
  EXPECT_EQ(doc.metadata()["severity"], "");
  EXPECT_EQ(doc.metadata().size(), 13u);
}

TEST(BugParse, RefusesRecordsItCannotRender) {
  TempDir dir;
  struct Case {
    std::string bytes;
    bool value_error;  // else a type error
  };
  std::vector<Case> cases{{"[1, 2]", false},
                          {"{\"title\": null}", false},
                          {"{\"title\": 5}", false},
                          {"{\"files_touched\": [1]}", false},
                          {"{\"pattern_tags\": {\"a\": 1}}", false},
                          {"{not json", true},
                          {"{\"title\": \"caf\xE9\"}", true}};
  for (const auto& c : cases) {
    write_file(dir / "x.json", c.bytes);
    if (c.value_error) {
      EXPECT_THROW(parse_bug(dir / "x.json"), ValueError) << c.bytes;
    } else {
      EXPECT_THROW(parse_bug(dir / "x.json"), TypeError) << c.bytes;
    }
  }
  EXPECT_THROW(parse_bug(dir / "missing.json"), FileNotFoundError);
}

TEST(BugParse, ByteOrderMarkChangesNothing) {
  TempDir dir;
  std::string json = R"({"id": "B", "title": "T", "symptom": "s"})";
  write_file(dir / "plain.json", json);
  write_file(dir / "bom.json", "\xEF\xBB\xBF" + json);
  EXPECT_EQ(parse_bug(dir / "bom.json"), parse_bug(dir / "plain.json"));
}

TEST(BugWalk, FindsJsonFilesInComponentOrder) {
  TempDir dir;
  stdfs::path root = dir / "bugs";
  for (const char* name : {"b.json", "a-b.json", "a/z.json", ".hidden/h.json", "UPPER.JSON", "notes.md"}) {
    write_file(root / name, "{}");
  }
  stdfs::create_directories(root / "folder.json");
  write_file(dir / "secret.json", "{}");
  stdfs::create_symlink(dir / "secret.json", root / "leak.json");
  stdfs::create_symlink(root / "b.json", root / "link.json");
  std::vector<std::string> rels;
  for (const auto& p : iter_bug_files(root)) rels.push_back(relative_posix(p, root));
  // link.json is b.json again, read once under its own name.
  EXPECT_EQ(rels, (std::vector<std::string>{".hidden/h.json", "a/z.json", "a-b.json", "b.json"}));
}

TEST(BugWalk, KeepsTheFolderInTheFormGiven) {
  TempDir dir;
  write_file(dir / "bugs/sub/a.json", "{}");
  kesto::testing::ScopedCwd cwd(dir.path());
  EXPECT_EQ(iter_bug_files("bugs").collect(), (std::vector<stdfs::path>{"bugs/sub/a.json"}));
  EXPECT_EQ(iter_bug_files("./bugs/").collect(), (std::vector<stdfs::path>{"bugs/sub/a.json"}));
  EXPECT_EQ(iter_bug_files("bugs/sub/..").collect(), (std::vector<stdfs::path>{"bugs/sub/../sub/a.json"}));
  kesto::testing::ScopedCwd inner(dir / "bugs");
  EXPECT_EQ(iter_bug_files(".").collect(), (std::vector<stdfs::path>{"sub/a.json"}));
  EXPECT_EQ(parse_bug("sub/a.json").id(), "a");
}

TEST(BugWalk, MissingFolderFailsAtTheFirstElement) {
  TempDir dir;
  auto docs = load_bugs(dir / "nope");
  try {
    docs.next();
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "bugs source not found: " + (dir / "nope").string());
  }
}

TEST(BugLoad, StopsAtTheFirstBadFileAfterEarlierDocuments) {
  TempDir dir;
  write_file(dir / "a.json", R"({"id": "A"})");
  write_file(dir / "b.json", "[]");
  write_file(dir / "c.json", R"({"id": "C"})");
  auto docs = load_bugs(dir.path());
  auto first = docs.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "A");
  EXPECT_THROW(docs.next(), TypeError);
  EXPECT_FALSE(docs.next());
  auto filtered = load_bugs(dir.path(), [](const stdfs::path& p) { return p.filename() != "b.json"; }).collect();
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[1].id(), "C");
}

}  // namespace
}  // namespace kesto::ingestion
