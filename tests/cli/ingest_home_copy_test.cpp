// A Kesto home copied or moved elsewhere: the real kesto-ingest run with KESTO_HOME set to the
// copy writes to the copy's store, and says so when the home's env file still names the
// original's store.

#include <set>
#include <string>

#include "kesto/core/process.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::read_file;
using testing::write_file;

class IngestHomeCopy : public testing::IngestHomeTest {
 protected:
  stdfs::path copy = root / "home-copy";

  std::set<std::string> ids(const stdfs::path& store_dir) {
    std::set<std::string> out;
    if (!stdfs::exists(store_dir / "vectors.sqlite3")) return out;
    auto s = stores::LanceStore::open_existing(store_dir, "001_dev_specs");
    for (const auto& hit : s->list()) out.insert(hit.doc_id());
    return out;
  }
};

TEST_F(IngestHomeCopy, ACopiedHomeWritesToItsOwnStore) {
  write_file(cwd / "specs" / "stories" / "US-1042.md", testing::kExportStory);
  ASSERT_EQ(ingest({"specs", "--path", "specs"}).exit_code, 0);
  EXPECT_EQ(read_file(home / ".env"), "KESTO_PERSIST_DIR=data\n");
  ASSERT_EQ(process::run({"cp", "-a", home.string(), copy.string()}).exit_code, 0);

  write_file(cwd / "specs" / "adrs" / "ADR-007.md", testing::kExportDecision);
  auto in_copy = ingest({"specs", "--path", "specs"}, {{"KESTO_HOME", copy.string()}});
  EXPECT_EQ(in_copy.exit_code, 0) << in_copy.err;
  EXPECT_TRUE(contains(in_copy.err, "store=" + (copy / "data").string())) << in_copy.err;
  EXPECT_FALSE(contains(in_copy.err, "outside the home")) << in_copy.err;
  EXPECT_EQ(ids(copy / "data"), (std::set<std::string>{"US-1042", "ADR-007"}));
  EXPECT_EQ(ids(store), (std::set<std::string>{"US-1042"})) << "the original is not written";
}

TEST_F(IngestHomeCopy, AnAbsoluteStoreFromAnEarlierVersionIsKeptAndNamedWhenOutsideTheHome) {
  write_file(cwd / "specs" / "stories" / "US-1042.md", testing::kExportStory);
  // Earlier versions recorded the absolute path; inside the home it is the home's own store.
  write_file(home / ".env", "KESTO_PERSIST_DIR=" + store.string() + "\n");
  auto own = ingest({"specs", "--path", "specs"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_FALSE(contains(own.err, "outside the home")) << own.err;
  ASSERT_EQ(process::run({"cp", "-a", home.string(), copy.string()}).exit_code, 0);

  write_file(cwd / "specs" / "adrs" / "ADR-007.md", testing::kExportDecision);
  auto in_copy = ingest({"specs", "--path", "specs"}, {{"KESTO_HOME", copy.string()}});
  EXPECT_EQ(in_copy.exit_code, 0) << in_copy.err;
  EXPECT_TRUE(contains(in_copy.err, "store=" + store.string() + " (outside the home " + copy.string() + ")"))
      << in_copy.err;
  EXPECT_TRUE(contains(in_copy.err, "The store " + store.string() + " recorded in " + (copy / ".env").string() +
                                        " lies outside the home " + copy.string()))
      << in_copy.err;
  EXPECT_TRUE(contains(in_copy.err, "set KESTO_PERSIST_DIR=data")) << in_copy.err;
  EXPECT_EQ(ids(store), (std::set<std::string>{"US-1042", "ADR-007"})) << "the recorded store is the store";
}

}  // namespace
}  // namespace kesto
