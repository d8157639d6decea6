// Throughput of the local model runtime: embeddings per second in batches of 64 and rerank
// latency for 20 candidates, on the fixture models and on every known public model already
// present in the model cache (nothing is fetched).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/embedders/model_hub.hpp"
#include "kesto/rerankers/fastembed_reranker.hpp"

namespace {

namespace stdfs = std::filesystem;
using kesto::embedders::ModelKind;

const stdfs::path kFixtures = stdfs::path(KESTO_BENCH_FIXTURES) / "models";

std::vector<std::string> sample_texts(std::size_t n) {
  const std::vector<std::string> words{"retrieval", "vector", "embedding", "model", "question", "answer",
                                       "store",     "chunk",  "document",  "graph", "search",   "ranking"};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    for (std::size_t w = 0; w < 40; ++w) t += words[(i * 7 + w * 3) % words.size()] + " ";
    texts.push_back(t);
  }
  return texts;
}

void embed_batch(benchmark::State& state, const std::string& model) {
  kesto::embedders::FastEmbedEmbedder embedder(model, {.batch_size = 64});
  const auto texts = sample_texts(64);
  embedder.embed(texts);  // load outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(embedder.embed(texts));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void rerank_20(benchmark::State& state, const std::string& model) {
  kesto::rerankers::FastEmbedReranker reranker(model);
  std::vector<kesto::Hit> hits;
  const auto texts = sample_texts(20);
  for (std::size_t i = 0; i < texts.size(); ++i)
    hits.emplace_back("doc" + std::to_string(i) + "::chunk-0000", "doc" + std::to_string(i), texts[i], 0.5);
  reranker.rerank("how is the answer ranked", hits, 5);
  for (auto _ : state) benchmark::DoNotOptimize(reranker.rerank("how is the answer ranked", hits, 5));
}

// The cache folder of a known model when every file it needs is there.
bool cached(const kesto::embedders::ModelSpec& spec, const stdfs::path& cache) {
  std::string folder = spec.name;
  for (auto at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 2)) folder.replace(at, 1, "--");
  if (!stdfs::exists(cache / folder / spec.model_file)) return false;
  for (const auto& f : spec.tokenizer_files)
    if (!stdfs::exists(cache / folder / f)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("embed/fixture:tiny-bert/batch:64", embed_batch, (kFixtures / "tiny-bert").string())
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("rerank/fixture:tiny-reranker/candidates:20", rerank_20,
                               (kFixtures / "tiny-reranker").string())
      ->Unit(benchmark::kMillisecond);
  const auto cache = kesto::embedders::hub_options_from_environment().cache_dir;
  for (const auto& spec : kesto::embedders::known_models()) {
    if (!cached(spec, cache)) continue;
    if (spec.kind == ModelKind::embedding) {
      benchmark::RegisterBenchmark(("embed/" + spec.name + "/batch:64").c_str(), embed_batch, spec.name)
          ->Unit(benchmark::kMillisecond);
    } else {
      benchmark::RegisterBenchmark(("rerank/" + spec.name + "/candidates:20").c_str(), rerank_20, spec.name)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
