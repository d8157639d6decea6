// reindex through the real program: the prose collections of one project and environment
// rebuilt with the embedding model configured now, and refused before anything is dropped when
// that would lose data.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "admin/admin_home.hpp"
#include "kesto/core/kill_point.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/stdio_session.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

const std::string kTinyBert = KESTO_TEST_FIXTURES "/models/tiny-bert";
const std::string kTinyBpe = KESTO_TEST_FIXTURES "/models/tiny-bpe";

class Reindex : public testing::AdminHomeTest {
 protected:
  void SetUp() override {
    AdminHomeTest::SetUp();
    env["KESTO_PROJECT"] = "payments";
    env["KESTO_BUGS_SOURCE_DIR"] = KESTO_TEST_FIXTURES "/ingestion/bugs";
    env["KESTO_DEVOPS_SOURCE_DIR"] = KESTO_TEST_FIXTURES "/ingestion/devops";
    write_file(cwd / "assets/specs-source/stories/US-1042.md",
               "---\nid: US-1042\ntitle: Nächtlicher Export\nlifecycle: implemented\n---\n"
               "## User Story\nAs an operator I want the nightly CSV export so that finance can reconcile.\n");
    write_file(cwd / "assets/specs-source/adrs/ADR-007.md",
               "---\nid: ADR-007\ntitle: Round half even\n---\n## Decision\nRound half even, as US-1042 needs.\n");
    write_file(cwd / "assets/code-source/export.py", "def export_csv(rows):\n    return ','.join(rows)\n");
  }

  void ingest_all() {
    for (const char* axis : {"specs", "bugs", "devops", "code"}) {
      auto r = ingest({axis, "--full", "--yes"});
      ASSERT_EQ(r.exit_code, 0) << axis << ": " << r.err;
    }
  }

  std::int64_t rows(const std::string& collection) {
    return stores::LanceStore::open_existing(store, collection)->count_rows();
  }

  Value record() { return json::parse(testing::read_file(store / "embeddings.json"))["collections"]; }

  // The document ids that the ingest records of `collection` list, over all its folders.
  std::set<std::string> recorded(const std::string& collection) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(store)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("md_manifest_" + collection + ".") || !name.ends_with(".json")) continue;
      const Value files = json::parse(testing::read_file(entry.path()))["files"];
      for (auto it = files.begin(); it != files.end(); ++it) out.insert(it.value()["doc_id"].get<std::string>());
    }
    return out;
  }
};

TEST_F(Reindex, DocumentsThatNoFolderHoldsAreCarriedOver) {
  ingest_all();
  // A note an agent wrote through the server, long enough for several chunks, and a lesson it
  // proposed that the operator promoted: neither has a file in any folder.
  std::string note = "## Übergabe an die Nachtschicht\n";
  for (int i = 0; i < 40; ++i) {
    note += "Step " + std::to_string(i) + ": the export job of ledger " + std::to_string(1000 + i) +
            " is checked against the bank file before 06:00, and a mismatch opens BUG-" + std::to_string(2200 + i) +
            ".\n\n";
  }
  const auto served = testing::serve_stdio(
      env, cwd,
      testing::stdio_session(
          "reindex-test",
          {testing::tool_call(2, "ingest_document",
                              Value{{"axis", "specs"}, {"doc_id", "NOTE-2026-12-28"}, {"text", note}}),
           testing::tool_call(3, "propose_memory",
                              Value{{"axis", "bug_memory"},
                                    {"doc_id", "LESSON-17"},
                                    {"title", "Zeitzonen im Export"},
                                    {"body", "Exports written at midnight UTC land on the wrong day in Wien."}})}));
  const auto replies = testing::replies_by_id(served.out);
  ASSERT_TRUE(replies.count(2) && replies.count(3)) << served.err;
  ASSERT_EQ(replies.at(2)["result"]["isError"], false) << replies.at(2).dump();
  auto promoted = admin({"promote-memory"});
  ASSERT_EQ(promoted.exit_code, 0) << promoted.err;
  const auto note_before = stored("001_dev_specs").at("NOTE-2026-12-28");
  const auto lesson_before = stored("001_dev_bug_memory").at("LESSON-17");
  ASSERT_GT(stores::LanceStore::open_existing(store, "001_dev_specs")->document_chunks("NOTE-2026-12-28").size(), 1u);

  auto r = admin({"reindex", "--force"}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Reindex keeps 2 document(s) that no source folder holds (written by ingest_document, "
                       "promote-memory or the write-back store): specs 1, bugs 1, devops 0;"),
            std::string::npos)
      << r.err;
  EXPECT_LT(r.err.find("Reindex keeps 2"), r.err.find("dropped collection")) << r.err;
  EXPECT_EQ(r.out,
            "Reindex complete for payments/dev:\n"
            "  specs    3 docs (1 kept from the store)\n"
            "  bugs     2 docs (1 kept from the store)\n"
            "  devops   1 docs\n");
  EXPECT_EQ(stored("001_dev_specs").at("NOTE-2026-12-28"), note_before);
  EXPECT_EQ(stored("001_dev_bug_memory").at("LESSON-17"), lesson_before);
  const auto lesson = stores::LanceStore::open_existing(store, "001_dev_bug_memory")->document_chunks("LESSON-17");
  ASSERT_FALSE(lesson.empty());
  EXPECT_EQ(lesson.front().metadata()["title"], "Zeitzonen im Export");
  EXPECT_EQ(lesson.front().metadata()["provenance_source"], "agent");

  // A folder that cannot be read still stops it before anything is dropped.
  stdfs::remove_all(cwd / "assets/specs-source");
  auto again = admin({"reindex", "--force"}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
  EXPECT_EQ(again.exit_code, 2) << again.err;
  EXPECT_NE(again.err.find("holds data that would be lost"), std::string::npos) << again.err;
  EXPECT_TRUE(ids("001_dev_specs").count("NOTE-2026-12-28"));
}

// A file deleted from its folder before a rebuild is not stored by it; once the file is back,
// unchanged, the next ingest stores it again rather than calling the folder up to date.
TEST_F(Reindex, AFileGoneAtTheRebuildIsIngestedAgainOnceItIsBack) {
  stdfs::copy(KESTO_TEST_FIXTURES "/ingestion/bugs", cwd / "bugs");
  env["KESTO_BUGS_SOURCE_DIR"] = "bugs";
  ingest_all();
  struct Case {
    std::string axis;
    std::string collection;
    stdfs::path file;
    std::string id;
    std::set<std::string> kept;  // what the folder's record lists after the rebuild
  };
  const std::vector<Case> cases = {
      {"specs", "001_dev_specs", cwd / "assets/specs-source/stories/US-1042.md", "US-1042", {"ADR-007"}},
      // The folder's only file: its record is left with nothing.
      {"bugs", "001_dev_bug_memory", cwd / "bugs/BUG-101.json", "BUG-101", {}},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    ASSERT_TRUE(ids(c.collection).count(c.id)) << c.collection;
    ASSERT_TRUE(recorded(c.collection).count(c.id)) << c.collection;
    texts.push_back(testing::read_file(c.file));
    stdfs::remove(c.file);
  }

  auto r = admin({"reindex", "--force"}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reindex complete for payments/dev:\n"
            "  specs    1 docs\n"
            "  bugs     0 docs\n"
            "  devops   1 docs\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.axis);
    EXPECT_FALSE(ids(c.collection).count(c.id));
    EXPECT_EQ(recorded(c.collection), c.kept);
    write_file(c.file, texts[i]);
    auto back = ingest({c.axis}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.err.find("up to date"), std::string::npos) << back.err;
    EXPECT_TRUE(ids(c.collection).count(c.id)) << back.err;
    std::set<std::string> all = c.kept;
    all.insert(c.id);
    EXPECT_EQ(recorded(c.collection), all);
    // What the rebuild stored and recorded is not read again.
    auto again = ingest({c.axis}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("up to date"), std::string::npos) << again.err;
  }
  EXPECT_EQ(recorded("001_dev_devops").size(), 1u) << "an untouched folder keeps its record";
}

// The same through the staging tree: a file whose staged copy a conversion removed before the
// rebuild is staged and stored again once it is back.
TEST_F(Reindex, AFileWhoseStagedCopyWasGoneAtTheRebuildIsIngestedAgainOnceItIsBack) {
  const stdfs::path docs = cwd / "decisions";
  write_file(docs / "adrs/ADR-007.md", testing::kExportDecision);
  write_file(docs / "stories/US-1042.md", testing::kExportStory);
  env["KESTO_SPECS_SOURCE_DIR"] = docs.string();
  const stdfs::path converting_ingest = KESTO_BIN_DIR "/kesto-ingest";
  auto first = run_program(converting_ingest, {"specs", "--path", docs.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(recorded("001_dev_specs"), (std::set<std::string>{"ADR-007", "US-1042"}));

  stdfs::remove(docs / "stories/US-1042.md");
  auto staged =
      run_program(KESTO_BIN_DIR "/kesto-convert", {"--src", docs.string(), "--axis", "specs", "--project", "payments"});
  ASSERT_EQ(staged.exit_code, 0) << staged.err;
  auto r = admin({"reindex", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Sources for specs: " + (home / "staging/payments/specs").string() + " (staged copy of "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ids("001_dev_specs"), (std::set<std::string>{"ADR-007"}));
  EXPECT_EQ(recorded("001_dev_specs"), (std::set<std::string>{"ADR-007"}));

  write_file(docs / "stories/US-1042.md", testing::kExportStory);
  auto back = run_program(converting_ingest, {"specs", "--path", docs.string()});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.err.find("up to date"), std::string::npos) << back.err;
  EXPECT_EQ(ids("001_dev_specs"), (std::set<std::string>{"ADR-007", "US-1042"})) << back.err;
  EXPECT_EQ(recorded("001_dev_specs"), (std::set<std::string>{"ADR-007", "US-1042"}));
}

// A reindex killed after it emptied the collections is finished by the next ingest, of any
// folder of the axis: the records of the other folders are brought to what it stored as well.
TEST_F(Reindex, AnInterruptedReindexFinishedByAnIngestOfAnotherFolderKeepsTheRecordsTrue) {
  const stdfs::path decisions = cwd / "decisions";
  write_file(decisions / "ADR-019.md",
             "---\nid: ADR-019\ntitle: Löschfristen\nlifecycle: accepted\n---\n## Decision\nKeep exports 90 days.\n");
  ingest_all();
  auto other = ingest({"specs", "--path", decisions.string()});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  const stdfs::path story = cwd / "assets/specs-source/stories/US-1042.md";
  const std::string text = testing::read_file(story);
  stdfs::remove(story);

  auto killed = admin({"reindex", "--force"}, {{KILL_POINT_ENV, "reindex:dropped"}});
  ASSERT_EQ(killed.exit_code, -9) << killed.err;
  auto finished = ingest({"specs", "--path", decisions.string()});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.err.find("A reindex of 001_dev_specs was interrupted"), std::string::npos) << finished.err;
  EXPECT_EQ(ids("001_dev_specs"), (std::set<std::string>{"ADR-007", "ADR-019"}));
  EXPECT_EQ(recorded("001_dev_specs"), (std::set<std::string>{"ADR-007", "ADR-019"}));

  write_file(story, text);
  auto back = ingest({"specs"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.err.find("up to date"), std::string::npos) << back.err;
  EXPECT_TRUE(ids("001_dev_specs").count("US-1042")) << back.err;
}

TEST_F(Reindex, UnregisteredProjectIsRefused) {
  auto r = admin({"reindex", "--project", "ledger", "--force"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Project 'ledger' not registered. Run `kesto-ingest` first.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Reindex, AfterAModelChangeTheProseCollectionsAreRebuilt) {
  ingest_all();
  ASSERT_GT(rows("001_dev_specs"), 0);
  const Value before = record();

  // The changed model is refused until the collections are rebuilt.
  auto refused = ingest({"specs"}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("kesto-admin reindex"), std::string::npos) << refused.err;

  // The code collection keeps its own model, so only the prose model changes.
  auto r = admin({"reindex", "--force"}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("dropped collection 001_dev_specs\ndropped collection 001_dev_bug_memory\n"
                       "dropped collection 001_dev_devops\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out,
            "Reindex complete for payments/dev:\n"
            "  specs    2 docs\n"
            "  bugs     1 docs\n"
            "  devops   1 docs\n");
  const Value after = record();
  for (const char* name : {"001_dev_specs", "001_dev_bug_memory", "001_dev_devops"}) {
    EXPECT_EQ(after[name], kTinyBpe) << name << after.dump();
  }
  EXPECT_EQ(after["001_dev_code"], before["001_dev_code"]);
  EXPECT_GT(rows("001_dev_specs"), 0);

  auto again = ingest({"specs"}, {{"KESTO_EMBED_MODEL", kTinyBpe}});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

TEST_F(Reindex, MissingSourceOfAnAxisWithDataStopsBeforeAnyDrop) {
  // The folder the bugs were ingested from is gone as well, so nothing can bring them back.
  stdfs::copy(KESTO_TEST_FIXTURES "/ingestion/bugs", cwd / "bugs-once");
  env["KESTO_BUGS_SOURCE_DIR"] = "bugs-once";
  ingest_all();
  stdfs::remove_all(cwd / "bugs-once");
  const std::int64_t specs_rows = rows("001_dev_specs");
  const std::int64_t bug_rows = rows("001_dev_bug_memory");
  const std::string record_before = testing::read_file(store / "embeddings.json");
  auto r = admin({"reindex", "--force"}, {{"KESTO_EMBED_MODEL", kTinyBpe}, {"KESTO_BUGS_SOURCE_DIR", "./gone"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Reindex stopped before dropping anything: bugs source dir not found (./gone), and "
                       "001_dev_bug_memory holds data that would be lost."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("dropped collection"), std::string::npos);
  EXPECT_EQ(rows("001_dev_specs"), specs_rows);
  EXPECT_EQ(rows("001_dev_bug_memory"), bug_rows);
  EXPECT_EQ(testing::read_file(store / "embeddings.json"), record_before);
}

TEST_F(Reindex, ChangedCodeModelStopsBeforeAnyDrop) {
  ingest_all();
  const std::int64_t specs_rows = rows("001_dev_specs");
  auto r = admin({"reindex", "--force"}, {{"KESTO_CODE_EMBED_MODEL", kTinyBpe}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Reindex stopped before dropping anything: Collection '001_dev_code' was embedded with"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(rows("001_dev_specs"), specs_rows);
}

TEST_F(Reindex, AxesWithoutDataAreSkippedAndAnotherEnvironmentIsRebuilt) {
  ingest_all();
  const std::string long_path = "specs-" + std::string(120, 'x') + ".md";
  write_file(cwd / long_path, "a file, not a folder");
  auto r = admin({"reindex", "--env", "sprint-42", "--force"},
                 {{"KESTO_SPECS_SOURCE_DIR", long_path}, {"KESTO_DEVOPS_SOURCE_DIR", "./no-devops"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string error = "specs source not found: " + long_path;
  EXPECT_EQ(r.out,
            "Reindex complete for payments/sprint-42:\n"
            "  specs    error: " +
                error.substr(0, 120) +
                "\n"
                "  bugs     1 docs\n"
                "  devops   skipped (no source)\n");
  EXPECT_NE(r.err.find("[skip] specs: loader failed (" + error + ")"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("[skip] devops: source dir not found (./no-devops); set KESTO_DEVOPS_SOURCE_DIR to the folder to "
                 "read.\n"),
      std::string::npos)
      << r.err;
  EXPECT_GT(rows("001_sprint-42_bug_memory"), 0);
  EXPECT_GT(rows("001_dev_specs"), 0) << "the dev environment is left alone";
  const Value projects = json::parse(testing::read_file(store / "projects.json"))["projects"];
  EXPECT_EQ(projects["payments"]["environments"], Value::array({"dev"}));
}

TEST_F(Reindex, AsksOnATerminalOnly) {
  ingest_all();
  const std::int64_t specs_rows = rows("001_dev_specs");
  for (const std::string answer : {"n\n", "\n", "yess\n"}) {
    auto declined = admin_on_terminal({"reindex"}, answer);
    EXPECT_EQ(declined.exit_code, 0) << declined.out;
    EXPECT_NE(declined.out.find("Reindex will DROP and re-ingest specs/bugs/devops for payments/dev. Proceed? [y/N] "),
              std::string::npos)
        << declined.out;
    EXPECT_NE(declined.out.find("Aborted."), std::string::npos) << declined.out;
    EXPECT_EQ(declined.out.find("dropped collection"), std::string::npos);
  }
  EXPECT_EQ(rows("001_dev_specs"), specs_rows);

  auto confirmed = admin_on_terminal({"reindex"}, " Yes \n");
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.out;
  EXPECT_NE(confirmed.out.find("Reindex complete for payments/dev:"), std::string::npos) << confirmed.out;

  auto piped = admin({"reindex"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out.find("Proceed?"), std::string::npos);
  EXPECT_NE(piped.out.find("Reindex complete for payments/dev:"), std::string::npos);
}

// The operator is shown the folders the rebuild reads before being asked; what it leaves out
// (an axis without a source folder) is told only once the rebuild goes on, after the answer.
TEST_F(Reindex, SourcesAreNamedBeforeThePromptAndSkippedAxesAfterTheAnswer) {
  ingest_all();
  const process::Environment no_devops{{"KESTO_DEVOPS_SOURCE_DIR", "./no-devops"}};
  const std::string skip = "[skip] devops: source dir not found (./no-devops)";
  const std::string prompt = "Proceed? [y/N] ";
  const auto npos = std::string::npos;
  struct Case {
    std::string answer;
    bool goes_on;
  };
  for (const Case& c : std::vector<Case>{{"n\n", false}, {"\n", false}, {"y\n", true}, {" YES \n", true}}) {
    SCOPED_TRACE(c.answer);
    // Another environment holds no data, so the missing devops folder loses nothing.
    auto r = admin_on_terminal({"reindex", "--env", "sprint-42"}, c.answer, no_devops);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto asked = r.out.find(prompt);
    ASSERT_NE(asked, npos) << r.out;
    EXPECT_LT(r.out.find("Sources for bugs: "), asked) << r.out;
    if (c.goes_on) {
      EXPECT_GT(r.out.find(skip), asked) << r.out;
      EXPECT_NE(r.out.find(skip), npos) << r.out;
      EXPECT_NE(r.out.find("  devops   skipped (no source)"), npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find(skip), npos) << r.out;
      EXPECT_NE(r.out.find("Aborted."), npos) << r.out;
    }
  }
  // Without a question the plan is told all the same.
  auto forced = admin_on_terminal({"reindex", "--env", "sprint-42", "--force"}, "", no_devops);
  EXPECT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(forced.out.find(prompt), npos) << forced.out;
  EXPECT_LT(forced.out.find("Sources for bugs: "), forced.out.find(skip)) << forced.out;
  auto piped = admin({"reindex", "--env", "sprint-42"}, no_devops);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_LT(piped.err.find("Sources for bugs: "), piped.err.find(skip)) << piped.err;
  EXPECT_NE(piped.err.find(skip), npos) << piped.err;
}

}  // namespace
}  // namespace kesto
