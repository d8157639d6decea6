// What the real kesto-ingest records of the folders it reads, seen through what it stores and
// says: a home copied or moved elsewhere keeps working (changed files are picked up, the
// maintenance commands read the home's own staging tree), runs of several folders started
// together lose none of them, a stored document keeps its id against a newcomer, a link to a
// file of the same folder is read once, a corpus whose ids make no graph nodes raises no
// alarm, and `all --path` reads each axis from its own subfolder.

#include <set>
#include <string>
#include <vector>

#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::story_md;
using testing::write_file;

const stdfs::path kIngest = KESTO_BIN_DIR "/kesto-ingest";
const stdfs::path kAdmin = KESTO_BIN_DIR "/kesto-admin";

std::string decision_md(const std::string& id, const std::string& title, const std::string& decision) {
  return "---\nid: " + id + "\ntitle: " + title + "\nstatus: accepted\ndate: 2024-03-12\n---\n## Context\n" +
         "Exports written as Latin-1 broke umlauts (Größe, Maß).\n## Decision\n" + decision + "\n";
}

class IngestRecords : public testing::IngestHomeTest {
 protected:
  // kesto-ingest with kesto-convert beside it: folders outside the staging tree are converted.
  process::RunResult convert_ingest(std::vector<std::string> args, const process::Environment& extra = {}) {
    return run_program(kIngest, std::move(args), extra);
  }

  // Doc id -> chunk text of a collection of the store at `store_dir`.
  std::map<std::string, std::string> stored_in(const stdfs::path& store_dir, const std::string& collection) {
    std::map<std::string, std::string> out;
    if (!stdfs::exists(store_dir / "vectors.sqlite3")) return out;
    auto s = stores::LanceStore::open_existing(store_dir, collection);
    for (const auto& hit : s->list()) out[hit.doc_id()] += hit.text();
    return out;
  }

  // How many documents of a collection have the id (a document stored twice shows as 2 here
  // only by its chunks; the ids are what a query returns).
  std::multiset<std::string> stored_ids(const stdfs::path& store_dir, const std::string& collection) {
    std::multiset<std::string> out;
    for (const auto& [id, text] : stored_in(store_dir, collection)) out.insert(id);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Copied and moved homes.

TEST_F(IngestRecords, ACopiedOrMovedHomePicksUpChangesAndReadsItsOwnStaging) {
  struct Case {
    std::string name;
    std::vector<std::string> command;  // copies or moves `home` to the new place
    bool original_kept;
  };
  const std::vector<Case> cases{
      {"cp -a", {"cp", "-a"}, true},
      {"mv", {"mv"}, false},
  };
  int trial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path original = root / ("home-" + std::to_string(trial));
    const stdfs::path moved = root / ("elsewhere-" + std::to_string(trial));
    const stdfs::path docs = cwd / ("decisions-" + std::to_string(trial++));
    write_file(docs / "adrs" / "ADR-007.md", decision_md("ADR-007", "UTF-8 everywhere", "Every export is UTF-8."));
    write_file(docs / "stories" / "US-1042.md", story_md("US-1042", "Export keeps umlauts", "As a clerk."));
    auto first = convert_ingest({"specs", "--path", docs.string()}, {{"KESTO_HOME", original.string()}});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    std::vector<std::string> command = c.command;
    command.push_back(original.string());
    command.push_back(moved.string());
    ASSERT_EQ(process::run(command).exit_code, 0);
    write_file(docs / "adrs" / "ADR-007.md",
               decision_md("ADR-007", "UTF-8 everywhere", "Every export is UTF-8, with a byte-order mark for Excel."));

    const process::Environment there{{"KESTO_HOME", moved.string()}};
    auto again = convert_ingest({"specs", "--path", docs.string()}, there);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_FALSE(contains(again.err, "already ingested from")) << again.err;
    EXPECT_TRUE(contains(again.err, "Incremental specs ingest: 1 changed")) << again.err;
    const auto docs_there = stored_in(moved / "data", "001_dev_specs");
    ASSERT_TRUE(docs_there.count("ADR-007")) << again.err;
    EXPECT_TRUE(contains(docs_there.at("ADR-007"), "byte-order mark")) << again.err;
    EXPECT_TRUE(docs_there.count("US-1042")) << again.err;
    if (c.original_kept) {
      EXPECT_FALSE(contains(stored_in(original / "data", "001_dev_specs").at("ADR-007"), "byte-order mark"))
          << "the original home is not written";
    }

    const std::string own_staging = (moved / "staging" / "demo-project" / "specs").string();
    for (const auto& admin :
         std::vector<std::vector<std::string>>{{"rebuild-graph", "--force"}, {"reindex", "--force"}}) {
      SCOPED_TRACE(admin.front());
      auto r = run_program(kAdmin, admin, there);
      EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
      const std::string said = r.err + r.out;
      EXPECT_TRUE(contains(said, own_staging)) << said;
      EXPECT_FALSE(contains(said, original.string())) << said;
    }
    const auto after = stored_in(moved / "data", "001_dev_specs");
    ASSERT_TRUE(after.count("ADR-007"));
    EXPECT_TRUE(contains(after.at("ADR-007"), "byte-order mark"));
    EXPECT_TRUE(after.count("US-1042"));
  }
}

TEST_F(IngestRecords, ARecordOfAnEarlierVersionNamingAnotherHomesStagingIsRemappedOnce) {
  const stdfs::path docs = cwd / "decisions";
  write_file(docs / "adrs" / "ADR-007.md", decision_md("ADR-007", "UTF-8 everywhere", "Every export is UTF-8."));
  ASSERT_EQ(convert_ingest({"specs", "--path", docs.string()}).exit_code, 0);
  // Earlier versions recorded the staging folder by its absolute path, under the key of that
  // path: the record a copy of their home carries names the original's staging tree.
  const stdfs::path elsewhere = root / "elsewhere";
  ASSERT_EQ(process::run({"cp", "-a", home.string(), elsewhere.string()}).exit_code, 0);
  const stdfs::path old_staging = home / "staging" / "demo-project" / "specs";
  std::vector<stdfs::path> records;
  for (const auto& entry : stdfs::directory_iterator(elsewhere / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("md_manifest_001_dev_specs.") && name.ends_with(".json")) records.push_back(entry.path());
  }
  ASSERT_EQ(records.size(), 1u);
  Value record = json::read_file(records.front());
  record["source"] = old_staging.string();
  stdfs::remove(records.front());
  const stdfs::path old_name =
      elsewhere / "data" /
      ingestion::staging_scope_manifest_name("001_dev_specs", preingest::source_index::source_key(old_staging));
  fs::atomic_write_text(old_name, json::dump(record, json::state_file_style()));
  stdfs::remove_all(home);

  const process::Environment there{{"KESTO_HOME", elsewhere.string()}};
  const std::string remapped = "names the staging folder " + old_staging.string() + " of another home";
  struct Step {
    std::string name;
    std::string decision;  // the new text of the decision; empty: unchanged
    bool told;             // the remapping is said
    std::string outcome;
  };
  const std::vector<Step> steps{
      {"unchanged, first run of the copy", "", true, "up to date"},
      {"unchanged again", "", false, "up to date"},
      {"a changed file", "Every export is UTF-8 now.", false, "Incremental specs ingest: 1 changed"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.decision.empty()) {
      write_file(docs / "adrs" / "ADR-007.md", decision_md("ADR-007", "UTF-8 everywhere", step.decision));
    }
    auto r = convert_ingest({"specs", "--path", docs.string()}, there);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(contains(r.err, remapped), step.told) << r.err;
    EXPECT_TRUE(contains(r.err, step.outcome)) << r.err;
    EXPECT_FALSE(stdfs::exists(old_name)) << "the record is rewritten in the new form";
  }
  EXPECT_TRUE(contains(stored_in(elsewhere / "data", "001_dev_specs").at("ADR-007"), "UTF-8 now"));
}

// ---------------------------------------------------------------------------------------------
// Runs started together.

TEST_F(IngestRecords, ThreeRunsOfThreeFoldersAtOnceLoseNoFolder) {
  constexpr int kTrials = 20;
  const std::vector<std::string> folders{"billing", "payroll", "mobile"};
  const std::vector<std::string> ids{"ADR-101", "ADR-202", "ADR-303"};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    write_file(cwd / folders[i] / "adrs" / (ids[i] + ".md"),
               decision_md(ids[i], "Entscheidung für " + folders[i], "Each team keeps its own ledger."));
  }
  std::string script;
  for (const auto& folder : folders) {
    script += process::shell_join({kIngest.string(), "specs", "--path", folder}) + " 2>" + folder + ".err & ";
  }
  script += "for p in $(jobs -p); do wait $p || echo failed; done";
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const stdfs::path trial_home = root / ("home-" + std::to_string(trial));
    process::RunOptions options;
    options.env = env;
    (*options.env)["KESTO_HOME"] = trial_home.string();
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(240);
    auto r = process::run({"/bin/sh", "-c", script}, options);
    std::string logs;
    for (const auto& folder : folders) logs += testing::read_file(cwd / (folder + ".err"));
    ASSERT_EQ(r.exit_code, 0) << logs;
    EXPECT_FALSE(contains(r.out, "failed")) << logs;
    EXPECT_FALSE(contains(logs, "belong to no registered source")) << logs;
    EXPECT_EQ(stored_ids(trial_home / "data", "001_dev_specs"), (std::multiset<std::string>(ids.begin(), ids.end())))
        << logs;
    const Value index = json::read_file(trial_home / "staging" / "demo-project" / "specs.sources.json")["sources"];
    EXPECT_EQ(index.size(), folders.size()) << index.dump() << logs;
    // The next run of any folder finds everything recorded and changes nothing.
    auto again = run_program(kIngest, {"specs", "--path", folders[0]}, {{"KESTO_HOME", trial_home.string()}});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "up to date")) << again.err;
    EXPECT_EQ(stored_ids(trial_home / "data", "001_dev_specs"), (std::multiset<std::string>(ids.begin(), ids.end())))
        << again.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Documents of one folder.

TEST_F(IngestRecords, TheStoredDocumentKeepsItsIdAgainstANewcomer) {
  const stdfs::path docs = cwd / "decisions";
  write_file(docs / "zz-utf8.md", decision_md("ADR-007", "UTF-8 everywhere", "Every export is UTF-8."));
  ASSERT_EQ(convert_ingest({"specs", "--path", "decisions"}).exit_code, 0);
  // Sorted first by path, the newcomer would win if the order of paths decided.
  write_file(docs / "aa-latin1.md", decision_md("ADR-007", "Latin-1 stays", "Exports stay Latin-1 for the mainframe."));
  for (const auto& extra : std::vector<std::string>{"", "--full"}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> args{"specs", "--path", "decisions"};
    if (!extra.empty()) args.push_back(extra);
    auto r = convert_ingest(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "skipping decisions/aa-latin1.md: document id 'ADR-007' is also the id of "
                         "decisions/zz-utf8.md in the same folder, which is kept"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "skipping " + (home / "staging").string())) << r.err;
    const auto stored_docs = stored("001_dev_specs");
    ASSERT_TRUE(stored_docs.count("ADR-007")) << r.err;
    EXPECT_TRUE(contains(stored_docs.at("ADR-007"), "Every export is UTF-8")) << stored_docs.at("ADR-007");
    EXPECT_FALSE(contains(stored_docs.at("ADR-007"), "mainframe")) << stored_docs.at("ADR-007");
  }
}

TEST_F(IngestRecords, AFullRunSkipsAndNamesFilesAsAnIncrementalRunDoes) {
  struct Case {
    std::string axis, folder, file, content, skipped, collection, kept_id;
  };
  const std::vector<Case> cases{
      {"bugs", "bug-mirror", "BUG-1.json", R"json({"id": "BUG-1", "title": "Export stops at ä")json",
       "skipping BUG-1.json: invalid JSON", "001_dev_bug_memory", "BUG-2291"},
      {"specs", "decisions", "adrs/blob.md", std::string("\x00\x01 nicht Text", 13),
       "skipping decisions/adrs/blob.md: decisions/adrs/blob.md is not text", "001_dev_specs", "ADR-007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    write_file(cwd / c.folder / c.file, c.content);
    if (c.axis == "bugs") {
      write_file(cwd / c.folder / "BUG-2291.json",
                 R"json({"id": "BUG-2291", "title": "CSV export stops at umlauts", "status": "resolved"})json");
    } else {
      write_file(cwd / c.folder / "adrs" / "ADR-007.md", decision_md("ADR-007", "UTF-8 everywhere", "Every export."));
    }
    for (const auto& extra : std::vector<std::string>{"--full", ""}) {
      SCOPED_TRACE(extra);
      write_file(cwd / c.folder / c.file, c.content + extra);  // changed, so that the incremental run reads it
      std::vector<std::string> args{c.axis, "--path", c.folder};
      if (!extra.empty()) args.push_back(extra);
      auto r = convert_ingest(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(contains(r.err, c.skipped)) << r.err;
      EXPECT_FALSE(contains(r.err, "skipping " + (home / "staging").string())) << r.err;
      EXPECT_TRUE(ids(c.collection).count(c.kept_id)) << r.err;
    }
  }
}

TEST_F(IngestRecords, ALinkToAFileOfTheSameFolderIsReadOnce) {
  struct Case {
    std::string name;
    bool converted;
  };
  for (const auto& c : std::vector<Case>{{"converted", true}, {"read as it is", false}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path docs = cwd / ("adr-" + std::string(c.converted ? "converted" : "plain"));
    const stdfs::path outside = cwd / "outside-notes.md";
    write_file(outside, "# Notes kept elsewhere\nNothing of the folder.\n");
    for (const auto& [folder, id] :
         std::vector<std::pair<std::string, std::string>>{{"adr-001", "ADR-001"}, {"adr-002", "ADR-002"}}) {
      write_file(docs / folder / "index.md", decision_md(id, "Décision " + id, "Keep one record per decision."));
      stdfs::create_symlink("index.md", docs / folder / "README.md");
    }
    // A link whose target lies outside the folder is not read at all.
    stdfs::create_symlink(outside, docs / "elsewhere.md");
    stdfs::remove_all(home);
    auto r =
        c.converted ? convert_ingest({"specs", "--path", docs.string()}) : ingest({"specs", "--path", docs.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_TRUE(contains(r.err + r.out, "2 link(s) to files inside the folder")) << r.err << r.out;
    EXPECT_EQ(stored_ids(store, "001_dev_specs"), (std::multiset<std::string>{"ADR-001", "ADR-002"})) << r.err;
    auto again =
        c.converted ? convert_ingest({"specs", "--path", docs.string()}) : ingest({"specs", "--path", docs.string()});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "up to date")) << again.err;
  }
}

// ---------------------------------------------------------------------------------------------
// The opening every axis shares.

TEST_F(IngestRecords, EveryAxisOpensItsRunTheSameWay) {
  struct Case {
    std::string axis, collection, record, file, text;
  };
  const std::vector<Case> cases{
      {"specs", "001_dev_specs", "md_manifest_001_dev_specs.json", "adrs/ADR-007.md",
       decision_md("ADR-007", "UTF-8 everywhere", "Every export.")},
      {"bugs", "001_dev_bug_memory", "md_manifest_001_dev_bug_memory.json", "BUG-2291.json",
       R"json({"id": "BUG-2291", "title": "CSV export stops at umlauts (ä)", "status": "resolved"})json"},
      {"devops", "001_dev_devops", "md_manifest_001_dev_devops.json", "WI-88.md",
       "---\nid: WI-88\ntitle: Export in UTF-8\nwork_item_type: Feature\nstate: Active\n---\nUTF-8 (Größe).\n"},
      {"code", "001_dev_code", "code_manifest_001_dev_code.json", "src/csv_writer.py",
       "def write(rows):\n    return '\\n'.join(rows)  # UTF-8, Größe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    const stdfs::path folder = cwd / ("opened-" + c.axis);
    write_file(folder / c.file, c.text);
    auto refused = convert_ingest({c.axis, "--path", folder.string(), "--persist-dir", (root / "other").string()});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_TRUE(contains(refused.err, "conflicts with the configured store")) << refused.err;
    EXPECT_FALSE(stdfs::exists(root / "other")) << refused.err;

    auto r = convert_ingest({c.axis, "--path", folder.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string target = "Target: project=demo-project (id=001) env=dev collection=" + c.collection + " store=";
    const auto at = r.err.find(target);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(target, at + 1), std::string::npos) << "said once: " << r.err;
    // The run held its collection's record lock.
    EXPECT_TRUE(stdfs::exists(fs::FileLock::lock_path_for(store / c.record))) << r.err;
    EXPECT_EQ(ids(c.collection).size(), 1u) << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// The graph check and `all`.

TEST_F(IngestRecords, PlainMarkdownWithoutCanonicalIdsRaisesNoGraphAlarm) {
  const stdfs::path docs = cwd / "adr";
  write_file(docs / "0001-record-architecture-decisions.md",
             "# 1. Record architecture decisions\n\nDate: 2024-03-12\n\n## Status\n\nAccepted\n\n## Decision\n\nWe "
             "will use Architecture Decision Records, as described by Michael Nygard.\n");
  write_file(docs / "0002-use-utf8.md", "# 2. Use UTF-8\n\n## Decision\n\nEvery export is UTF-8 (Größe).\n");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = convert_ingest({"specs", "--path", "adr"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "The graph holds nothing of specs")) << r.err;
    EXPECT_FALSE(contains(r.err, "feeding it again")) << r.err;
  }
}

TEST_F(IngestRecords, AllReadsEachAxisFromItsOwnSubfolder) {
  const stdfs::path sample = cwd / "sample";
  write_file(sample / "specs" / "adrs" / "ADR-007.md", decision_md("ADR-007", "UTF-8 everywhere", "Every export."));
  write_file(sample / "bugs" / "BUG-2291.json",
             R"({"id": "BUG-2291", "title": "CSV export stops at umlauts", "severity": "high", "status": "resolved",)"
             R"( "symptom": "The writer stops at the first non-ASCII byte (ä).", "root_cause": "A Latin-1 codec.",)"
             R"( "fix_summary": "A UTF-8 writer.", "resolved": "2024-02-01"})");
  write_file(sample / "devops" / "features" / "WI-88.md",
             "---\nid: WI-88\ntitle: Export in UTF-8\nwork_item_type: Feature\nstate: Active\nchanged_date: "
             "2026-04-02T09:15:00Z\n---\n"
             "The export writes UTF-8 (Größe).\n");
  auto r = convert_ingest({"all", "--path", "sample"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const std::string axis : {"specs", "bugs", "devops"}) {
    EXPECT_TRUE(contains(r.err, "reading " + axis + " from " + (stdfs::path("sample") / axis).string())) << r.err;
  }
  EXPECT_EQ(ids("001_dev_specs"), (std::set<std::string>{"ADR-007"})) << r.err;
  EXPECT_EQ(ids("001_dev_bug_memory"), (std::set<std::string>{"BUG-2291"})) << r.err;
  EXPECT_EQ(ids("001_dev_devops").size(), 1u) << r.err;

  // A folder without those subfolders is read whole by every axis, as before.
  const stdfs::path flat = cwd / "flat";
  write_file(flat / "ADR-008.md", decision_md("ADR-008", "Dates in ISO 8601", "Every date is ISO 8601."));
  auto flat_run = convert_ingest({"all", "--path", "flat"});
  EXPECT_FALSE(contains(flat_run.err, "reading specs from")) << flat_run.err;
  EXPECT_TRUE(ids("001_dev_specs").count("ADR-008")) << flat_run.err;
}

}  // namespace
}  // namespace kesto
