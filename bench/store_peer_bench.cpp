// The vector store on the corpus it shares with its LanceDB peer (peer_corpus.hpp,
// bench/lancedb_peer.js), operation for operation as the peer times them; scripts/bench.sh runs
// both and prints the ratios. Sizes: KESTO_PEER_ROWS, a comma-separated list (default 100000).
//
// Per size, in this order, on one store:
// - BM_PeerUpsert: every row in batches of 10000 upserts (full-text index kept exact);
//   "total_ms".
// - BM_PeerOpenFirstSearch: a store opened anew on the same directory, as a new process would
//   once its writer closed (leaving its vector map) and the log is copied into the database
//   file, and its first top-10 vector search; "total_ms" of both. Then the same open and search
//   in a process of their own (this program run again with --peer-rss-probe): "rss_mb", its
//   resident memory after the search, and "rss_to_vectors", its ratio to the raw vector bytes
//   (rows × dimension × 4). "writer_close_ms": how long the writer's close took (it writes
//   the map unless its background writer already did). The store opened here is the one the
//   later benchmarks use.
// - BM_PeerThreadedScan: no peer twin, the yardstick of warm search: a plain C++ cosine top 10
//   over the corpus's own float array, split over every core this process may use (one part
//   per core), with each row's norm computed beforehand; "median_ms" and "threads".
// - BM_PeerVectorSearch: warm top-10 vector search; "median_ms", and "to_threaded_scan" (its
//   ratio to BM_PeerThreadedScan's median).
// - BM_PeerTextSearch/common|rare: the full-text top 10 alone, as the engine ranks it (its
//   top-k path over the index, in a read transaction of its own); "median_ms", and the best
//   hit's id as the label.
// - BM_PeerTextSearchExact/common|rare: the same top 10 from the index's own exhaustive BM25
//   statement (no peer twin); "median_ms", the best hit's id as the label.
// - BM_PeerHybrid/common|rare: hybrid top 10; "median_ms".
// - BM_PeerSearchAfterUpsert: one row replaced, then a top-10 vector search; "median_ms" of the
//   search, "upsert_ms", and "to_warm" (its ratio to BM_PeerVectorSearch's median).
// - BM_PeerTextSearchAfterUpsert/common|rare: one row's text replaced by another row's, then
//   the full-text top 10 as BM_PeerTextSearch ranks it; "median_ms" of the ranking,
//   "upsert_ms", and "to_warm" (its ratio to BM_PeerTextSearch's median).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kesto/core/process.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/stores/fts_topk.hpp"
#include "kesto/stores/lance_store.hpp"
#include "peer_corpus.hpp"
#include "scratch_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using kesto::Chunk;
using kesto::Metadata;
using kesto::Vector;
using kesto::bench::PeerCorpus;
using kesto::bench::ScratchDir;
using kesto::stores::LanceStore;

constexpr std::size_t kBatch = 10'000;
constexpr int kTopK = 10;
constexpr int kRepeats = 15;

ScratchDir& scratch() {
  static ScratchDir dir("kesto-peer-bench");
  return dir;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Bench {
  std::unique_ptr<PeerCorpus> corpus;
  std::unique_ptr<LanceStore> store;
  stdfs::path dir;
  double upsert_ms = 0.0;
  double warm_ms = 0.0;
  double threaded_scan_ms = 0.0;
  std::map<bool, double> text_warm_ms;  // by common
};

std::string collection(std::size_t rows) {
  return "950_peer_" + std::to_string(rows);
}

void upsert_rows(LanceStore& store, const PeerCorpus& corpus, std::size_t from, std::size_t to) {
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
  chunks.reserve(to - from);
  vectors.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    chunks.emplace_back(PeerCorpus::id(i), PeerCorpus::doc_id(i), corpus.texts[i],
                        Metadata{{"chunk_index", static_cast<int>(i % 4)}});
    vectors.push_back(corpus.vector(i));
  }
  store.upsert(chunks, vectors);
}

// The store of one size, filled by BM_PeerUpsert or, when that is filtered out, on first use.
Bench& bench_for(std::size_t rows) {
  static std::map<std::size_t, Bench> all;
  Bench& b = all[rows];
  if (b.store) return b;
  b.corpus = std::make_unique<PeerCorpus>(rows);
  b.dir = scratch().path() / std::to_string(rows);
  auto start = std::chrono::steady_clock::now();
  b.store = std::make_unique<LanceStore>(b.dir, collection(rows), LanceStore::Dimension{kesto::bench::kPeerDim});
  for (std::size_t from = 0; from < rows; from += kBatch) {
    upsert_rows(*b.store, *b.corpus, from, std::min(rows, from + kBatch));
  }
  b.upsert_ms = ms_since(start);
  // The first search loads the vectors; every later one finds them in memory.
  b.store->search(PeerCorpus::query_vector(), {kTopK, std::nullopt});
  return b;
}

void BM_PeerUpsert(benchmark::State& state, std::size_t rows) {
  for (auto _ : state) {
    Bench& b = bench_for(rows);
    state.SetIterationTime(b.upsert_ms / 1000.0);
    state.counters["total_ms"] = b.upsert_ms;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["fingerprint"] = b.corpus->fingerprint_sum();
  }
}

// The resident memory of this process, from /proc/self/status, in KiB; 0 when unknown.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

constexpr const char* kRssProbe = "--peer-rss-probe=";

// The probe run: opens the store of `rows` rows in `dir` as a new process, searches it once and
// prints its resident memory then ("rss_kib N").
int rss_probe(const std::string& spec) {
  const std::size_t colon = spec.find(':');
  if (colon == std::string::npos) return 2;
  const std::size_t rows = std::stoull(spec.substr(0, colon));
  LanceStore store(stdfs::path(spec.substr(colon + 1)), collection(rows),
                   LanceStore::Dimension{kesto::bench::kPeerDim});
  auto hits = store.search(PeerCorpus::query_vector(), {kTopK, std::nullopt});
  benchmark::DoNotOptimize(hits);
  std::printf("rss_kib %ld\n", resident_kib());
  return 0;
}

void BM_PeerOpenFirstSearch(benchmark::State& state, std::size_t rows) {
  Bench& b = bench_for(rows);
  const Vector q = PeerCorpus::query_vector();
  // The writer closes first, as a writer process that exits does: its close leaves the map of
  // the table's last generation.
  const auto closing = std::chrono::steady_clock::now();
  b.store.reset();
  const double close_ms = ms_since(closing);
  {
    // A process that opens the store after its writer finished finds the log copied into the
    // database file, as the last connection to close leaves it.
    kesto::sqlite::Connection db(b.dir / kesto::stores::vectordb::kDatabaseFileName, {});
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto reopened =
        std::make_unique<LanceStore>(b.dir, collection(rows), LanceStore::Dimension{kesto::bench::kPeerDim});
    auto hits = reopened->search(q, {kTopK, std::nullopt});
    const double elapsed = ms_since(start);
    benchmark::DoNotOptimize(hits);
    state.SetIterationTime(elapsed / 1000.0);
    state.counters["total_ms"] = elapsed;
    state.counters["writer_close_ms"] = close_ms;
    b.store = std::move(reopened);
  }
  const auto probe = kesto::process::run({(kesto::process::executable_dir() / "store_peer_bench").string(),
                                          std::string(kRssProbe) + std::to_string(rows) + ":" + b.dir.string()});
  const std::size_t at = probe.out.find("rss_kib ");
  if (probe.exit_code == 0 && at != std::string::npos) {
    const double rss_bytes = std::strtod(probe.out.c_str() + at + 8, nullptr) * 1024.0;
    state.counters["rss_mb"] = rss_bytes / 1e6;
    state.counters["rss_to_vectors"] = rss_bytes / (static_cast<double>(rows) * kesto::bench::kPeerDim * sizeof(float));
  } else {
    state.SkipWithError(("the resident-memory probe failed: " + probe.err).c_str());
  }
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The cosine top k of rows [from, to) of `vectors`, best first, as (similarity, row).
std::vector<std::pair<float, std::size_t>> plain_top_k(const float* vectors, const float* inverse_norms, const float* q,
                                                       std::size_t from, std::size_t to) {
  std::vector<std::pair<float, std::size_t>> best;
  for (std::size_t r = from; r < to; ++r) {
    const float* v = vectors + r * kesto::bench::kPeerDim;
    float dot = 0.0f;
    for (std::size_t d = 0; d < kesto::bench::kPeerDim; ++d) dot += v[d] * q[d];
    float sim = dot * inverse_norms[r];
    if (best.size() < static_cast<std::size_t>(kTopK) || sim > best.back().first) {
      auto at = std::upper_bound(best.begin(), best.end(), sim, [](float s, const auto& e) { return s > e.first; });
      best.insert(at, {sim, r});
      if (best.size() > static_cast<std::size_t>(kTopK)) best.pop_back();
    }
  }
  return best;
}

void BM_PeerThreadedScan(benchmark::State& state, std::size_t rows) {
  Bench& b = bench_for(rows);
  const Vector q = PeerCorpus::query_vector();
  std::vector<float> inverse_norms(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    double sq = 0.0;
    for (std::size_t d = 0; d < kesto::bench::kPeerDim; ++d) {
      double x = b.corpus->vectors[r * kesto::bench::kPeerDim + d];
      sq += x * x;
    }
    inverse_norms[r] = sq > 0.0 ? static_cast<float>(1.0 / std::sqrt(sq)) : 0.0f;
  }
  const std::size_t threads = usable_cores();
  std::vector<double> times;
  std::size_t top = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<std::pair<float, std::size_t>>> parts(threads);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        parts[t] = plain_top_k(b.corpus->vectors.data(), inverse_norms.data(), q.data(), rows * t / threads,
                               rows * (t + 1) / threads);
      });
    }
    for (auto& th : pool) th.join();
    std::vector<std::pair<float, std::size_t>> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    times.push_back(ms_since(start));
    if (!all.empty()) top = all.front().second;
  }
  state.SetLabel(PeerCorpus::id(top));
  b.threaded_scan_ms = median(times);
  state.counters["median_ms"] = b.threaded_scan_ms;
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_PeerVectorSearch(benchmark::State& state, std::size_t rows) {
  Bench& b = bench_for(rows);
  const Vector q = PeerCorpus::query_vector();
  std::vector<double> times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto hits = b.store->search(q, {kTopK, std::nullopt});
    times.push_back(ms_since(start));
    benchmark::DoNotOptimize(hits);
  }
  b.warm_ms = median(times);
  state.counters["median_ms"] = b.warm_ms;
  if (b.threaded_scan_ms > 0) state.counters["to_threaded_scan"] = b.warm_ms / b.threaded_scan_ms;
}

// A read-only connection of its own over the store's file, ranking full text as the engine
// does or as the index's exhaustive statement does.
class TextRanker {
 public:
  explicit TextRanker(const Bench& b, std::size_t rows)
      : db_(b.dir / kesto::stores::vectordb::kDatabaseFileName, {.mode = kesto::sqlite::OpenMode::read_only}),
        table_(LanceStore::table_name_for(collection(rows))),
        fts_(table_ + "_fts") {}

  // The top rowids, in one read transaction: the engine's top-k path, or the exact statement.
  std::vector<std::int64_t> top(const std::string& expression, bool exact) {
    kesto::sqlite::Transaction tx(db_, kesto::sqlite::Transaction::Kind::deferred);
    std::vector<kesto::stores::vectordb::FullTextHit> hits;
    if (exact) {
      hits = kesto::stores::vectordb::full_text_ranking_exact(db_, fts_, expression, kTopK);
    } else {
      kesto::sqlite::Statement gen(db_, "SELECT gen FROM _kesto_tables WHERE name = ?");
      gen.bind(1, std::string_view(table_));
      gen.step();
      hits = kesto::stores::vectordb::full_text_top_k(db_, fts_, gen.int64(0), expression, kTopK);
    }
    tx.commit();
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.rowid);
    return out;
  }

  std::string id_of(std::int64_t rowid) {
    kesto::sqlite::Statement id(db_, "SELECT id FROM \"" + table_ + "\" WHERE rowid = ?");
    id.bind(1, rowid);
    return id.step() ? id.text(0) : "";
  }

 private:
  kesto::sqlite::Connection db_;
  std::string table_;
  std::string fts_;
};

void BM_PeerTextSearch(benchmark::State& state, std::size_t rows, bool common, bool exact) {
  Bench& b = bench_for(rows);
  const std::string text = common ? b.corpus->common_query() : b.corpus->rare_query();
  const std::string expression = kesto::stores::vectordb::fts_match_expression(text);
  TextRanker ranker(b, rows);
  ranker.top(expression, exact);  // the word lists in memory, as for every later query
  std::vector<double> times;
  std::int64_t top = -1;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto found = ranker.top(expression, exact);
    times.push_back(ms_since(start));
    if (!found.empty()) top = found.front();
  }
  state.SetLabel(ranker.id_of(top));
  state.counters["median_ms"] = median(times);
  if (!exact) b.text_warm_ms[common] = median(times);
}

void BM_PeerHybrid(benchmark::State& state, std::size_t rows, bool common) {
  Bench& b = bench_for(rows);
  const std::string text = common ? b.corpus->common_query() : b.corpus->rare_query();
  const Vector q = PeerCorpus::query_vector();
  std::vector<double> times;
  std::string top;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto hits = b.store->hybrid_search(q, text, {kTopK, std::nullopt});
    times.push_back(ms_since(start));
    if (!hits.empty()) top = hits.front().chunk_id();
  }
  state.SetLabel(top);
  state.counters["median_ms"] = median(times);
}

void BM_PeerSearchAfterUpsert(benchmark::State& state, std::size_t rows) {
  Bench& b = bench_for(rows);
  const Vector q = PeerCorpus::query_vector();
  std::vector<double> searches;
  std::vector<double> upserts;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::size_t row = (n * 7919) % rows;
    Vector v = PeerCorpus::query_vector(static_cast<std::uint32_t>(1000 + n));
    ++n;
    auto start = std::chrono::steady_clock::now();
    b.store->upsert({Chunk(PeerCorpus::id(row), PeerCorpus::doc_id(row), b.corpus->texts[row],
                           Metadata{{"chunk_index", static_cast<int>(row % 4)}})},
                    {v});
    upserts.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    auto hits = b.store->search(q, {kTopK, std::nullopt});
    searches.push_back(ms_since(start));
    benchmark::DoNotOptimize(hits);
  }
  state.counters["median_ms"] = median(searches);
  state.counters["upsert_ms"] = median(upserts);
  if (b.warm_ms > 0) state.counters["to_warm"] = median(searches) / b.warm_ms;
}

void BM_PeerTextSearchAfterUpsert(benchmark::State& state, std::size_t rows, bool common) {
  Bench& b = bench_for(rows);
  const std::string text = common ? b.corpus->common_query() : b.corpus->rare_query();
  const std::string expression = kesto::stores::vectordb::fts_match_expression(text);
  TextRanker ranker(b, rows);
  ranker.top(expression, false);
  std::vector<double> searches;
  std::vector<double> upserts;
  std::size_t n = common ? 0 : 1000;
  std::int64_t top = -1;
  for (auto _ : state) {
    const std::size_t row = (n * 7919 + 3) % rows;
    const std::string& new_text = b.corpus->texts[(row + 1 + n) % rows];
    Vector v = PeerCorpus::query_vector(static_cast<std::uint32_t>(5000 + n));
    ++n;
    auto start = std::chrono::steady_clock::now();
    b.store->upsert({Chunk(PeerCorpus::id(row), PeerCorpus::doc_id(row), new_text,
                           Metadata{{"chunk_index", static_cast<int>(row % 4)}})},
                    {v});
    upserts.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    auto found = ranker.top(expression, false);
    searches.push_back(ms_since(start));
    if (!found.empty()) top = found.front();
  }
  state.SetLabel(ranker.id_of(top));
  state.counters["median_ms"] = median(searches);
  state.counters["upsert_ms"] = median(upserts);
  if (b.text_warm_ms.count(common) && b.text_warm_ms[common] > 0) {
    state.counters["to_warm"] = median(searches) / b.text_warm_ms[common];
  }
}

std::vector<std::size_t> sizes() {
  std::vector<std::size_t> out;
  const char* env = std::getenv("KESTO_PEER_ROWS");
  std::string list = env && *env ? env : "100000";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(static_cast<std::size_t>(std::stoull(item)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).rfind(kRssProbe, 0) == 0) {
    return rss_probe(std::string(argv[1] + std::strlen(kRssProbe)));
  }
  for (std::size_t rows : sizes()) {
    const std::string n = std::to_string(rows);
    benchmark::RegisterBenchmark(("BM_PeerUpsert/" + n).c_str(), BM_PeerUpsert, rows)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PeerOpenFirstSearch/" + n).c_str(), BM_PeerOpenFirstSearch, rows)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PeerThreadedScan/" + n).c_str(), BM_PeerThreadedScan, rows)
        ->Iterations(kRepeats)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PeerVectorSearch/" + n).c_str(), BM_PeerVectorSearch, rows)
        ->Iterations(kRepeats)
        ->Unit(benchmark::kMillisecond);
    for (bool common : {true, false}) {
      const std::string kind = common ? "/common" : "/rare";
      benchmark::RegisterBenchmark(("BM_PeerTextSearch/" + n + kind).c_str(), BM_PeerTextSearch, rows, common, false)
          ->Iterations(kRepeats)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_PeerTextSearchExact/" + n + kind).c_str(), BM_PeerTextSearch, rows, common,
                                   true)
          ->Iterations(kRepeats)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_PeerHybrid/" + n + kind).c_str(), BM_PeerHybrid, rows, common)
          ->Iterations(kRepeats)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("BM_PeerSearchAfterUpsert/" + n).c_str(), BM_PeerSearchAfterUpsert, rows)
        ->Iterations(kRepeats)
        ->Unit(benchmark::kMillisecond);
    for (bool common : {true, false}) {
      const std::string kind = common ? "/common" : "/rare";
      benchmark::RegisterBenchmark(("BM_PeerTextSearchAfterUpsert/" + n + kind).c_str(), BM_PeerTextSearchAfterUpsert,
                                   rows, common)
          ->Iterations(kRepeats)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
