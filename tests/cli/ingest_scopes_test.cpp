// What an ingest may remove: the real kesto-ingest in a temporary home, with the small local
// embedding model and no converter beside it. A run removes only documents that vanished from
// the folder it reads, never empties an axis because its folder came up empty, and skips a
// file it cannot decode once instead of on every run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "kesto/core/digest.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::read_file;
using testing::story_md;
using testing::write_file;

std::string bug_json(const std::string& id, const std::string& title, const std::string& spec) {
  return R"({
  "id": ")" +
         id + R"(",
  "title": ")" +
         title + R"(",
  "symptom": "Der Export bricht bei Umlauten ab — the CSV writer stops at the first non-ASCII byte.",
  "root_cause": "The encoder was opened in ASCII mode.",
  "fix_summary": "Open the writer as UTF-8 and add a regression fixture with Grüße and Ærøskøbing.",
  "severity": "high",
  "epic": "EPIC-12",
  "status": "Resolved",
  "related_spec": ")" +
         spec + R"(",
  "related_adr": "ADR-007",
  "related_pr": 4417,
  "files_touched": ["src/export/csv_writer.py", "tests/export/test_csv.py"],
  "pattern_tags": ["encoding", "export"],
  "resolved": "2024-03-18",
  "resolved_by": "Päivi Korhonen"
})";
}

class IngestScopes : public testing::IngestHomeTest {
 protected:
  // The manifest files of a collection in the store, by name.
  std::set<std::string> manifests(const std::string& collection) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(store)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("md_manifest_" + collection, 0) == 0) out.insert(name);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// An empty source never silently empties an axis.

TEST_F(IngestScopes, AnEmptyOrWrongKindFolderStopsBeforeRemovingTheAxis) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> empty_it;
  };
  const std::vector<Case> cases{
      {"empty folder", [](const stdfs::path&) {}},
      {"Markdown where bug JSON is read",
       [](const stdfs::path& dir) {
         write_file(dir / "BUG-2291.md", "# BUG-2291 — CSV export stops at umlauts\n\nConverted text.\n");
         write_file(dir / "notes" / "triage.md", "# Triage notes\n\nSee US-1042.\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path dir = cwd / "bug-mirror";
    stdfs::remove_all(dir);
    stdfs::remove_all(store);
    write_file(dir / "BUG-2291.json", bug_json("BUG-2291", "CSV export stops at umlauts", "US-1042"));
    write_file(dir / "2024" / "BUG-2304.json", bug_json("BUG-2304", "Exporter drops the BOM", "US-1042"));
    ASSERT_EQ(ingest({"bugs", "--path", "bug-mirror"}).exit_code, 0);
    ASSERT_EQ(ids("001_dev_bug_memory"), (std::set<std::string>{"BUG-2291", "BUG-2304"}));
    const auto before = manifests("001_dev_bug_memory");

    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    c.empty_it(dir);
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--full"}}) {
      std::vector<std::string> args{"bugs", "--path", "bug-mirror"};
      args.insert(args.end(), extra.begin(), extra.end());
      auto refused = ingest(args);
      EXPECT_EQ(refused.exit_code, 2) << refused.err;
      EXPECT_TRUE(contains(refused.err, "No bugs files in bug-mirror, but the manifest lists 2 document(s) from it"))
          << refused.err;
      EXPECT_TRUE(contains(refused.err, "add --yes")) << refused.err;
      EXPECT_EQ(ids("001_dev_bug_memory").size(), 2u) << "nothing deleted";
      EXPECT_EQ(manifests("001_dev_bug_memory"), before);
    }

    auto confirmed = ingest({"bugs", "--path", "bug-mirror", "--yes"});
    EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err;
    EXPECT_TRUE(contains(confirmed.err, "Incremental bugs ingest: 0 changed, 2 removed (of 0 file(s))."))
        << confirmed.err;
    EXPECT_TRUE(ids("001_dev_bug_memory").empty());
    EXPECT_TRUE(contains(ingest({"bugs", "--path", "bug-mirror"}).err, "Bugs up to date — 0 file(s), 0 changed."));
  }
}

TEST_F(IngestScopes, AnEmptyCodeTreeStopsBeforeRemovingTheAxis) {
  write_file(cwd / "tree" / "export" / "csv_writer.py", "def write(rows):\n    return 'ä'.join(rows)\n");
  write_file(cwd / "tree" / "web" / "Export.tsx", "export const Export = () => <button>Exportieren</button>;\n");
  ASSERT_EQ(ingest({"code", "--path", "tree"}).exit_code, 0);
  ASSERT_EQ(ids("001_dev_code").size(), 2u);
  const std::string manifest = read_file(code_manifest(cwd / "tree"));

  stdfs::remove_all(cwd / "tree");
  write_file(cwd / "tree" / "README.md", "# Not code\n");
  auto refused = ingest({"code", "--path", "tree"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_TRUE(contains(refused.err, "No code files in tree, but the manifest lists 2 document(s) from it"))
      << refused.err;
  EXPECT_EQ(ids("001_dev_code").size(), 2u) << "nothing deleted";
  EXPECT_EQ(read_file(code_manifest(cwd / "tree")), manifest);

  auto help = ingest({"code", "--help"});
  EXPECT_TRUE(contains(help.out, "--yes")) << help.out;

  auto confirmed = ingest({"code", "--path", "tree", "--yes"});
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err;
  EXPECT_TRUE(contains(confirmed.err, "Incremental code ingest: 0 changed, 2 removed (of 0 file(s))."))
      << confirmed.err;
  EXPECT_TRUE(ids("001_dev_code").empty());
}

// ---------------------------------------------------------------------------------------------
// Two folders of one axis coexist.

TEST_F(IngestScopes, TwoBugFoldersKeepEachOthersDocuments) {
  write_file(cwd / "payments" / "BUG-2291.json", bug_json("BUG-2291", "CSV export stops at umlauts", "US-1042"));
  write_file(cwd / "payments" / "BUG-2292.json", bug_json("BUG-2292", "Refund total rounds twice", "US-1043"));
  write_file(cwd / "mobile" / "BUG-3105.json", bug_json("BUG-3105", "Offline queue loses edits", "US-2001"));
  write_file(cwd / "mobile" / "android" / "BUG-3106.json", bug_json("BUG-3106", "Sync spinner never stops", "US-2002"));

  ASSERT_EQ(ingest({"bugs", "--path", "payments"}).exit_code, 0);
  auto second = ingest({"bugs", "--path", "mobile"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(contains(second.err, "Incremental bugs ingest: 2 changed, 0 removed (of 2 file(s)).")) << second.err;
  const std::set<std::string> all{"BUG-2291", "BUG-2292", "BUG-3105", "BUG-3106"};
  EXPECT_EQ(ids("001_dev_bug_memory"), all);

  for (const char* folder : {"payments", "mobile"}) {
    auto again = ingest({"bugs", "--path", folder});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "Bugs up to date — 2 file(s), 0 changed.")) << folder << "\n" << again.err;
  }
  EXPECT_EQ(ids("001_dev_bug_memory"), all);
  auto full = ingest({"bugs", "--path", "mobile", "--full"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_FALSE(contains(full.err, "pruned")) << full.err;
  EXPECT_EQ(ids("001_dev_bug_memory"), all);

  stdfs::remove(cwd / "payments" / "BUG-2292.json");
  auto removal = ingest({"bugs", "--path", "payments"});
  EXPECT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_TRUE(contains(removal.err, "Incremental bugs ingest: 0 changed, 1 removed (of 1 file(s)).")) << removal.err;
  EXPECT_EQ(ids("001_dev_bug_memory"), (std::set<std::string>{"BUG-2291", "BUG-3105", "BUG-3106"}));
  EXPECT_TRUE(contains(ingest({"bugs", "--path", "mobile"}).err, "Bugs up to date — 2 file(s), 0 changed."));
}

TEST_F(IngestScopes, TwoSpecFoldersKeepEachOthersDocuments) {
  write_file(cwd / "checkout" / "stories" / "US-1042.md", story_md("US-1042", "Export keeps umlauts", "As a clerk"));
  write_file(cwd / "checkout" / "adrs" / "ADR-007.md",
             "---\nid: ADR-007\ntitle: UTF-8 everywhere\nstatus: accepted\n---\n## Context\nBUG-2291 showed it.\n");
  write_file(cwd / "mobile" / "stories" / "US-2001.md", story_md("US-2001", "Offline edits survive", "As a rider"));

  ASSERT_EQ(ingest({"specs", "--path", "checkout"}).exit_code, 0);
  ASSERT_EQ(ingest({"specs", "--path", "mobile"}).exit_code, 0);
  const std::set<std::string> all{"US-1042", "ADR-007", "US-2001"};
  EXPECT_EQ(ids("001_dev_specs"), all);
  EXPECT_TRUE(contains(ingest({"specs", "--path", "checkout"}).err, "Specs up to date — 2 file(s), 0 changed."));
  EXPECT_TRUE(contains(ingest({"specs", "--path", "mobile"}).err, "Specs up to date — 1 file(s), 0 changed."));
  EXPECT_EQ(ids("001_dev_specs"), all);

  stdfs::remove(cwd / "checkout" / "adrs" / "ADR-007.md");
  auto removal = ingest({"specs", "--path", "checkout"});
  EXPECT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_EQ(ids("001_dev_specs"), (std::set<std::string>{"US-1042", "US-2001"}));
}

TEST_F(IngestScopes, ACollidingDocumentIdStaysWithTheFolderThatHadItFirst) {
  // Neither file carries an id of its own, so both take their relative path.
  const stdfs::path first = cwd / "team-a";
  const stdfs::path second = cwd / "team-b";
  write_file(first / "specs" / "story-1.md", story_md("", "Ordering from the kiosk", "Team A's kiosk story"));
  write_file(second / "specs" / "story-1.md", story_md("", "Ordering from the app", "Team B's app story"));
  write_file(second / "specs" / "story-2.md", story_md("US-2002", "Paying in the app", "Team B's payment story"));

  ASSERT_EQ(ingest({"specs", "--path", "team-a"}).exit_code, 0);
  auto clash = ingest({"specs", "--path", "team-b"});
  EXPECT_EQ(clash.exit_code, 0) << clash.err;
  EXPECT_TRUE(contains(clash.err, "skipping story-1.md: document id 'specs/story-1.md' is already ingested from " +
                                      preingest::source_index::resolve_source(first).string()))
      << clash.err;
  auto docs = stored("001_dev_specs");
  ASSERT_TRUE(docs.count("specs/story-1.md"));
  EXPECT_TRUE(contains(docs["specs/story-1.md"], "Team A's kiosk story")) << "the first folder's document is kept";
  EXPECT_TRUE(docs.count("US-2002"));

  // The clash is reported again on every run, until it is resolved.
  auto again = ingest({"specs", "--path", "team-b"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(contains(again.err, "skipping story-1.md: document id 'specs/story-1.md'")) << again.err;
  EXPECT_TRUE(contains(stored("001_dev_specs")["specs/story-1.md"], "Team A's kiosk story"));
  EXPECT_TRUE(contains(ingest({"specs", "--path", "team-a"}).err, "Specs up to date — 1 file(s), 0 changed."));

  // Once the first folder lets the id go, the second folder's file takes it.
  stdfs::remove(first / "specs" / "story-1.md");
  write_file(first / "specs" / "story-9.md", story_md("US-1009", "Kiosk receipts", "Team A's receipt story"));
  ASSERT_EQ(ingest({"specs", "--path", "team-a"}).exit_code, 0);
  EXPECT_FALSE(ids("001_dev_specs").count("specs/story-1.md"));
  auto takes = ingest({"specs", "--path", "team-b"});
  EXPECT_EQ(takes.exit_code, 0) << takes.err;
  EXPECT_FALSE(contains(takes.err, "already ingested from")) << takes.err;
  docs = stored("001_dev_specs");
  EXPECT_TRUE(contains(docs["specs/story-1.md"], "Team B's app story"));
  EXPECT_TRUE(docs.count("US-1009"));
  EXPECT_TRUE(contains(ingest({"specs", "--path", "team-b"}).err, "Specs up to date — 2 file(s), 0 changed."));
}

TEST_F(IngestScopes, AFolderThatIsGoneLetsItsDocumentIdsGo) {
  write_file(cwd / "old-name" / "stories" / "story-1.md", story_md("", "Kiosk ordering", "Before the rename"));
  ASSERT_EQ(ingest({"specs", "--path", "old-name"}).exit_code, 0);
  stdfs::rename(cwd / "old-name", cwd / "new-name");
  write_file(cwd / "new-name" / "stories" / "story-1.md", story_md("", "Kiosk ordering", "After the rename"));
  auto renamed = ingest({"specs", "--path", "new-name"});
  EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_FALSE(contains(renamed.err, "already ingested from")) << renamed.err;
  EXPECT_TRUE(contains(stored("001_dev_specs")["stories/story-1.md"], "After the rename"));
  EXPECT_TRUE(contains(ingest({"specs", "--path", "new-name"}).err, "Specs up to date — 1 file(s), 0 changed."));
}

TEST_F(IngestScopes, AFolderReadBeforeItWasConvertedLetsItsIdsGoToItsStagedCopy) {
  const stdfs::path folder = cwd / "checkout";
  write_file(folder / "stories" / "US-1042.md", story_md("US-1042", "Export keeps umlauts", "Read directly"));
  ASSERT_EQ(ingest({"specs", "--path", "checkout"}).exit_code, 0);
  const stdfs::path raw_manifest =
      store / ingestion::staging_scope_manifest_name("001_dev_specs", preingest::source_index::source_key(folder));
  ASSERT_TRUE(stdfs::exists(raw_manifest));

  // The converter, run later, staged the same folder under its own key.
  const stdfs::path axis_root = home / "staging" / "demo-project" / "specs";
  std::string key;
  {
    testing::ScopedEnv scoped_home("KESTO_HOME", home.string());
    testing::ScopedEnv scoped_staging("KESTO_STAGING_DIR", std::nullopt);
    key = preingest::source_index::record_source("demo-project", "specs", folder, 1);
  }
  write_file(axis_root / key / "stories" / "US-1042.md", story_md("US-1042", "Export keeps umlauts", "Converted copy"));
  auto staged = ingest({"specs", "--path", axis_root.string()});
  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_FALSE(contains(staged.err, "already ingested from")) << staged.err;
  EXPECT_TRUE(contains(stored("001_dev_specs")["US-1042"], "Converted copy"));
  EXPECT_FALSE(ingestion::load_staging_ingest_manifest(raw_manifest).contains("stories/US-1042.md"));
  EXPECT_TRUE(
      contains(ingest({"specs", "--path", axis_root.string()}).err, "Specs up to date — 1 file(s), 0 changed."));
}

// ---------------------------------------------------------------------------------------------
// Manifests written before folders had scopes of their own.

TEST_F(IngestScopes, AnOldSingleManifestKeepsWorking) {
  const std::string collection = "001_dev_bug_memory";
  write_file(cwd / "payments" / "BUG-2291.json", bug_json("BUG-2291", "CSV export stops at umlauts", "US-1042"));
  write_file(cwd / "payments" / "BUG-2292.json", bug_json("BUG-2292", "Refund total rounds twice", "US-1043"));
  ASSERT_EQ(ingest({"bugs", "--path", "payments"}).exit_code, 0);
  // The one manifest per collection that earlier versions kept, for the folder they read last.
  for (const auto& name : manifests(collection)) stdfs::remove(store / name);
  Value files = Value::object();
  for (const char* name : {"BUG-2291", "BUG-2292"}) {
    Value entry = Value::object();
    entry["doc_id"] = name;
    entry["sig"] = "h:" + digest::sha1_hex(read_file(cwd / "payments" / (std::string(name) + ".json")));
    files[std::string(name) + ".json"] = entry;
  }
  Value legacy = Value::object();
  legacy["files"] = files;
  legacy["version"] = 2;
  const stdfs::path legacy_path = store / ("md_manifest_" + collection + ".json");
  write_file(legacy_path, json::dump(legacy, json::state_file_style()));

  auto unchanged = ingest({"bugs", "--path", "payments"});
  EXPECT_EQ(unchanged.exit_code, 0) << unchanged.err;
  EXPECT_TRUE(contains(unchanged.err, "Bugs up to date — 2 file(s), 0 changed.")) << unchanged.err;

  // Another folder leaves the documents the old manifest describes in place.
  write_file(cwd / "mobile" / "BUG-3105.json", bug_json("BUG-3105", "Offline queue loses edits", "US-2001"));
  auto other = ingest({"bugs", "--path", "mobile"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_TRUE(contains(other.err, "Incremental bugs ingest: 1 changed, 0 removed (of 1 file(s)).")) << other.err;
  EXPECT_EQ(ids(collection), (std::set<std::string>{"BUG-2291", "BUG-2292", "BUG-3105"}));
  EXPECT_TRUE(contains(ingest({"bugs", "--path", "payments"}).err, "Bugs up to date — 2 file(s), 0 changed."));

  // After a change the folder keeps a manifest of its own and the old one no longer names its files.
  write_file(cwd / "payments" / "BUG-2293.json", bug_json("BUG-2293", "Invoice PDF shows ? for ß", "US-1044"));
  auto changed = ingest({"bugs", "--path", "payments"});
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_TRUE(contains(changed.err, "Incremental bugs ingest: 1 changed, 0 removed (of 3 file(s)).")) << changed.err;
  EXPECT_FALSE(stdfs::exists(legacy_path));
  stdfs::remove(cwd / "payments" / "BUG-2291.json");
  auto removal = ingest({"bugs", "--path", "payments"});
  EXPECT_TRUE(contains(removal.err, "Incremental bugs ingest: 0 changed, 1 removed (of 2 file(s)).")) << removal.err;
  EXPECT_EQ(ids(collection), (std::set<std::string>{"BUG-2292", "BUG-2293", "BUG-3105"}));
}

// ---------------------------------------------------------------------------------------------
// Files that cannot be decoded, and files that cannot be read.

TEST_F(IngestScopes, AnUndecodableCodeFileIsSkippedOnce) {
  write_file(cwd / "tree" / "export" / "csv_writer.py", "def write(rows):\n    return ';'.join(rows)\n");
  write_file(cwd / "tree" / "legacy" / "umlaute.py", std::string("# Gr\xfc\xdf"
                                                                 "e aus K\xf6ln\nNAME = 'M\xfcller'\n"));
  auto first = ingest({"code", "--path", "tree"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(contains(first.err, "skipping umlaute.py: ")) << first.err;
  for (int run = 2; run <= 3; ++run) {
    auto r = ingest({"code", "--path", "tree"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Code axis up to date — 2 file(s), 0 changed.")) << "run " << run << "\n" << r.err;
  }
  // A full run records it the same way.
  auto full = ingest({"code", "--path", "tree", "--full"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_TRUE(contains(full.err, "skipping legacy/umlaute.py: ")) << full.err;
  EXPECT_TRUE(contains(ingest({"code", "--path", "tree"}).err, "Code axis up to date — 2 file(s), 0 changed."));
  // Once it changes, it is read again.
  write_file(cwd / "tree" / "legacy" / "umlaute.py", "# Grüße aus Köln\nNAME = 'Müller'\n");
  auto fixed = ingest({"code", "--path", "tree"});
  EXPECT_TRUE(contains(fixed.err, "Incremental code ingest: 1 changed, 0 removed (of 2 file(s)).")) << fixed.err;
  EXPECT_TRUE(ids("001_dev_code").count("legacy/umlaute.py"));
}

TEST_F(IngestScopes, UndecodableProseFilesAreSkippedOnce) {
  write_file(cwd / "board" / "features" / "FEAT-88.md",
             "---\nid: FEAT-88\ntitle: Offline-Modus\ntype: Feature\nstate: Active\n---\nRelated: US-2001.\n");
  write_file(cwd / "board" / "pbi" / "PBI-412.md",
             std::string("---\nid: PBI-412\ntitle: Caf\xe9 mode\n---\nLatin-1 bytes, not UTF-8.\n"));
  write_file(cwd / "bugs" / "BUG-2291.json", bug_json("BUG-2291", "CSV export stops at umlauts", "US-1042"));
  write_file(cwd / "bugs" / "BUG-2299.json", "{ \"id\": \"BUG-2299\", \"title\": ");
  struct Case {
    std::string axis, folder, file, up_to_date;
  };
  for (const auto& c :
       std::vector<Case>{{"devops", "board", "PBI-412.md", "DevOps up to date — 2 file(s), 0 changed."},
                         {"bugs", "bugs", "BUG-2299.json", "Bugs up to date — 2 file(s), 0 changed."}}) {
    SCOPED_TRACE(c.axis);
    auto first = ingest({c.axis, "--path", c.folder});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(contains(first.err, "skipping " + c.file + ": ")) << first.err;
    for (int run = 2; run <= 3; ++run) {
      auto r = ingest({c.axis, "--path", c.folder});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(contains(r.err, c.up_to_date)) << "run " << run << "\n" << r.err;
    }
  }
}

// Whether the current user can still read a file that has no permission bits (root can).
bool readable_despite_mode(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_F(IngestScopes, AnUnreadableFileIsRetriedUntilItCanBeRead) {
  write_file(cwd / "tree" / "export" / "csv_writer.py", "def write(rows):\n    return ';'.join(rows)\n");
  write_file(cwd / "tree" / "secrets" / "locked.py", "TOKEN_ENV = 'KESTO_API_KEYS'\n");
  write_file(cwd / "board" / "FEAT-88.md", "---\nid: FEAT-88\ntitle: Offline-Modus\n---\nSee US-2001.\n");
  write_file(cwd / "board" / "PBI-413.md", "---\nid: PBI-413\ntitle: Locked item\n---\nBody.\n");
  const stdfs::path locked_code = cwd / "tree" / "secrets" / "locked.py";
  const stdfs::path locked_item = cwd / "board" / "PBI-413.md";
  ::chmod(locked_code.c_str(), 0);
  ::chmod(locked_item.c_str(), 0);
  if (readable_despite_mode(locked_code)) {
    ::chmod(locked_code.c_str(), 0644);
    ::chmod(locked_item.c_str(), 0644);
    GTEST_SKIP() << "this user reads files without read permission";
  }
  struct Case {
    std::vector<std::string> args;
    stdfs::path locked;
    std::string retried, locked_id, collection;
  };
  const std::vector<Case> cases{
      {{"code", "--path", "tree"},
       locked_code,
       "Incremental code ingest: 1 changed, 0 removed (of 2 file(s)).",
       "secrets/locked.py",
       "001_dev_code"},
      {{"devops", "--path", "board"},
       locked_item,
       "Incremental devops ingest: 1 changed, 0 removed (of 2 file(s)).",
       "PBI-413",
       "001_dev_devops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto first = ingest(c.args);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(contains(first.err, "skipping " + c.locked.filename().string())) << first.err;
    auto retry = ingest(c.args);
    EXPECT_EQ(retry.exit_code, 0) << retry.err;
    EXPECT_TRUE(contains(retry.err, c.retried)) << retry.err;
    ::chmod(c.locked.c_str(), 0644);
    auto readable = ingest(c.args);
    EXPECT_EQ(readable.exit_code, 0) << readable.err;
    EXPECT_TRUE(ids(c.collection).count(c.locked_id)) << readable.err;
  }
}

}  // namespace
}  // namespace kesto
