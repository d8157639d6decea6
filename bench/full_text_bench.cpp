// Full-text ranking of the vector table engine: the index scoring every matching row
// (Exact) against the word lists walked from the highest share down (TopK), for a common-word
// and a rare-word query, at 100k and 1M rows, the best 10. TopKCold rebuilds the word lists
// every time (as the first query after a write does); TopK runs on warm lists.
// Reported: time per query; `matching` the rows that hold a word of the query; `same_top` 1 when
// both paths give the same ids in the same order.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kesto/core/sqlite.hpp"
#include "kesto/stores/fts_topk.hpp"
#include "kesto/stores/vector_engine.hpp"

namespace vdb = kesto::stores::vectordb;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLimit = 10;
constexpr const char* kCommonQuery = "service error";
constexpr const char* kRareQuery = "w31337 w27001";

// Rows of 10-70 words: "the", "service" and "error" make up 8% of the words (so most rows hold
// one of them), the rest come from 50,000 words of falling frequency.
struct Table {
  fs::path dir;
  std::unique_ptr<kesto::sqlite::Connection> reader;
  std::int64_t generation = 0;

  explicit Table(std::size_t rows) {
    dir = fs::temp_directory_path() / ("kesto-fts-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rows));
    fs::remove_all(dir);
    {
      vdb::Database db(dir);
      vdb::Table t = db.create_table("chunks", 4);
      std::mt19937 gen(42);
      std::uniform_int_distribution<int> length(10, 70);
      std::uniform_real_distribution<double> u(0, 1);
      std::vector<vdb::Row> batch;
      for (std::size_t i = 0; i < rows; ++i) {
        std::string text;
        int n = length(gen);
        for (int w = 0; w < n; ++w) {
          double r = u(gen);
          if (w) text += ' ';
          if (r < 0.05) {
            text += "the";
          } else if (r < 0.07) {
            text += "service";
          } else if (r < 0.08) {
            text += "error";
          } else {
            text += "w" + std::to_string(static_cast<int>(std::pow(u(gen), 3.0) * 50000));
          }
        }
        batch.push_back(vdb::Row{
            "c" + std::to_string(i), "doc-" + std::to_string(i / 8), text, {1.0f, 0.0f, 0.0f, 0.0f}, std::nullopt});
        if (batch.size() == 20000) {
          t.merge_insert(batch);
          batch.clear();
        }
      }
      t.merge_insert(batch);
      t.create_fts_index();
    }
    reader = std::make_unique<kesto::sqlite::Connection>(
        dir / vdb::kDatabaseFileName, kesto::sqlite::OpenOptions{.mode = kesto::sqlite::OpenMode::read_only});
    kesto::sqlite::Statement st(*reader, "SELECT gen FROM _kesto_tables WHERE name = 'chunks'");
    st.step();
    generation = st.int64(0);
  }
  ~Table() {
    reader.reset();
    fs::remove_all(dir);
  }
};

Table& table(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<Table>> tables;
  auto& slot = tables[rows];
  if (!slot) slot = std::make_unique<Table>(rows);
  return *slot;
}

std::int64_t matching(Table& t, const std::string& expression) {
  kesto::sqlite::Statement st(*t.reader, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?");
  st.bind(1, std::string_view(expression));
  st.step();
  return st.int64(0);
}

enum class Path { exact, top_k, top_k_cold };

// Generations no table of the benchmark has.
std::int64_t cold_generation = std::int64_t{1} << 62;

void run(benchmark::State& state, const char* query, Path path) {
  Table& t = table(static_cast<std::size_t>(state.range(0)));
  const std::string expression = vdb::fts_match_expression(query);
  const auto exact = vdb::full_text_ranking_exact(*t.reader, "chunks_fts", expression, kLimit);
  std::int64_t generation = t.generation;
  std::vector<vdb::FullTextHit> hits;
  if (path == Path::top_k) vdb::full_text_top_k(*t.reader, "chunks_fts", generation, expression, kLimit);
  for (auto _ : state) {
    // One read transaction per query, as the engine runs it.
    kesto::sqlite::Transaction tx(*t.reader, kesto::sqlite::Transaction::Kind::deferred);
    if (path == Path::exact) {
      hits = vdb::full_text_ranking_exact(*t.reader, "chunks_fts", expression, kLimit);
    } else {
      // A generation never seen before makes the lists be read again from the index.
      if (path == Path::top_k_cold) generation = ++cold_generation;
      hits = vdb::full_text_top_k(*t.reader, "chunks_fts", generation, expression, kLimit);
    }
    benchmark::DoNotOptimize(hits.data());
    tx.commit();
  }
  bool same = hits.size() == exact.size();
  for (std::size_t i = 0; same && i < hits.size(); ++i) same = hits[i].rowid == exact[i].rowid;
  state.counters["same_top"] = same ? 1 : 0;
  state.counters["matching"] = static_cast<double>(matching(t, expression));
}

void BM_CommonExact(benchmark::State& s) {
  run(s, kCommonQuery, Path::exact);
}
void BM_CommonTopK(benchmark::State& s) {
  run(s, kCommonQuery, Path::top_k);
}
void BM_CommonTopKCold(benchmark::State& s) {
  run(s, kCommonQuery, Path::top_k_cold);
}
void BM_RareExact(benchmark::State& s) {
  run(s, kRareQuery, Path::exact);
}
void BM_RareTopK(benchmark::State& s) {
  run(s, kRareQuery, Path::top_k);
}
void BM_RareTopKCold(benchmark::State& s) {
  run(s, kRareQuery, Path::top_k_cold);
}

#define FULL_TEXT_BENCH(name) BENCHMARK(name)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

FULL_TEXT_BENCH(BM_CommonExact);
FULL_TEXT_BENCH(BM_CommonTopK);
FULL_TEXT_BENCH(BM_CommonTopKCold);
FULL_TEXT_BENCH(BM_RareExact);
FULL_TEXT_BENCH(BM_RareTopK);
FULL_TEXT_BENCH(BM_RareTopKCold);

}  // namespace

BENCHMARK_MAIN();
