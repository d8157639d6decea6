// rebuild-graph, reindex and the next ingest on a project that was ingested with --path only:
// they read the folders the project was ingested from, refuse before deleting anything when no
// source can be read, and a graph that lost an axis is fed again by the next ingest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "admin/maintenance_home.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

constexpr auto npos = std::string::npos;

class RecordedSources : public testing::MaintenanceHomeTest {
 protected:
  std::string folder(const char* axis) { return stdfs::canonical(corpus / axis).string(); }

  void expect_whole_graph() {
    EXPECT_TRUE(has_node("US-1042"));
    EXPECT_TRUE(has_node("ADR-007"));
    EXPECT_TRUE(has_node("BUG-101"));
    EXPECT_TRUE(has_node("FILE-src/export.py"));
    EXPECT_TRUE(has_node("FILE-src/reconcile.ts"));
  }
};

TEST_F(RecordedSources, RebuildGraphReadsTheFoldersThatWereIngested) {
  ingest_corpus();
  expect_whole_graph();
  auto r = admin({"rebuild-graph", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Sources for specs: " + folder("specs") + "\n"), npos) << r.err;
  EXPECT_NE(r.err.find("Sources for code: " + folder("code") + "\n"), npos) << r.err;
  EXPECT_NE(r.err.find("[code] graph extracted from 2 file(s)\n"), npos) << r.err;
  expect_whole_graph();
  EXPECT_FALSE(stdfs::exists(graph_dir.string() + ".rebuild"));
}

TEST_F(RecordedSources, StagedCopiesAreReadThroughTheStagingIndex) {
  // The kesto-ingest with kesto-convert beside it stages the prose folders before it reads them.
  for (const char* axis : {"specs", "devops"}) {
    auto r = run_program(KESTO_BIN_DIR "/kesto-ingest", {axis, "--path", (corpus / axis).string()});
    ASSERT_EQ(r.exit_code, 0) << axis << ": " << r.err;
  }
  ASSERT_TRUE(has_node("US-1042"));
  auto rebuilt = admin({"rebuild-graph", "--force"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.err.find("(staged copy of " + folder("specs") + ")"), npos) << rebuilt.err;
  EXPECT_TRUE(has_node("US-1042"));
  EXPECT_TRUE(has_node("ADR-007"));

  auto reindexed = admin({"reindex", "--force"});
  ASSERT_EQ(reindexed.exit_code, 0) << reindexed.err;
  EXPECT_NE(reindexed.out.find("  specs    2 docs\n"), npos) << reindexed.out;
  EXPECT_TRUE(missing_documents("001_dev_specs").empty());
  EXPECT_TRUE(missing_documents("001_dev_devops").empty());
  auto again = run_program(KESTO_BIN_DIR "/kesto-ingest", {"specs", "--path", (corpus / "specs").string()});
  EXPECT_NE(again.err.find("Specs up to date"), npos) << again.err;
}

TEST_F(RecordedSources, NoReadableSourceLeavesTheGraphAsItIs) {
  ingest_corpus();
  const std::string specs = folder("specs");
  const std::int64_t nodes = total_nodes();
  stdfs::rename(corpus, root / "moved-away");

  auto r = admin({"rebuild-graph", "--force"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("No source of any axis can be read, so the graph cannot be rebuilt; it is left as it is."), npos)
      << r.err;
  EXPECT_NE(r.err.find("specs: KESTO_SPECS_SOURCE_DIR=./assets/specs-source (not found)"), npos) << r.err;
  EXPECT_NE(r.err.find("specs: " + specs + " (recorded, not found)"), npos) << r.err;
  EXPECT_NE(r.err.find("code: KESTO_CODE_SOURCE_DIR=./assets/code-source (not found)"), npos) << r.err;
  EXPECT_EQ(total_nodes(), nodes);

  // The container start runs the same rebuild, and keeps the graph the same way.
  const char* path = std::getenv("PATH");
  auto boot = run_program(KESTO_BIN_DIR "/kesto-boot", {"true"},
                          {{"KESTO_BOOT_REBUILD_GRAPH", "1"},
                           {"PATH", std::string(KESTO_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")}});
  EXPECT_EQ(boot.exit_code, 0) << boot.err;
  EXPECT_NE(boot.err.find("No source of any axis can be read"), npos) << boot.err;
  EXPECT_EQ(total_nodes(), nodes);
}

TEST_F(RecordedSources, RebuildGraphOfAnUnregisteredProjectIsRefused) {
  ingest_corpus();
  auto r = admin({"rebuild-graph", "--force"}, {{"KESTO_PROJECT", "ledger"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Project 'ledger' not registered.\n");
  std::vector<std::string> graphs;
  for (const auto& entry : stdfs::directory_iterator(store / "graph")) graphs.push_back(entry.path().filename());
  EXPECT_EQ(graphs, std::vector<std::string>{"001"});
}

TEST_F(RecordedSources, ReindexReadsEveryRecordedFolderAndNamesThemBeforeAsking) {
  ingest_corpus();
  write_file(root / "more-specs/US-2001.md",
             "---\nid: US-2001\ntitle: Zweiter Ordner\nlifecycle: proposed\n---\n## User Story\n"
             "As an auditor I want the export history kept for 90 days.\n");
  ASSERT_EQ(ingest({"specs", "--path", (root / "more-specs").string()}).exit_code, 0);
  const std::string more = stdfs::canonical(root / "more-specs").string();

  auto asked = admin_on_terminal({"reindex"}, "n\n");
  const auto prompt = asked.out.find("Proceed? [y/N]");
  ASSERT_NE(prompt, npos) << asked.out;
  const auto specs_line = asked.out.find("Sources for specs: ");
  EXPECT_LT(specs_line, prompt) << asked.out;
  const std::string line = asked.out.substr(specs_line, asked.out.find('\n', specs_line) - specs_line);
  EXPECT_NE(line.find(folder("specs")), npos) << line;
  EXPECT_NE(line.find(more), npos) << line;
  EXPECT_LT(asked.out.find("Sources for bugs: " + folder("bugs")), prompt) << asked.out;
  EXPECT_NE(asked.out.find("Aborted."), npos);

  auto r = admin({"reindex", "--force"}, {{"KESTO_EMBED_MODEL", KESTO_TEST_FIXTURES "/models/tiny-bpe"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reindex complete for tidewater/dev:\n"
            "  specs    3 docs\n"
            "  bugs     1 docs\n"
            "  devops   1 docs\n");
  for (const char* collection : {"001_dev_specs", "001_dev_bug_memory", "001_dev_devops"}) {
    EXPECT_FALSE(listed_documents(collection).empty()) << collection;
    EXPECT_TRUE(missing_documents(collection).empty()) << collection;
  }
  // The documents are stored under the ids the manifests name, so nothing is left to do.
  auto again = ingest({"specs", "--path", (root / "more-specs").string()},
                      {{"KESTO_EMBED_MODEL", KESTO_TEST_FIXTURES "/models/tiny-bpe"}});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("Specs up to date"), npos) << again.err;
}

TEST_F(RecordedSources, ReindexWithAnUnreadableRecordedFolderDropsNothing) {
  ingest_corpus();
  const std::string bugs = folder("bugs");
  stdfs::remove_all(corpus / "bugs");
  auto r = admin({"reindex", "--force"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Reindex stopped before dropping anything: bugs source dir not found (./assets/bugs-source), "
                       "and 001_dev_bug_memory holds data that would be lost. Looked at: "
                       "KESTO_BUGS_SOURCE_DIR=./assets/bugs-source (not found), " +
                       bugs + " (recorded, not found)."),
            npos)
      << r.err;
  EXPECT_TRUE(missing_documents("001_dev_bug_memory").empty());
  EXPECT_TRUE(missing_documents("001_dev_specs").empty());
}

TEST_F(RecordedSources, AGraphThatLostAnAxisIsFedAgainByTheNextIngest) {
  ingest_corpus();
  // What a rebuild that deleted the graph and was stopped before it fed anything leaves.
  stdfs::remove_all(graph_dir);
  auto r = ingest({"bugs", "--path", (corpus / "bugs").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("The graph holds nothing of specs although 001_dev_specs lists ingested documents"), npos)
      << r.err;
  EXPECT_NE(r.err.find("feeding it again from " + folder("code") + "."), npos) << r.err;
  expect_whole_graph();
  auto again = ingest({"bugs", "--path", (corpus / "bugs").string()});
  EXPECT_EQ(again.err.find("The graph holds nothing"), npos) << again.err;

  // Only the code part gone: the next ingest of another axis brings it back.
  {
    graph::SqliteGraphStore graph(graph_dir);
    graph.conn().fetch_all("DELETE FROM nodes WHERE scope = 'code'");
    graph.conn().fetch_all("DELETE FROM graph_feeds WHERE scope = 'code'");
  }
  ASSERT_FALSE(has_node("FILE-src/export.py"));
  auto partial = ingest({"specs", "--path", (corpus / "specs").string()});
  ASSERT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_NE(partial.err.find("The graph holds nothing of code although 001_dev_code lists ingested documents"), npos)
      << partial.err;
  EXPECT_EQ(partial.err.find("The graph holds nothing of specs"), npos) << partial.err;
  expect_whole_graph();
}

TEST_F(RecordedSources, AGraphWithoutReadableSourcesIsReportedByTheNextIngest) {
  ingest_corpus();
  stdfs::remove_all(graph_dir);
  stdfs::remove_all(corpus / "code");
  auto r = ingest({"specs", "--path", (corpus / "specs").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("The graph holds nothing of code although 001_dev_code lists ingested documents, and no source "
                       "of it can be read"),
            npos)
      << r.err;
  EXPECT_NE(r.err.find("run `kesto-admin rebuild-graph --force` once the folders are back."), npos) << r.err;
  EXPECT_TRUE(has_node("US-1042"));
}

}  // namespace
}  // namespace kesto
