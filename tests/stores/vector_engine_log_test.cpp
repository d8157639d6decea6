// The write-ahead log of the engine's database: a commit returns once its rows are in the log,
// the log is copied into the database file afterwards without another write asking for it, and
// nothing committed is lost when the writing process dies before the copy, or while the copy
// runs, or when the Database is closed in the middle of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kesto/stores/vector_engine.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using stores::vectordb::Database;
using stores::vectordb::Row;
using stores::vectordb::Table;

constexpr std::size_t kDim = 96;
constexpr const char* kTable = "077_ops_runbooks_chunks";

// `count` rows of runbook pages from `first` on, about 700 bytes each with their vectors, so a
// few thousand fill the log past the size that calls for a copy.
std::vector<Row> runbook_rows(int first, int count) {
  std::vector<Row> rows;
  for (int i = first; i < first + count; ++i) {
    const std::string doc = "runbooks/RB-" + std::to_string(1000 + i / 4) + ".md";
    std::vector<float> v(kDim);
    for (std::size_t d = 0; d < kDim; ++d)
      v[d] = static_cast<float>(std::sin(i * 0.0137 + static_cast<double>(d) * 1.3));
    rows.push_back(Row{doc + "::chunk-000" + std::to_string(i % 4), doc,
                       "Störung " + std::to_string(i) +
                           ": den Dienst neu starten, dann das Protokoll prüfen (Schritt " + std::to_string(i % 9) +
                           ")",
                       std::move(v), "{\"chunk_index\": " + std::to_string(i % 4) + "}"});
  }
  return rows;
}

std::uintmax_t size_of(const stdfs::path& file) {
  std::error_code ec;
  auto size = stdfs::file_size(file, ec);
  return ec ? 0 : size;
}

TEST(VectorEngineLog, LargeWritesReachTheDatabaseFileWithoutAnotherWrite) {
  TempDir dir;
  Database db(dir.path());
  Table t = db.create_table(kTable, kDim);
  t.create_fts_index();
  const stdfs::path file = dir.path() / stores::vectordb::kDatabaseFileName;
  const auto before = size_of(file);
  for (int batch = 0; batch < 4; ++batch) t.merge_insert(runbook_rows(batch * 2000, 2000));
  // The copy runs beside the writer; give it time, but never write again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (size_of(file) < before + 4'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(size_of(file), before + 4'000'000);
  EXPECT_EQ(t.count_rows(), 8000);
}

// How the writing side ends right after its last commit.
enum class Ending { killed, closed };

class VectorEngineLogEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(VectorEngineLogEnding, EveryCommittedRowSurvivesTheWriter) {
  TempDir dir;
  {
    Database db(dir.path());
    db.create_table(kTable, kDim).create_fts_index();
  }
  ASSERT_EQ(testing::run_in_child([&] {
              Database child(dir.path());
              Table t = child.open_table(kTable);
              for (int batch = 0; batch < 5; ++batch) t.merge_insert(runbook_rows(batch * 1500, 1500));
              t.delete_doc_ids({"runbooks/RB-1000.md"});
              if (GetParam() == Ending::killed) _exit(0);  // no destructor, no copy of the log finished
            }),
            0);

  Database db(dir.path());
  Table t = db.open_table(kTable);
  EXPECT_EQ(t.count_rows(), 7500 - 4);
  EXPECT_TRUE(t.rows_of_doc("runbooks/RB-1000.md").empty());
  auto rows = t.rows_of_doc("runbooks/RB-2874.md");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], runbook_rows(7499, 1)[0]);
  auto hits = t.hybrid_search(rows[3].vector, "Störung 7499", 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].row.id, rows[3].id);
}

INSTANTIATE_TEST_SUITE_P(Endings, VectorEngineLogEnding, ::testing::Values(Ending::killed, Ending::closed),
                         [](const ::testing::TestParamInfo<Ending>& p) {
                           return p.param == Ending::killed ? "Killed" : "Closed";
                         });

}  // namespace
}  // namespace kesto
