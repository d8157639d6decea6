// Speed of the vector store: vector and hybrid search over 10k and 100k rows of 384-wide
// vectors, a bare single-threaded dot-product scan over the same float array as the yardstick,
// and upsert throughput in batches of 512 rows as the table grows to 100k rows.
//
// Counters in the JSON output:
// - vector search: "bare_scan_ms" (the fastest bare scan of the same array, timed in the same
//   process right after the search) and "ratio_to_bare_scan" (search time / bare scan time);
// - the whole upsert: "first_batches_ms" and "last_batches_ms" (mean time per batch of the first
//   and the last fifth of the batches) and "last_to_first" (their ratio; about 1 when the time per batch
//   stays flat as the table grows).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kesto/core/log.hpp"
#include "kesto/stores/lance_store.hpp"
#include "scratch_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using kesto::Chunk;
using kesto::Metadata;
using kesto::Vector;
using kesto::bench::ScratchDir;
using kesto::stores::LanceStore;

constexpr std::size_t kDim = 384;
constexpr std::size_t kBatch = 512;
constexpr int kTopK = 10;

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

// A reproducible corpus: random unit-free vectors and texts of 40 words from a fixed vocabulary.
struct Corpus {
  std::vector<float> matrix;  // rows one after the other
  std::vector<std::string> texts;
  std::vector<std::string> vocabulary;

  explicit Corpus(std::size_t rows, unsigned seed = 42) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    matrix.resize(rows * kDim);
    for (auto& f : matrix) f = normal(gen);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int j = 0; j < 3 + i % 6; ++j) w += static_cast<char>(letter(gen));
      vocabulary.push_back(w);
    }
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    texts.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      std::string t;
      for (int j = 0; j < 40; ++j) t += vocabulary[pick(gen)] + " ";
      texts.push_back(std::move(t));
    }
  }

  Vector row(std::size_t r) const {
    return Vector(matrix.begin() + static_cast<std::ptrdiff_t>(r * kDim),
                  matrix.begin() + static_cast<std::ptrdiff_t>((r + 1) * kDim));
  }

  Chunk chunk(std::size_t r) const {
    std::string doc = "doc" + std::to_string(r / 4);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%04zu", r % 4);
    return Chunk(doc + "::chunk-" + suffix, doc, texts[r],
                 Metadata{{"chunk_index", r % 4}, {"source_file", doc + ".md"}});
  }

  void fill(LanceStore& store, std::size_t from, std::size_t to) const {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (std::size_t r = from; r < to; ++r) {
      chunks.push_back(chunk(r));
      vectors.push_back(row(r));
    }
    store.upsert(chunks, vectors);
  }
};

struct Loaded {
  std::unique_ptr<Corpus> corpus;
  std::unique_ptr<LanceStore> store;
};

// One filled store per size, built once and shared by the search benchmarks.
Loaded& loaded(std::size_t rows) {
  static std::map<std::size_t, Loaded> cache;
  auto& entry = cache[rows];
  if (!entry.store) {
    entry.corpus = std::make_unique<Corpus>(rows);
    entry.store = std::make_unique<LanceStore>(scratch().path() / "search", "900_bench_" + std::to_string(rows),
                                               LanceStore::Dimension{kDim});
    for (std::size_t from = 0; from < rows; from += 4096)
      entry.corpus->fill(*entry.store, from, std::min(rows, from + 4096));
    // The first query loads the in-memory copy of the vectors; later ones reuse it.
    entry.store->search(entry.corpus->row(0), {kTopK, std::nullopt});
  }
  return entry;
}

Vector query_vector(unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  Vector q(kDim);
  for (auto& f : q) f = normal(gen);
  return q;
}

// The yardstick: one plain dot product per row, as a straightforward loop. Sixteen partial sums
// let the compiler use vector registers, exactly as a hand-written scan would.
__attribute__((target_clones("avx2", "default"))) void bare_scan(const float* rows, std::size_t count,
                                                                 const float* query, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * kDim;
    float acc[16] = {};
    for (std::size_t d = 0; d < kDim; d += 16) {
      for (std::size_t j = 0; j < 16; ++j) acc[j] += row[d + j] * query[d + j];
    }
    float sum = 0.0f;
    for (float a : acc) sum += a;
    out[r] = sum;
  }
}

// The same scan with one running sum per row, which the compiler may not vectorise.
void naive_scan(const float* rows, std::size_t count, const float* query, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    float sum = 0.0f;
    for (std::size_t d = 0; d < kDim; ++d) sum += rows[r * kDim + d] * query[d];
    out[r] = sum;
  }
}

double best_bare_scan_ms(const Corpus& corpus, const Vector& query) {
  std::size_t rows = corpus.matrix.size() / kDim;
  std::vector<float> out(rows);
  double best = 1e300;
  for (int rep = 0; rep < 15; ++rep) {
    auto start = std::chrono::steady_clock::now();
    bare_scan(corpus.matrix.data(), rows, query.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

void BM_VectorSearch(benchmark::State& state) {
  auto rows = static_cast<std::size_t>(state.range(0));
  Loaded& l = loaded(rows);
  Vector q = query_vector(7);
  for (auto _ : state) {
    auto hits = l.store->search(q, {kTopK, std::nullopt});
    benchmark::DoNotOptimize(hits);
  }
  double per_search_ms = 0;
  {
    // Mean of a fixed number of searches, measured the same way as the bare scan below.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 15; ++i) benchmark::DoNotOptimize(l.store->search(q, {kTopK, std::nullopt}));
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    per_search_ms = elapsed.count() / 15;
  }
  double bare = best_bare_scan_ms(*l.corpus, q);
  state.counters["search_ms"] = per_search_ms;
  state.counters["bare_scan_ms"] = bare;
  state.counters["ratio_to_bare_scan"] = per_search_ms / bare;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_VectorSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_HybridSearch(benchmark::State& state) {
  auto rows = static_cast<std::size_t>(state.range(0));
  Loaded& l = loaded(rows);
  Vector q = query_vector(11);
  const auto& vocab = l.corpus->vocabulary;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = vocab[i % vocab.size()] + " " + vocab[(i * 7 + 3) % vocab.size()] + " what?";
    ++i;
    auto hits = l.store->hybrid_search(q, text, {kTopK, std::nullopt});
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_HybridSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_BareDotScan(benchmark::State& state) {
  auto rows = static_cast<std::size_t>(state.range(0));
  Loaded& l = loaded(rows);
  Vector q = query_vector(7);
  std::vector<float> out(rows);
  for (auto _ : state) {
    bare_scan(l.corpus->matrix.data(), rows, q.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_BareDotScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_NaiveDotScan(benchmark::State& state) {
  auto rows = static_cast<std::size_t>(state.range(0));
  Loaded& l = loaded(rows);
  Vector q = query_vector(7);
  std::vector<float> out(rows);
  for (auto _ : state) {
    naive_scan(l.corpus->matrix.data(), rows, q.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_NaiveDotScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Batches of 512 rows into a table that keeps growing; the time per batch should not depend on
// how many rows the table already holds.
void BM_UpsertBatch512(benchmark::State& state) {
  static Corpus corpus(kBatch * 64, 5);
  static std::size_t collection = 0;
  LanceStore store(scratch().path() / "upsert", "901_bench_" + std::to_string(collection++),
                   LanceStore::Dimension{kDim});
  std::size_t batch = 0;
  const std::size_t batches_in_corpus = corpus.matrix.size() / kDim / kBatch;
  for (auto _ : state) {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    std::size_t base = (batch % batches_in_corpus) * kBatch;
    for (std::size_t r = 0; r < kBatch; ++r) {
      Chunk c = corpus.chunk(base + r);
      // Fresh ids for every batch, so each one adds rows.
      std::string doc = "b" + std::to_string(batch) + "-" + c.doc_id();
      chunks.emplace_back(doc + "::chunk-0000", doc, c.text(), c.metadata());
      vectors.push_back(corpus.row(base + r));
    }
    ++batch;
    store.upsert(chunks, vectors);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_UpsertBatch512)->Unit(benchmark::kMillisecond);

// 100k rows in batches of 512, timing every batch.
void BM_Upsert100kInBatches(benchmark::State& state) {
  constexpr std::size_t kRows = 100'000;
  static Corpus corpus(kRows, 9);
  static std::size_t collection = 0;
  for (auto _ : state) {
    LanceStore store(scratch().path() / "upsert", "902_bench_" + std::to_string(collection++),
                     LanceStore::Dimension{kDim});
    std::vector<double> batch_ms;
    for (std::size_t from = 0; from < kRows; from += kBatch) {
      auto start = std::chrono::steady_clock::now();
      corpus.fill(store, from, std::min(kRows, from + kBatch));
      std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
      batch_ms.push_back(elapsed.count());
    }
    // The last batch is partial (100000 = 195 * 512 + 160); compare the full ones.
    batch_ms.pop_back();
    auto mean = [](auto begin, auto end) {
      return std::accumulate(begin, end, 0.0) / static_cast<double>(end - begin);
    };
    // A fifth of the batches at each end (39 of 195) evens out noise from the rest of the machine.
    const auto fifth = static_cast<std::ptrdiff_t>(batch_ms.size() / 5);
    double first = mean(batch_ms.begin(), batch_ms.begin() + fifth);
    double last = mean(batch_ms.end() - fifth, batch_ms.end());
    std::vector<double> sorted = batch_ms;
    std::sort(sorted.begin(), sorted.end());
    state.counters["median_batch_ms"] = sorted[sorted.size() / 2];
    state.counters["max_batch_ms"] = sorted.back();
    state.counters["first_batches_ms"] = first;
    state.counters["last_batches_ms"] = last;
    state.counters["last_to_first"] = last / first;
    state.counters["batches"] = static_cast<double>(batch_ms.size() + 1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_Upsert100kInBatches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
