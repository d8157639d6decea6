// The real kesto-ingest under KESTO_PIPELINE=llamaindex: a changed file replaces its chunks and a
// removed file's chunks go, in the table named by the collection.

#include <map>
#include <string>
#include <vector>

#include "kesto/stores/vector_engine.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

class IngestLlamaIndex : public testing::IngestHomeTest {
 protected:
  stdfs::path specs = cwd / "specs";

  void SetUp() override {
    IngestHomeTest::SetUp();
    env["KESTO_PIPELINE"] = "llamaindex";
    write_file(specs / "stories" / "US-1042.md", testing::kExportStory);
    write_file(specs / "adrs" / "ADR-007.md", testing::kExportDecision);
    write_file(specs / "stories" / "US-1043.md",
               "---\nid: US-1043\ntitle: Refund status\nlifecycle: draft\n---\n## User Story\n"
               "As a shopper I want to see my refund status. Refunds follow ADR-007 for the exports.\n");
  }

  // Stored chunks by document id.
  std::map<std::string, int> chunks_by_document(const std::string& table) {
    std::map<std::string, int> out;
    stores::vectordb::Database db(store, stores::vectordb::OpenMode::existing);
    if (!db.has_table(table)) return out;
    for (const auto& row : db.open_table(table).to_rows()) ++out[row.doc_id.value_or("")];
    return out;
  }
};

TEST_F(IngestLlamaIndex, ARemovedFileStopsBeingFoundAndAChangedOneIsNotDuplicated) {
  auto first = ingest({"specs", "--path", specs.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto before = chunks_by_document("001_dev_specs");
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(before.count("US-1043"));
  stores::vectordb::Database db(store, stores::vectordb::OpenMode::existing);
  EXPECT_FALSE(db.has_table("001_dev_specs_chunks")) << "nothing goes to the default pipeline's table";

  stdfs::remove(specs / "stories" / "US-1043.md");
  write_file(specs / "adrs" / "ADR-007.md",
             "---\nid: ADR-007\ntitle: UTF-8 everywhere\nlifecycle: accepted\n---\n## Context\nExports "
             "written as Latin-1 broke umlauts (BUG-2291).\n## Decision\nEvery export is UTF-8, with a BOM for "
             "spreadsheet tools.\n");
  auto second = ingest({"specs", "--path", specs.string(), "--yes"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const auto after = chunks_by_document("001_dev_specs");
  EXPECT_EQ(after.count("US-1043"), 0u) << "the removed file's chunks are gone";
  EXPECT_EQ(after.at("US-1042"), before.at("US-1042"));
  EXPECT_EQ(after.at("ADR-007"), before.at("ADR-007")) << "the changed file replaced its chunks";

  stores::vectordb::Database check(store, stores::vectordb::OpenMode::existing);
  bool new_text = false;
  for (const auto& row : check.open_table("001_dev_specs").to_rows()) {
    if (row.doc_id == "ADR-007" && row.text && row.text->find("BOM") != std::string::npos) new_text = true;
  }
  EXPECT_TRUE(new_text);
}

TEST_F(IngestLlamaIndex, ReindexRefusesToDropTheDefaultTablesUnderThisPipeline) {
  ASSERT_EQ(ingest({"specs", "--path", specs.string()}).exit_code, 0);
  const auto before = chunks_by_document("001_dev_specs");
  auto r = run_program(stdfs::path(KESTO_BIN_DIR) / "kesto-admin", {"reindex", "--force"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("set KESTO_PIPELINE=default"), std::string::npos) << r.err;
  EXPECT_EQ(chunks_by_document("001_dev_specs"), before);
}

}  // namespace
}  // namespace kesto
