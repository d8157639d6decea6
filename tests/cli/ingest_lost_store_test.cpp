// A store that lost its vectors while the manifests still list documents: the next incremental
// run of the real kesto-ingest notices it, warns, and reads every file again instead of
// reporting the axis up to date over an empty store.

#include <set>
#include <string>
#include <vector>

#include "kesto/core/process.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::write_file;

enum class Loss { empty_file, missing_file, table_dropped, table_emptied };

class IngestLostStore : public testing::IngestHomeTest {
 protected:
  void SetUp() override {
    IngestHomeTest::SetUp();
    write_file(cwd / "specs" / "stories" / "US-1042.md", testing::kExportStory);
    write_file(cwd / "specs" / "adrs" / "ADR-007.md", testing::kExportDecision);
    write_file(cwd / "code" / "src" / "export.py",
               "def export_invoices(rows):\n    \"\"\"Writes the nightly CSV export in UTF-8 (ADR-007).\"\"\"\n"
               "    return '\\n'.join(','.join(r) for r in rows)\n");
  }

  std::set<std::string> ids(const std::string& collection) {
    std::set<std::string> out;
    auto s = stores::LanceStore::open_existing(store, collection);
    if (!s) return out;
    for (const auto& hit : s->list()) out.insert(hit.doc_id());
    return out;
  }

  void lose(Loss loss, const std::string& collection) {
    const stdfs::path db = store / stores::vectordb::kDatabaseFileName;
    switch (loss) {
      case Loss::empty_file:
        for (const char* suffix : {"-wal", "-shm"}) stdfs::remove(db.string() + suffix);
        stdfs::resize_file(db, 0);
        break;
      case Loss::missing_file:
        for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(db.string() + suffix);
        break;
      case Loss::table_dropped:
        stores::vectordb::Database(store).drop_table(stores::LanceStore::table_name_for(collection));
        break;
      case Loss::table_emptied:
        // What a reader that opened the collection after the loss leaves behind: the table, empty.
        stores::vectordb::Database(store).open_table(stores::LanceStore::table_name_for(collection)).delete_all();
        break;
    }
  }
};

TEST_F(IngestLostStore, AnIncrementalRunOverALostStoreReadsEveryFileAgain) {
  struct Case {
    std::string name;
    Loss loss;
    std::string axis, folder, collection;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases{
      {"0-byte database, specs", Loss::empty_file, "specs", "specs", "001_dev_specs", {"ADR-007", "US-1042"}},
      {"missing database, specs", Loss::missing_file, "specs", "specs", "001_dev_specs", {"ADR-007", "US-1042"}},
      {"dropped table, specs", Loss::table_dropped, "specs", "specs", "001_dev_specs", {"ADR-007", "US-1042"}},
      {"emptied table, specs", Loss::table_emptied, "specs", "specs", "001_dev_specs", {"ADR-007", "US-1042"}},
      {"0-byte database, code", Loss::empty_file, "code", "code", "001_dev_code", {"src/export.py"}},
      {"dropped table, code", Loss::table_dropped, "code", "code", "001_dev_code", {"src/export.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = ingest({c.axis, "--path", c.folder});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(ids(c.collection), c.expected) << first.err;

    lose(c.loss, c.collection);
    auto again = ingest({c.axis, "--path", c.folder});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_FALSE(contains(again.err, "up to date")) << again.err;
    EXPECT_TRUE(contains(again.err, "the store lost its data; running a full ingest")) << again.err;
    EXPECT_EQ(ids(c.collection), c.expected) << again.err;

    // With the store whole again, the next run has nothing to do.
    auto settled = ingest({c.axis, "--path", c.folder});
    ASSERT_EQ(settled.exit_code, 0) << settled.err;
    EXPECT_TRUE(contains(settled.err, "up to date")) << settled.err;
    EXPECT_FALSE(contains(settled.err, "running a full ingest")) << settled.err;
  }
}

}  // namespace
}  // namespace kesto
