#include <gtest/gtest.h>

#include <filesystem>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using kesto::testing::write_file;

std::vector<std::string> rel_paths(PathSequence seq, const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : seq) out.push_back(relative_posix(p, root));
  return out;
}

TEST(SpecFileTest, AcceptsMarkdownAndTextWithoutSuffix) {
  TempDir dir;
  write_file(dir / "README", "plain text\n");
  write_file(dir / "EMPTY", "");
  write_file(dir / ".gitignore", "build/\n");
  write_file(dir / "binary", std::string("ab\0cd", 5));
  std::string late_zero(8192, 'x');
  late_zero += '\0';
  write_file(dir / "late_zero", late_zero);
  std::string edge_zero(8191, 'x');
  edge_zero += '\0';
  write_file(dir / "edge_zero", edge_zero);
  struct Case {
    std::string name;
    bool spec;
  };
  std::vector<Case> cases{{"README", true},        {"EMPTY", true},       {".gitignore", true}, {"NOTES.MD", true},
                          {"plan.final.md", true}, {"x.markdown", false}, {"x.txt", false},     {"x.mdx", false},
                          {"binary", false},       {"late_zero", true},   {"edge_zero", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(is_spec_file(dir / c.name), c.spec) << c.name;
}

TEST(SpecWalk, ListsSpecFilesInPathTextOrder) {
  TempDir dir;
  stdfs::path root = dir / "specs";
  for (const char* name : {"a/x.md", "a.md", "Z.md", "a-b.md", ".git/HEAD", "notes.txt"})
    write_file(root / name, "x\n");
  stdfs::create_directories(root / "folder.md");
  EXPECT_EQ(rel_paths(iter_spec_files(root), root),
            (std::vector<std::string>{".git/HEAD", "Z.md", "a-b.md", "a.md", "a/x.md"}));
}

TEST(SpecWalk, FollowsFileLinksOnlyInsideTheTree) {
  TempDir dir;
  stdfs::path root = dir / "specs";
  write_file(root / "real.md", "x\n");
  write_file(dir / "secret.md", "outside\n");
  stdfs::create_symlink(root / "real.md", root / "inside-link.md");
  stdfs::create_symlink(dir / "secret.md", root / "outside-link.md");
  stdfs::create_symlink(root / "gone.md", root / "broken.md");
  // A link to a file of the walk is that file again: it is read once, under its own name.
  EXPECT_EQ(rel_paths(iter_spec_files(root), root), (std::vector<std::string>{"real.md"}));
}

TEST(SpecWalk, FailsOnlyAtTheFirstRequest) {
  TempDir dir;
  write_file(dir / "file.md", "x");
  for (const auto& missing : {dir / "nope", dir / "file.md"}) {
    auto seq = iter_spec_files(missing);
    try {
      seq.next();
      FAIL() << "no error for " << missing;
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "specs source not found: " + missing.string());
    }
  }
  write_file(dir / "s/a.md", "x");
  EXPECT_TRUE(iter_spec_files(dir / "s", [](const stdfs::path&) { return false; }).collect().empty());
}

Document parse(const TempDir& dir, const std::string& rel, const std::string& content) {
  write_file(dir / rel, content);
  return parse_spec(dir / rel, dir.path());
}

TEST(SpecParse, BuildsMetadataInMergeOrder) {
  TempDir dir;
  Document doc = parse(dir, "stories/US-1.md",
                       "---\nid: US-1\ntitle: Login\ngoals: from front matter\ntemplate_compliance: x\n"
                       "lifecycle: '  In_Progress '\ntags: [a, b]\ndue: 2024-01-31\n---\n" +
                           std::string("## User Story\nAs a user\n"));
  EXPECT_EQ(doc.id(), "US-1");
  EXPECT_EQ(doc.metadata().dump(),
            R"({"id":"US-1","title":"Login","goals":"","template_compliance":"partial",)"
            R"("lifecycle":"in-progress","tags":"a, b","due":"2024-01-31","source_file":"stories/US-1.md",)"
            R"("kind":"story","user_story":"As a user","acceptance_criteria":"","context":"","decision":"",)"
            R"("consequences":"","constraints":"","stories_in_scope":"","acceptance_summary":"",)"
            R"("test_scenarios_happy":"","test_scenarios_error":"","test_scenarios_edge":""})");
  EXPECT_EQ(doc.text(), "# US-1 — Login\n\n## User Story\nAs a user");
}

TEST(SpecParse, TakesTheIdFromFrontMatterOnlyWhenSet) {
  TempDir dir;
  struct Case {
    std::string front;
    std::string id;
  };
  std::vector<Case> cases{
      {"id: 0", "doc.md"},  {"id: false", "doc.md"}, {"id: ''", "doc.md"},   {"id: 42", "42"},
      {"id: ' X '", " X "}, {"id: yes", "True"},     {"title: T", "doc.md"}, {"id: 2024-01-31", "2024-01-31"}};
  for (const auto& c : cases)
    EXPECT_EQ(parse(dir, "doc.md", "---\n" + c.front + "\n---\nbody\n").id(), c.id) << c.front;
  Document kept = parse(dir, "doc.md", "---\nid: 0\n---\nbody\n");
  EXPECT_EQ(kept.metadata()["id"], Value(0));
}

TEST(SpecParse, HandlesFrontMatterShapes) {
  TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> front_keys;  // front-matter keys that reach the metadata
    std::string body_start;               // the start of the text
  };
  std::vector<Case> cases{
      {"no front matter\n", {}, "no front matter\n"},
      {"\n---\nid: X\n---\nbody", {}, "\n---\nid: X"},
      {"---\nid: X\n---", {}, "---\nid: X\n---"},
      {"---\n\n---\nbody\n", {}, "body\n"},
      {"---\n---\nbody\n", {}, "---\n---\nbody\n"},
      {"---\n- a\n- b\n---\nbody\n", {}, "---\n- a\n- b\n---\nbody\n"},
      {"---\njust a sentence\n---\nbody\n", {}, "---\njust a sentence"},
      {"---\nfalse\n---\nbody\n", {}, "body\n"},
      {"---\n0\n---\nbody\n", {}, "body\n"},
      {"---\nowner: x\n---\nbody\n", {"owner"}, "body\n"},
  };
  for (const auto& c : cases) {
    Document doc = parse(dir, "doc.md", c.content);
    std::vector<std::string> keys;
    for (auto it = doc.metadata().begin(); it != doc.metadata().end(); ++it) {
      if (it.key() == "source_file") break;
      keys.push_back(it.key());
    }
    EXPECT_EQ(keys, c.front_keys) << c.content;
    EXPECT_EQ(doc.text().substr(0, c.body_start.size()), c.body_start) << c.content;
    EXPECT_EQ(doc.id(), "doc.md") << c.content;
  }
}

TEST(SpecParse, MalformedYamlWarnsAndIndexesTheBody) {
  TempDir dir;
  LogCapture capture;
  Document doc = parse(dir, "doc.md", "---\nid: [unclosed\n---\n## Goals\ng\n");
  auto records = capture.from("kesto");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message.rfind("malformed YAML frontmatter — indexing body only: ", 0), 0u);
  EXPECT_EQ(doc.id(), "doc.md");
  EXPECT_FALSE(doc.metadata().contains("id"));
  EXPECT_EQ(doc.metadata()["goals"], "g");
  EXPECT_EQ(doc.text(), "## Goals\ng\n");
}

TEST(SpecParse, KeepsKindAndSourceFileAsWritten) {
  TempDir dir;
  Document null_kind = parse(dir, "epics/E.md", "---\nkind: ~\nsource_file: ~\n---\n## Goals\ng\n");
  EXPECT_TRUE(null_kind.metadata()["kind"].is_null());
  EXPECT_TRUE(null_kind.metadata()["source_file"].is_null());
  EXPECT_EQ(null_kind.metadata()["template_compliance"], "n/a");
  Document inferred = parse(dir, "epics/E.md", "## Goals\ng\n## Stories in Scope\ns\n");
  EXPECT_EQ(inferred.metadata()["kind"], "epic");
  EXPECT_EQ(inferred.metadata()["template_compliance"], "full");
  EXPECT_EQ(inferred.metadata()["lifecycle"], "");
}

// A staged copy keeps the kind its folder gives it in the source: below the staging tree of the
// axis (the folder with its source index beside it) the kind is judged inside each source's key.
TEST(SpecParse, StagedCopiesTakeTheKindOfTheirSourceFolder) {
  TempDir dir;
  const stdfs::path staging = dir / "staging/shop/specs";
  const std::string adr = "# ADR-014 Door state every minute\n\n## Context\nJammed doors.\n";
  for (const char* rel : {"adr-notes-3f2a9c/adrs/0014-door-state.md", "adr-notes-3f2a9c/stories/US-1.md",
                          "adr-notes-3f2a9c/misc/epics/E-1.md", "adrs/ADR-1.md"}) {
    write_file(staging / rel, adr);
  }
  auto kind_of = [&](const std::string& rel) { return parse_spec(staging / rel, staging).metadata()["kind"]; };
  // Without a source index the folder is an ordinary tree: the first folder below it decides.
  EXPECT_EQ(kind_of("adr-notes-3f2a9c/adrs/0014-door-state.md"), "spec");
  EXPECT_EQ(kind_of("adrs/ADR-1.md"), "adr");

  write_file(dir / "staging/shop/specs.sources.json", "{\"version\": 1, \"sources\": {}}");
  EXPECT_EQ(kind_of("adr-notes-3f2a9c/adrs/0014-door-state.md"), "adr");
  EXPECT_EQ(kind_of("adr-notes-3f2a9c/stories/US-1.md"), "story");
  EXPECT_EQ(kind_of("adr-notes-3f2a9c/misc/epics/E-1.md"), "spec");
  EXPECT_EQ(kind_of("adrs/ADR-1.md"), "spec");  // a key folder named adrs, holding the file directly
  // Messages name the user's file: the folder the index records for the key, then the path below.
  EXPECT_EQ(specs_detail::shown_name(staging / "adr-notes-3f2a9c/adrs/0014-door-state.md", staging),
            "adr-notes-3f2a9c/adrs/0014-door-state.md")
      << "a key the index does not record keeps the staged path";
  write_file(dir / "staging/shop/specs.sources.json",
             "{\"version\": 1, \"sources\": {\"adr-notes-3f2a9c\": {\"file_count\": 3, \"path\": "
             "\"/home/mira/adr-notes\"}}}");
  EXPECT_EQ(specs_detail::shown_name(staging / "adr-notes-3f2a9c/adrs/0014-door-state.md", staging),
            "/home/mira/adr-notes/adrs/0014-door-state.md");
  EXPECT_EQ(specs_detail::shown_name(dir / "plain/adrs/ADR-1.md", dir / "plain"), "adrs/ADR-1.md");
  // The id and source file stay relative to the root the loader was given.
  EXPECT_EQ(parse_spec(staging / "adr-notes-3f2a9c/adrs/0014-door-state.md", staging).id(),
            "adr-notes-3f2a9c/adrs/0014-door-state.md");
}

TEST(SpecParse, DecodesBomLineEndsAndLatin1) {
  TempDir dir;
  std::string plain = "---\nid: X\ntitle: T\n---\n## Context\nline1\nline2\n";
  Document reference = parse(dir, "a.md", plain);
  std::string crlf = "\xEF\xBB\xBF---\r\nid: X\r\ntitle: T\r\n---\r\n## Context\rline1\r\nline2\r\n";
  EXPECT_EQ(parse(dir, "a.md", crlf), reference);
  Document latin = parse(dir, "l.md", "## Context\ncaf\xE9\n");
  EXPECT_EQ(latin.metadata()["context"], "caf\xC3\xA9");
}

TEST(SpecParse, IdDependsOnTheRoot) {
  TempDir dir;
  write_file(dir / "a/b/doc.md", "body\n");
  EXPECT_EQ(parse_spec(dir / "a/b/doc.md", dir / "a").id(), "b/doc.md");
  EXPECT_EQ(parse_spec(dir / "a/b/doc.md", dir / "a/b").id(), "doc.md");
  EXPECT_THROW(parse_spec(dir / "a/b/doc.md", dir / "other"), ValueError);
}

TEST(SpecIndexedText, PutsIdentifiersAboveTheBody) {
  struct Case {
    std::string front;
    std::string body;
    std::string text;
  };
  std::vector<Case> cases{
      {"owner: x", "body\n\n\n", "body\n\n\n"},
      {"id: US-1\ntitle: Login", "body\n", "# US-1 — Login\n\nbody"},
      {"title: Login", "body\n", "#  — Login\n\nbody"},
      {"title: \"Login\\n\"", "body", "#  — Login\n\nbody"},
      {"related_bugs: [BUG-1, BUG-2]", "b", "Related bugs: BUG-1, BUG-2\n\nb"},
      {"related_bugs: BUG-7", "b", "Related bugs: BUG-7\n\nb"},
      {"related_bugs: [101, 102]\nrelated_adrs: ADR-1", "b", "Related bugs: 101, 102\nRelated ADRs: ADR-1\n\nb"},
      {"related_bugs: []", "b", "b"},
      {"epic: E-1", "b", "Epic: E-1\n\nb"},
      {"id: X\ntitle: T", "", "# X — T"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(parse(dir, "doc.md", "---\n" + c.front + "\n---\n" + c.body).text(), c.text) << c.front;
  }
}

TEST(SpecLoad, ParsesLazilyInWalkOrder) {
  TempDir dir;
  write_file(dir / "b.md", "---\nid: SAME\n---\nb\n");
  write_file(dir / "a.md", "---\nid: SAME\n---\na\n");
  auto docs = load_specs(dir.path());
  write_file(dir / "c.md", "c\n");  // created before the first request, so it is listed
  auto all = docs.collect();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id(), "SAME");
  EXPECT_EQ(all[0].text(), "a\n");
  EXPECT_EQ(all[1].id(), "SAME");
  EXPECT_EQ(all[2].id(), "c.md");
  DocumentSource source = load_specs(dir.path()).as_source();
  EXPECT_EQ(source()->text(), "a\n");
}

}  // namespace
}  // namespace kesto::ingestion

namespace kesto::ingestion {
namespace {
namespace specs_front_matter_warning_tests {

using kesto::testing::TempDir;
using kesto::testing::write_file;

TEST(SpecFrontMatterWarning, NamesTheFileAndTheFault) {
  struct Case {
    std::string front;
    std::string fault;  // part of the reader's description
  };
  std::vector<Case> cases{
      {",", "did not find expected node content"},
      {"id: US-1042\ntags: [auth, login\n", "did not find expected ',' or ']'"},
      {"id: US-1042\nowner: !!python/object:os.system ls\n", "could not determine a constructor"},
      {"<<: 3\n", "expected a mapping or list of mappings for merging"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "stories" / "US-1042-kirjautuminen.md", "---\n" + c.front + "\n---\n## User Story\nAs a user…\n");
    LogCapture capture;
    Document doc = parse_spec(dir / "stories" / "US-1042-kirjautuminen.md", dir.path());
    auto records = capture.from("kesto");
    ASSERT_EQ(records.size(), 1u) << c.front;
    const std::string& message = records[0].message;
    EXPECT_EQ(message.rfind("malformed YAML frontmatter — indexing body only: stories/US-1042-kirjautuminen.md: ", 0),
              0u)
        << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    EXPECT_EQ(doc.id(), "stories/US-1042-kirjautuminen.md");
    EXPECT_EQ(doc.metadata()["user_story"], "As a user…");
  }
}

}  // namespace specs_front_matter_warning_tests
}  // namespace
}  // namespace kesto::ingestion
