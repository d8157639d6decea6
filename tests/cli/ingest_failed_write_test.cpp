// An incremental kesto-ingest whose write to the store fails: the run ends with an error, and the store and the
// graph are both as they were before it (the documents of deleted files still stored and still
// in the graph), so the next run, once the store takes writes again, makes the same change whole.

#include <gtest/gtest.h>

#include <filesystem>

#include "kesto/core/sqlite.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/ingest_home.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

class IngestFailedWrite : public testing::IngestHomeTest {
 protected:
  stdfs::path specs = root / "specs";

  // Makes every insert into the collection's chunks fail as a database refusing writes does.
  void refuse_writes(bool refuse) {
    sqlite::Connection db(store / stores::vectordb::kDatabaseFileName, sqlite::OpenOptions{});
    const std::string table = sqlite::quote_identifier(stores::LanceStore::table_name_for("001_dev_specs"));
    db.exec(refuse ? "CREATE TRIGGER refuse_writes BEFORE INSERT ON " + table +
                         " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                   : "DROP TRIGGER refuse_writes");
  }

  bool has_node(const std::string& id) {
    graph::SqliteGraphStore g(store / "graph" / "001", true);
    return !g.subgraph(id, 0).first.empty();
  }
};

TEST_F(IngestFailedWrite, AFailedStoreWriteLeavesStoreAndGraphAsTheyWere) {
  write_file(specs / "stories/US-1042.md", testing::kExportStory);
  write_file(specs / "adrs/ADR-007.md", testing::kExportDecision);
  ASSERT_EQ(ingest({"specs", "--path", specs.string()}).exit_code, 0);
  ASSERT_TRUE(has_node("ADR-007"));

  // The decision is withdrawn and the story changes; the store refuses the write.
  stdfs::remove(specs / "adrs/ADR-007.md");
  write_file(specs / "stories/US-1042.md",
             "---\nid: US-1042\ntitle: Nächtlicher CSV-Export\nlifecycle: implemented\n---\n## User Story\n"
             "As an operator I want the nightly CSV export in UTF-16 so that Excel opens it.\n");
  refuse_writes(true);
  auto failed = ingest({"specs", "--path", specs.string()});
  EXPECT_NE(failed.exit_code, 0) << failed.err;
  EXPECT_NE(failed.err.find("database or disk is full"), std::string::npos) << failed.err;
  EXPECT_TRUE(ids("001_dev_specs").count("ADR-007"));
  EXPECT_NE(stored("001_dev_specs")["US-1042"].find("nightly CSV export so that finance"), std::string::npos);
  EXPECT_TRUE(has_node("ADR-007"));

  refuse_writes(false);
  auto next = ingest({"specs", "--path", specs.string()});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_FALSE(ids("001_dev_specs").count("ADR-007"));
  EXPECT_NE(stored("001_dev_specs")["US-1042"].find("UTF-16"), std::string::npos);
  EXPECT_FALSE(has_node("ADR-007"));
  EXPECT_TRUE(has_node("US-1042"));
}

}  // namespace
}  // namespace kesto
