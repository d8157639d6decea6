// kesto-ingest as a user runs it: the real program in a temporary home and working directory,
// with the small local embedding model, no reranker and no language model, so nothing leaves
// the machine.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "kesto/cli/ingest_cli.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/stdio_session.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

extern char** environ;

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::folded;
using testing::read_file;
using testing::write_file;

const std::string kIngest = KESTO_BIN_DIR "/kesto-ingest";

class IngestCli : public testing::IngestHomeTest {
 protected:
  // doc id -> chunk ids stored in a collection.
  std::map<std::string, std::set<std::string>> stored(const std::string& collection) {
    std::map<std::string, std::set<std::string>> out;
    auto s = stores::LanceStore::open_existing(store, collection);
    for (const auto& hit : s->list()) out[hit.doc_id()].insert(hit.chunk_id());
    return out;
  }

  std::size_t chunk_rows(const std::string& collection) {
    return stores::LanceStore::open_existing(store, collection)->list().size();
  }

  // The manifest a prose run over `folder` keeps for `collection`.
  stdfs::path folder_manifest(const std::string& collection, const stdfs::path& folder) {
    return ingestion::record_file(store, collection, Axis::specs, folder, home);
  }

  bool has_node(const std::string& id) {
    graph::SqliteGraphStore g(store / "graph" / "001", true);
    auto [nodes, edges] = g.subgraph(id, 1);
    return std::any_of(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.id() == id; });
  }
};

// ---------------------------------------------------------------------------------------------
// Grammar.

TEST_F(IngestCli, RefusesBadArgumentsWithExitTwo) {
  const std::string slug_reason =
      "argument --project: Invalid project slug 'Foo': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a "
      "letter, max 32 chars, [a-z0-9-] only).";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "usage: kesto-ingest"},
      {{"specs", "--project", "Foo"}, "kesto-ingest specs: error: " + slug_reason},
      {{"bindings", "--project", "Foo"}, "kesto-ingest bindings: error: " + slug_reason},
      {{"code", "--project", std::string(33, 'a')}, "Invalid project slug"},
      {{"specs", "--env", "PRD"}, "('dev', 'col', 'pre', 'prd')."},
      {{"specs", "--reasoning-effort", "extreme"}, "invalid choice: 'extreme'"},
      {{"all", "--full"}, "unrecognized arguments: --full"},
      {{"link-devops", "--project", "p"}, "the following arguments are required: --root-id"},
      {{"link-devops", "--root-id", "x"}, "invalid int value: 'x'"},
      {{"link-devops", "--root-id", "1", "--location", "moon"}, "invalid choice: 'moon'"},
      {{"set-default"}, "the following arguments are required: --project"},
      {{"link-code", "--project", "p"}, "the following arguments are required: --path"},
      {{"frobnicate"}, "invalid choice: 'frobnicate'"},
  };
  for (const auto& c : cases) {
    auto r = ingest(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(stdfs::exists(home / ".env")) << "nothing is loaded or written on a parse error";
}

TEST_F(IngestCli, HelpGoesToStandardOutputWithExitZero) {
  auto top = ingest({"-h"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("Kesto ingestion CLI."), std::string::npos);
  for (const char* sub :
       {"specs", "bugs", "devops", "code", "all", "link-code", "link-devops", "unlink", "bindings", "set-default"}) {
    EXPECT_NE(top.out.find(sub), std::string::npos) << sub;
  }
  auto specs = ingest({"specs", "--help"});
  EXPECT_EQ(specs.exit_code, 0);
  // Wrapping may break a line after a hyphen, so compare without any blanks.
  std::string squeezed = specs.out;
  std::erase_if(squeezed, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_NE(squeezed.find("Supportedshort-names:claude-opus-4-6,claude-sonnet-4-6,gpt-4.1,gpt-4.1-mini,gpt-5,gpt-5-"
                          "mini,gpt-5-nano."),
            std::string::npos)
      << specs.out;
  EXPECT_NE(folded(specs.out).find("When staging has more than 200 files, --yes is required."), std::string::npos);
  EXPECT_NE(folded(specs.out).find("Default for ingestion: low"), std::string::npos);
  auto all = ingest({"all", "-h"});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.out.find("--path"), std::string::npos) << "--path is hidden on all";
  EXPECT_NE(all.out.find("--persist-dir DIR"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(home / ".env")) << "help loads no setting";
}

// ---------------------------------------------------------------------------------------------
// Workspace default and bindings.

TEST_F(IngestCli, SetDefaultAddsKeepsAndUpdatesTheWorkspaceProject) {
  const std::string env_file = (cwd / ".env").string();
  auto first = ingest({"set-default", "--project", "alpha"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_NE(first.err.find("Set default project: KESTO_PROJECT=alpha (added to " + env_file + ")"), std::string::npos)
      << first.err;
  auto again = ingest({"set-default", "--project", "alpha"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.err.find("Default project already alpha — no change."), std::string::npos);
  auto other = ingest({"set-default", "--project", "beta"});
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_NE(other.err.find("Updated default project: alpha → beta in " + env_file), std::string::npos);
  const std::string text = read_file(cwd / ".env");
  EXPECT_NE(text.find("KESTO_PROJECT=beta\n"), std::string::npos);
  EXPECT_EQ(text.find("KESTO_PROJECT=alpha"), std::string::npos);
  std::size_t audits = 0;
  for (auto pos = text.find("# changed via"); pos != std::string::npos; pos = text.find("# changed via", pos + 1)) {
    ++audits;
  }
  EXPECT_EQ(audits, 3u) << text;
}

TEST_F(IngestCli, LinksListsAndUnlinksSourceBindings) {
  auto none = ingest({"bindings"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.err.find("No source bindings registered."), std::string::npos);

  auto dev = ingest({"link-devops", "--project", "my-proj", "--root-id", "42"});
  EXPECT_EQ(dev.exit_code, 0) << dev.err;
  EXPECT_NE(dev.err.find("Linked my-proj::devops: root_id=42 interval=3600s location=cloud"), std::string::npos);
  EXPECT_NE(dev.err.find("Provision AZURE_DEVOPS_PAT_MY_PROJ as an env var / container secret for sync to work."),
            std::string::npos);
  auto code = ingest({"link-code", "--project", "my-proj", "--path", "./src", "--interval", "0"});
  EXPECT_EQ(code.exit_code, 0);
  EXPECT_NE(
      code.err.find(
          "Linked my-proj::code: path=./src interval=0s (local scheduler — run kesto-scheduler --location local)"),
      std::string::npos);

  Value saved = json::parse(read_file(store / "sources.json"));
  ASSERT_TRUE(saved.is_object());
  const std::string dump = saved.dump();
  EXPECT_NE(dump.find("\"root_id\":42"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("\"org\""), std::string::npos) << "no org without --org";
  EXPECT_NE(dump.find("\"path\":\"./src\""), std::string::npos) << "the path as typed";

  auto listed = ingest({"bindings"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.err.find("  my-proj::devops" + std::string(15, ' ') +
                            "  kind=devops    interval= 3600s  location=cloud  last_run=never         overdue\n"),
            std::string::npos)
      << listed.err;
  EXPECT_NE(listed.err.find("  my-proj::code" + std::string(17, ' ') +
                            "  kind=code      interval=    0s  location=local  last_run=never         waiting\n"),
            std::string::npos)
      << listed.err;
  auto filtered = ingest({"bindings", "--project", "other"});
  EXPECT_NE(filtered.err.find("No source bindings registered."), std::string::npos);

  auto jira = ingest({"unlink", "--project", "my-proj", "--kind", "jira"});
  EXPECT_EQ(jira.exit_code, 1);
  EXPECT_NE(jira.err.find("No binding found for my-proj::jira — nothing removed."), std::string::npos);
  auto gone = ingest({"unlink", "--project", "my-proj", "--kind", "devops"});
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_NE(gone.err.find("Unlinked my-proj::devops"), std::string::npos);
  EXPECT_EQ(ingest({"unlink", "--project", "my-proj", "--kind", "devops"}).exit_code, 1);
}

// ---------------------------------------------------------------------------------------------
// Scope and store guard.

TEST_F(IngestCli, StoreGuardFollowsTheStoreTheSettingsUse) {
  write_file(cwd / "src" / "a.md", "# A\n\nbody\n");
  const stdfs::path other = root / "other-store";
  // The store named only in <home>/.env is the one the settings use, so it is the one accepted.
  write_file(home / ".env", "KESTO_PERSIST_DIR=" + other.string() + "\n");
  auto accepted = ingest({"specs", "--path", "src", "--persist-dir", other.string() + "/"});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_TRUE(stdfs::exists(other / "projects.json"));
  EXPECT_NE(accepted.err.find("store=" + other.string()), std::string::npos);

  auto refused = ingest({"specs", "--path", "src", "--persist-dir", store.string()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(
      refused.err.find("--persist-dir " + store.string() + " conflicts with the configured store " + other.string() +
                       ".\nChanging the store via the CLI is not allowed — use the kesto UI\nto migrate the "
                       "store to a new location.\nRemove --persist-dir, or update KESTO_PERSIST_DIR in " +
                       (home / ".env").string() + "."),
      std::string::npos)
      << refused.err;
  EXPECT_FALSE(stdfs::exists(store)) << "nothing ingested into the refused store";

  // A relative spelling of the configured store, from the current directory, is the same store.
  auto relative = ingest({"specs", "--path", "src", "--persist-dir", "../other-store"});
  EXPECT_EQ(relative.exit_code, 0) << relative.err;
  EXPECT_NE(relative.err.find("Specs up to date — 1 file(s), 0 changed."), std::string::npos);
}

TEST_F(IngestCli, MissingSourceFolderEndsWithExitOne) {
  auto specs = ingest({"specs", "--path", "nowhere"});
  EXPECT_EQ(specs.exit_code, 1);
  EXPECT_NE(specs.err.find("kesto-ingest: error: specs source directory not found: nowhere"), std::string::npos)
      << specs.err;
  EXPECT_FALSE(stdfs::exists(store / "projects.json")) << "nothing registered";
  auto code = ingest({"code", "--path", "nowhere"});
  EXPECT_EQ(code.exit_code, 1);
  EXPECT_NE(code.err.find("code source not found: nowhere"), std::string::npos) << code.err;
  // all stops at the first axis that raises.
  auto all = ingest({"all", "--path", "nowhere"});
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.err.find("bugs source directory"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Prose axes.

TEST_F(IngestCli, StagedIncrementalSpecsIngestThenUpToDate) {
  const stdfs::path axis_root = home / "staging" / "p1" / "specs";
  std::string key;
  {
    testing::ScopedEnv scoped_home("KESTO_HOME", home.string());
    testing::ScopedEnv scoped_staging("KESTO_STAGING_DIR", std::nullopt);
    key = preingest::source_index::record_source("p1", "specs", root / "upstream", 2);
  }
  write_file(axis_root / key / "stories" / "US-1.md", "---\nid: US-1\ntitle: Login\n---\n## User Story\nAs a user\n");
  write_file(axis_root / key / "notes.md", "# Notes\n\nplain spec text\n");
  write_file(axis_root / "stray.md", "# residue\n");

  auto first = ingest({"specs", "--project", "p1", "--path", (axis_root / key).string()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("is inside the 'specs' staging tree — ingesting from the axis root"), std::string::npos);
  EXPECT_NE(first.err.find("Skipping 1 staging entr(ies) under " + axis_root.string()), std::string::npos);
  EXPECT_NE(first.err.find("Staged sources for 'specs': 1 (" + key + ")"), std::string::npos);
  EXPECT_NE(first.err.find("Incremental specs ingest: 2 changed, 0 removed (of 2 file(s))."), std::string::npos)
      << first.err;
  // A first run has nothing stored to prune.
  EXPECT_NE(first.err.find("Manifest updated (0 stale doc(s) pruned)."), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("Graph prune"), std::string::npos) << first.err;
  auto docs = stored("001_dev_specs");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs.count("US-1"));
  EXPECT_TRUE(docs.count(key + "/notes.md")) << "ids are relative to the axis root";
  EXPECT_TRUE(has_node("US-1")) << "the graph is fed after the ingest";

  auto second = ingest({"specs", "--project", "p1", "--path", axis_root.string()});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.err.find("Specs up to date — 2 file(s), 0 changed."), std::string::npos) << second.err;

  stdfs::remove(axis_root / key / "stories" / "US-1.md");
  auto third = ingest({"specs", "--project", "p1", "--path", axis_root.string()});
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_NE(third.err.find("Incremental specs ingest: 0 changed, 1 removed (of 1 file(s))."), std::string::npos);
  EXPECT_NE(third.err.find("Graph prune (specs): 1 node(s) removed."), std::string::npos);
  EXPECT_FALSE(stored("001_dev_specs").count("US-1"));
  EXPECT_FALSE(has_node("US-1")) << "the graph is pruned after the delete";
}

TEST_F(IngestCli, AMissingStagingIndexStopsTheRunInsteadOfPruningTheAxis) {
  const stdfs::path axis_root = home / "staging" / "demo-project" / "bugs";
  std::string key;
  {
    testing::ScopedEnv scoped_home("KESTO_HOME", home.string());
    testing::ScopedEnv scoped_staging("KESTO_STAGING_DIR", std::nullopt);
    key = preingest::source_index::record_source("demo-project", "bugs", root / "upstream", 1);
  }
  write_file(axis_root / key / "BUG-1.json", R"({"id": "BUG-1", "title": "Crash on save"})");
  ASSERT_EQ(ingest({"bugs", "--path", axis_root.string()}).exit_code, 0);
  ASSERT_EQ(stored("001_dev_bug_memory").size(), 1u);
  const std::string manifest = read_file(folder_manifest("001_dev_bug_memory", axis_root));

  for (const std::string broken : {"", "not json"}) {
    const auto index = home / "staging" / "demo-project" / "bugs.sources.json";
    if (broken.empty()) {
      stdfs::remove(index);
    } else {
      write_file(index, broken);
    }
    auto r = ingest({"bugs", "--path", axis_root.string()});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("Staging source index missing or unreadable at " + index.string()), std::string::npos)
        << r.err;
    EXPECT_EQ(stored("001_dev_bug_memory").size(), 1u) << "nothing pruned";
    EXPECT_EQ(read_file(folder_manifest("001_dev_bug_memory", axis_root)), manifest);
  }
}

TEST_F(IngestCli, BugsFromOutsideStagingAndAnUnparsableFileWaitsForAChange) {
  write_file(cwd / "bugs" / "BUG-1.json", R"({"id": "BUG-1", "title": "Crash on save", "related_spec": "US-1"})");
  write_file(cwd / "bugs" / "nested" / "BUG-2.json", R"({"title": "Wrong total"})");
  write_file(cwd / "bugs" / "BUG-3.json", "{ not json");
  auto first = ingest({"bugs", "--path", "bugs"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("skipping BUG-3.json: "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Incremental bugs ingest: 3 changed, 0 removed (of 3 file(s))."), std::string::npos);
  auto docs = stored("001_dev_bug_memory");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs.count("BUG-1"));
  EXPECT_TRUE(docs.count("BUG-2")) << "the file stem without an id";

  // The unparsable file's signature was recorded, so it is skipped until it changes.
  auto retry = ingest({"bugs", "--path", "bugs"});
  EXPECT_EQ(retry.exit_code, 0);
  EXPECT_NE(retry.err.find("Bugs up to date — 3 file(s), 0 changed."), std::string::npos) << retry.err;
  write_file(cwd / "bugs" / "BUG-3.json", R"({"id": "BUG-3", "title": "Fixed file"})");
  auto fixed = ingest({"bugs", "--path", "bugs"});
  EXPECT_EQ(fixed.exit_code, 0);
  EXPECT_TRUE(stored("001_dev_bug_memory").count("BUG-3"));
  EXPECT_NE(ingest({"bugs", "--path", "bugs"}).err.find("Bugs up to date — 3 file(s), 0 changed."), std::string::npos);

  // A full run over an empty folder has nothing to ingest.
  stdfs::create_directories(cwd / "empty");
  auto empty = ingest({"bugs", "--path", "empty", "--full"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("No bugs documents to ingest."), std::string::npos);
}

TEST_F(IngestCli, DevopsIngestUsesTheLoadersIdsSoChangesReplaceTheirChunks) {
  // Trailing blanks after the fences: the work-item loader still reads the front-matter id.
  write_file(cwd / "wi" / "features" / "a.md", "--- \nid: WI-12\ntitle: Offline mode\n--- \nFirst text.\n");
  write_file(cwd / "wi" / "b.md", "No front matter here.\n");
  auto first = ingest({"devops", "--path", "wi", "--agentic"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err.find("Using agentic ingestion"), std::string::npos) << "devops builds no runner";
  EXPECT_NE(first.err.find("Incremental devops ingest: 2 changed, 0 removed (of 2 file(s))."), std::string::npos);
  auto docs = stored("001_dev_devops");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs.count("WI-12"));
  EXPECT_TRUE(docs.count("b.md"));

  write_file(cwd / "wi" / "features" / "a.md", "--- \nid: WI-12\ntitle: Offline mode\n--- \nSecond text.\n");
  auto second = ingest({"devops", "--path", "wi"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.err.find("Incremental devops ingest: 1 changed, 0 removed (of 2 file(s))."), std::string::npos);
  auto s = stores::LanceStore::open_existing(store, "001_dev_devops");
  std::size_t wi12 = 0;
  for (const auto& hit : s->list()) {
    if (hit.doc_id() == "WI-12") {
      ++wi12;
      EXPECT_NE(hit.text().find("Second text."), std::string::npos);
    }
  }
  EXPECT_EQ(wi12, 1u);
}

TEST_F(IngestCli, FullRunAboveTheThresholdNeedsYes) {
  for (int i = 0; i <= cli::FULL_WARN_THRESHOLD; ++i) {
    write_file(cwd / "many" / ("s" + std::to_string(i) + ".md"), "# Spec " + std::to_string(i) + "\n");
  }
  auto refused = ingest({"specs", "--path", "many", "--full"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("staging many: 201 file(s) will be ingested (201 accepted, 0 orphan/ignored)"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--full would ingest 201 files from staging many. If this is intentional, add --yes"),
            std::string::npos);
  EXPECT_FALSE(stdfs::exists(folder_manifest("001_dev_specs", cwd / "many")));
  stdfs::remove(cwd / "many" / "s0.md");
  auto at_threshold = ingest({"specs", "--path", "many", "--full"});
  EXPECT_EQ(at_threshold.exit_code, 0) << at_threshold.err;
  EXPECT_NE(at_threshold.err.find("Ingesting 200 specs document(s)..."), std::string::npos);
  write_file(cwd / "many" / "s0.md", "# Spec 0\n");
  auto with_yes = ingest({"specs", "--path", "many", "--full", "--yes"});
  EXPECT_EQ(with_yes.exit_code, 0) << with_yes.err;
  EXPECT_EQ(stored("001_dev_specs").size(), 201u);
}

TEST_F(IngestCli, AllRunsTheThreeProseAxesOnOneFolder) {
  write_file(cwd / "mixed" / "US-1.md", "---\nid: US-1\n---\nA story.\n");
  write_file(cwd / "mixed" / "BUG-1.json", R"({"id": "BUG-1", "title": "Crash"})");
  auto r = ingest({"all", "--path", "mixed"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* collection : {"001_dev_specs", "001_dev_bug_memory", "001_dev_devops"}) {
    EXPECT_NE(r.err.find(std::string("collection=") + collection), std::string::npos) << collection;
  }
  EXPECT_TRUE(stored("001_dev_bug_memory").count("BUG-1"));
  EXPECT_TRUE(stored("001_dev_devops").count("US-1")) << "the work-item loader reads the same Markdown file";
}

TEST_F(IngestCli, AgenticRunWithoutAUsableRunnerEndsWithExitTwo) {
  write_file(cwd / "src" / "a.md", "# A\n");
  auto unknown = ingest({"specs", "--path", "src", "--agentic", "no-such-model"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err.find("Using agentic ingestion"), std::string::npos);
  auto no_token = ingest({"specs", "--path", "src", "--agentic"});
  EXPECT_EQ(no_token.exit_code, 2);
  EXPECT_NE(no_token.err.find("Selected runner not ready: "), std::string::npos) << no_token.err;
  EXPECT_FALSE(stdfs::exists(folder_manifest("001_dev_specs", cwd / "src")));
}

// ---------------------------------------------------------------------------------------------
// Code axis.

void write_tree(const stdfs::path& dir, int files) {
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "mod_%04d.py", i);
    write_file(dir / "pkg" / name,
               "import os\n\ndef f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  }
}

TEST_F(IngestCli, StreamingFullCodeIngestCheckpointsAndPrunesVanishedFiles) {
  write_tree(cwd / "tree", 250);
  auto full = ingest({"code", "--path", "tree", "--full"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_NE(full.err.find("Source tree: 250 file(s) to embed (checkpoint every 100)"), std::string::npos);
  const auto c1 = full.err.find("Checkpoint: 100/250 file(s) ingested");
  const auto c2 = full.err.find("Checkpoint: 200/250 file(s) ingested");
  const auto done = full.err.find("Done: 250/250 file(s) ingested, manifest saved.");
  ASSERT_NE(c1, std::string::npos) << full.err;
  ASSERT_NE(c2, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(c1, c2);
  EXPECT_LT(c2, done);
  EXPECT_EQ(stored("001_dev_code").size(), 250u);
  EXPECT_TRUE(has_node("FILE-pkg/mod_0007.py"));

  EXPECT_NE(ingest({"code", "--path", "tree"}).err.find("Code axis up to date — 250 file(s), 0 changed."),
            std::string::npos);

  stdfs::remove(cwd / "tree" / "pkg" / "mod_0007.py");
  auto again = ingest({"code", "--path", "tree", "--full"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.err.find("--full: pruned 2 stale doc(s)."), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("Graph prune (code): 1 node(s) removed."), std::string::npos);
  auto docs = stored("001_dev_code");
  EXPECT_EQ(docs.size(), 249u);
  EXPECT_FALSE(docs.count("pkg/mod_0007.py"));
  EXPECT_FALSE(has_node("FILE-pkg/mod_0007.py"));

  stdfs::create_directories(cwd / "nothing");
  auto empty = ingest({"code", "--path", "nothing", "--full"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("No code files found at nothing — nothing to ingest."), std::string::npos);
}

TEST_F(IngestCli, IncrementalCodeIngestReplacesChangedAndRemovesDeletedFiles) {
  write_tree(cwd / "tree", 3);
  ASSERT_EQ(ingest({"code", "--path", "tree"}).exit_code, 0);
  write_file(cwd / "tree" / "pkg" / "mod_0000.py", "def changed():\n    return 'new'\n");
  stdfs::remove(cwd / "tree" / "pkg" / "mod_0001.py");
  write_file(cwd / "tree" / "pkg" / "latin.py", std::string("x = '\xe9'\n"));
  auto r = ingest({"code", "--path", "tree"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Incremental code ingest: 2 changed, 1 removed (of 3 file(s))."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipping latin.py: "), std::string::npos) << "an unreadable file is reported";
  // The changed and the deleted file had nodes; the new one had none to prune.
  EXPECT_NE(r.err.find("Graph prune (code): 2 node(s) removed."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Manifest updated (3 stale doc(s) pruned)."), std::string::npos) << r.err;
  auto docs = stored("001_dev_code");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_FALSE(docs.count("pkg/mod_0001.py"));
  const Value manifest = json::parse(read_file(code_manifest(cwd / "tree")));
  EXPECT_TRUE(manifest["files"].contains("pkg/latin.py")) << "recorded, so it is skipped until it changes";
  EXPECT_NE(ingest({"code", "--path", "tree"}).err.find("Code axis up to date — 3 file(s), 0 changed."),
            std::string::npos);
}

// A tree of mostly other languages never reads as done in silence: the run ends with what it left
// out, by extension and by reason, and names the files over the size limit.
TEST_F(IngestCli, ACodeRunEndsWithWhatItSkipped) {
  for (const char* name : {"src/main.cc", "src/util.cc", "src/util.h", "include/api.h", "CMakeLists.txt"}) {
    write_file(cwd / "tree" / name, "int x;\n");
  }
  write_file(cwd / "tree/tools/gen.py", "print('gen')\n");
  write_file(cwd / "tree/web/app.min.js", "x\n");
  write_file(cwd / "tree/web/bundle.js", std::string(500000, 'x'));
  write_file(cwd / "tree/node_modules/left-pad/index.js", "module.exports = 1\n");
  write_file(cwd / "tree/tools/__init__.py", "");
  write_file(cwd / "tree/tools/lint/__init__.py", "\n\n");
  const std::string skipped =
      "Skipped 9 file(s) of tree: not a code language 5 (.cc 2, .h 2, .txt 1); over the size limit of 400000 bytes 1 "
      "(web/bundle.js); generated, minified or test file 1; empty 2 (tools/__init__.py, tools/lint/__init__.py).";
  const std::string folders = "Excluded folder(s) not read: node_modules.";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"code", "--path", "tree"}, std::vector<std::string>{"code", "--path", "tree"},
        std::vector<std::string>{"code", "--path", "tree", "--full"}}) {
    auto r = ingest(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(skipped), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(folders), std::string::npos) << r.err;
  }
  // A tree without any file of a code language says why it found none.
  for (const char* name : {"a.go", "b.rs"}) write_file(cwd / "other" / name, "package main\n");
  auto none = ingest({"code", "--path", "other", "--full"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("Skipped 2 file(s) of other: not a code language 2 (.go 1, .rs 1)."), std::string::npos)
      << none.err;
}

// Specs without front matter: each warning about a file comes once, the kind follows the folder
// below the one given, and the run says what a canonical id looks like and where it is set.
TEST_F(IngestCli, PlainMarkdownSpecsAreToldHowToBecomeBetter) {
  write_file(cwd / "decisions/adrs/0001-record-architecture-decisions.md",
             "# 1. Record architecture decisions\n\n## Context\nWe need to record decisions.\n");
  write_file(cwd / "decisions/adrs/0002-broken.md", "---\ntitle: [unclosed\n---\n## Context\nBroken front matter.\n");
  write_file(cwd / "decisions/adrs/blob.md", std::string("\x00\x01 not text", 11));
  auto r = ingest({"specs", "--project", "p1", "--path", "decisions", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each warning names the user's file and comes once.
  for (const std::string& warning :
       {std::string("malformed YAML frontmatter — indexing body only: adrs/0002-broken.md: "),
        std::string("skipping blob.md: ")}) {
    const auto first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << warning << " in " << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "the warning comes once: " << r.err;
  }
  EXPECT_EQ(r.err.find("could not extract doc_id"), std::string::npos) << r.err;
  // The graph step says once how many documents it leaves out, and why, not once per document;
  // and which extraction it uses, as a sentence.
  const std::string told = "2 specs document(s) have no canonical id and stay out of the graph";
  const auto at = r.err.find(told);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("have no canonical id", at + told.size()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("non-canonical id"), std::string::npos) << r.err;
  // With a language model named but no token for it, the run says so in a sentence.
  auto with_model = ingest({"specs", "--project", "p1", "--path", "decisions", "--yes", "--full"},
                           {{"KESTO_GRAPH_AGENTIC_MODEL", "openai/gpt-5-mini"},
                            {"KESTO_GHMODELS_TOKEN", ""},
                            {"GH_TOKEN", ""},
                            {"GITHUB_TOKEN", ""}});
  ASSERT_EQ(with_model.exit_code, 0) << with_model.err;
  EXPECT_NE(with_model.err.find("Graph extraction stays deterministic: the language-model runner for openai/gpt-5-mini "
                                "is not ready"),
            std::string::npos)
      << with_model.err;
  EXPECT_EQ(with_model.err.find("Runner("), std::string::npos) << with_model.err;
  EXPECT_NE(r.err.find("such as US-101, ADR-003"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("`id:` line in its front matter"), std::string::npos) << r.err;
  for (const auto& hit : stores::LanceStore::open_existing(store, "001_dev_specs")->list()) {
    EXPECT_EQ(hit.metadata()["kind"], "adr") << hit.doc_id();
    EXPECT_NE(hit.metadata()["template_compliance"], "n/a") << "the ADR template is checked: " << hit.doc_id();
  }
}

// ---------------------------------------------------------------------------------------------
// An interrupted run.

TEST_F(IngestCli, ARunKilledMidwayIsCompletedByTheNextRun) {
  const int files = 600;
  write_tree(cwd / "tree", files);
  // Start the full ingest and kill it once the first checkpoint has been reported.
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{kIngest, "code", "--path", (cwd / "tree").string(), "--full"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  testing::ScopedCwd in_cwd(cwd);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string seen;
  char buf[4096];
  while (seen.find("Checkpoint: 100/") == std::string::npos) {
    const auto n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipe_fds[0]);
  ASSERT_NE(seen.find("Checkpoint: 100/600"), std::string::npos) << seen;
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run was killed before it finished";

  auto next = ingest({"code", "--path", "tree"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.err.find("Manifest updated"), std::string::npos) << next.err;
  const auto docs = stored("001_dev_code");
  EXPECT_EQ(docs.size(), static_cast<std::size_t>(files)) << "no document lost";
  for (const auto& [doc, chunks] : docs) EXPECT_EQ(chunks.size(), 1u) << doc << ": no duplicate or partial chunks";
  EXPECT_EQ(chunk_rows("001_dev_code"), static_cast<std::size_t>(files)) << "one row per chunk id";
  const Value manifest = json::parse(read_file(code_manifest(cwd / "tree")));
  std::set<std::string> keys;
  for (const auto& item : manifest["files"].items()) keys.insert(item.key());
  std::set<std::string> ids;
  for (const auto& [doc, chunks] : docs) ids.insert(doc);
  EXPECT_EQ(keys, ids) << "the manifest matches the store";
  EXPECT_NE(ingest({"code", "--path", "tree"}).err.find("Code axis up to date — 600 file(s), 0 changed."),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// In-process helpers.

TEST(IngestCliNames, DevopsCredentialVariable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"my-proj", "AZURE_DEVOPS_PAT_MY_PROJ"},
      {"my--proj", "AZURE_DEVOPS_PAT_MY_PROJ"},
      {"proj-", "AZURE_DEVOPS_PAT_PROJ"},
      {"a1", "AZURE_DEVOPS_PAT_A1"},
  };
  for (const auto& [project, variable] : cases) EXPECT_EQ(cli::devops_pat_env(project), variable) << project;
}

}  // namespace
}  // namespace kesto

// Work items whose front matter holds YAML's not-a-number and infinities (.nan, .inf, -.inf):
// after the real kesto-ingest stored them, the devops collection can still be listed, queried
// and exported, by the store itself and through the server's tools, and the other work items
// of the collection stay readable.
namespace kesto {
namespace {
namespace ingest_nonfinite_metadata_tests {

namespace stdfs = std::filesystem;
using testing::write_file;

class NonFiniteMetadata : public testing::IngestHomeTest {
 protected:
  void SetUp() override {
    IngestHomeTest::SetUp();
    const stdfs::path board = cwd / "board";
    write_file(board / "pbi" / "PBI-412.md",
               "---\n"
               "id: PBI-412\n"
               "title: Rechnungsexport nach DATEV\n"
               "work_item_type: Product Backlog Item\n"
               "state: Active\n"
               "effort: .nan\n"
               "remaining_work: .inf\n"
               "risk_delta: -.inf\n"
               "story_points: 5\n"
               "changed_date: 2024-03-18\n"
               "parent_id: 77\n"
               "---\n\n"
               "## Description\nDer monatliche Export der Rechnungen nach DATEV verliert Umlaute in den "
               "Buchungstexten. Siehe BUG-2291.\n");
    write_file(board / "bugs" / "BUG-2291.md",
               "---\n"
               "id: BUG-2291\n"
               "title: DATEV export drops umlauts\n"
               "work_item_type: Bug\n"
               "state: Resolved\n"
               "effort: 1.5\n"
               "changed_date: 2024-03-20\n"
               "parent_id: 77\n"
               "---\n\n"
               "## Repro\nExport an invoice for Müller GmbH; the booking text reads M?ller. Found while "
               "working on PBI-412.\n");
  }
};

TEST_F(NonFiniteMetadata, TheCollectionStaysReadableByTheStoreAndTheServer) {
  auto ingested = ingest({"devops", "--path", "board"});
  ASSERT_EQ(ingested.exit_code, 0) << ingested.err;

  auto devops = stores::LanceStore::open_existing(store, "001_dev_devops");
  ASSERT_TRUE(devops);

  std::map<std::string, Metadata> listed;
  for (const auto& hit : devops->list()) listed.emplace(hit.doc_id(), hit.metadata());
  ASSERT_EQ(listed.size(), 2u);
  const Metadata& pbi = listed.at("PBI-412");
  EXPECT_TRUE(std::isnan(pbi["effort"].get<double>()));
  EXPECT_EQ(pbi["remaining_work"].get<double>(), INFINITY);
  EXPECT_EQ(pbi["risk_delta"].get<double>(), -INFINITY);
  EXPECT_EQ(pbi["story_points"], 5);
  EXPECT_EQ(listed.at("BUG-2291")["effort"].get<double>(), 1.5);

  const ZoneBundle bundle = devops->export_zone();
  ASSERT_EQ(bundle.ids.size(), bundle.metadatas.size());
  std::set<std::string> exported;
  for (const auto& meta : bundle.metadatas) {
    exported.insert(meta["doc_id"].get<std::string>());
    if (meta["doc_id"] == "PBI-412") {
      EXPECT_EQ(meta["remaining_work"].get<double>(), INFINITY);
    }
  }
  EXPECT_EQ(exported, (std::set<std::string>{"BUG-2291", "PBI-412"}));

  auto served = testing::serve_stdio(
      env, cwd,
      testing::stdio_session(
          "nonfinite-test",
          {testing::tool_call(2, "list_devops", Value::object()),
           testing::tool_call(3, "query_devops", Value{{"question", "DATEV Export Umlaute"}, {"k", 5}}),
           testing::tool_call(4, "recent_devops", Value{{"hours", 24 * 365 * 100}})}));
  ASSERT_EQ(served.exit_code, 0) << served.err;

  auto replies = testing::replies_by_id(served.out);
  for (int id : {2, 3, 4}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(replies.count(id)) << served.out << served.err;
    const Value& result = replies[id]["result"];
    const std::string said = result.dump();
    EXPECT_FALSE(result["isError"].get<bool>()) << said;
    EXPECT_FALSE(result["structuredContent"].contains("error")) << said;
    EXPECT_NE(said.find("PBI-412"), std::string::npos) << said;
    EXPECT_NE(said.find("BUG-2291"), std::string::npos) << said;
  }
}

}  // namespace ingest_nonfinite_metadata_tests
}  // namespace
}  // namespace kesto
