// A store opened only to read creates nothing on disk until something is written through it.

#include <gtest/gtest.h>

#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;

TEST(OpenExistingFootprint, ReadsOfAMissingDatabaseCreateNoDirectoryAndNoFile) {
  testing::TempDir dir;
  const stdfs::path store = dir / "data";
  auto reader = stores::LanceStore::open_existing(store, "001_qa-07_specs");
  EXPECT_TRUE(reader->search({1, 0, 0}).empty());
  EXPECT_TRUE(reader->hybrid_search({1, 0, 0}, "Zahlung retry").empty());
  EXPECT_TRUE(reader->list().empty());
  EXPECT_EQ(reader->count_rows(), 0);
  EXPECT_EQ(reader->export_zone(), ZoneBundle{});
  reader->clear_zone();
  EXPECT_EQ(reader->delete_docs("US-1042"), 1);
  stores::vectordb::Database lazy(store, stores::vectordb::OpenMode::existing);
  EXPECT_FALSE(lazy.has_table("001_qa-07_specs_chunks"));
  EXPECT_TRUE(lazy.table_names().empty());
  EXPECT_THROW(lazy.open_table("001_qa-07_specs_chunks"), stores::vectordb::TableNotFoundError);
  EXPECT_THROW(lazy.drop_table("001_qa-07_specs_chunks"), stores::vectordb::TableNotFoundError);
  EXPECT_FALSE(stdfs::exists(store));

  // The first write creates the directory, the database and the table.
  reader->upsert({Chunk("US-1042::chunk-0000", "US-1042", "retry")}, {Vector{1, 0, 0}});
  EXPECT_EQ(lazy.table_names(), std::vector<std::string>{"001_qa-07_specs_chunks"});
  EXPECT_EQ(reader->count_rows(), 1);
}

TEST(OpenExistingFootprint, AReaderOfAnExistingDatabaseAddsNoTable) {
  testing::TempDir dir;
  stores::LanceStore(dir.path(), "001_dev_specs", 3)
      .upsert({Chunk("ADR-007::chunk-0000", "ADR-007", "x")}, {Vector{0, 1, 0}});
  for (const char* env : {"qa-01", "qa-02", "sprint-42"}) {
    auto reader = stores::LanceStore::open_existing(dir.path(), std::string("001_") + env + "_specs");
    EXPECT_TRUE(reader->search({0, 1, 0}).empty()) << env;
  }
  EXPECT_EQ(stores::vectordb::Database(dir.path()).table_names(), std::vector<std::string>{"001_dev_specs_chunks"});
}

}  // namespace
}  // namespace kesto
