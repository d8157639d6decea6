// Speed of the exact look-up of a document by id (what get_spec, get_bug, get_devops_item and
// get_code run through the pipeline's `get`) in collections of 10k and 100k chunks of
// 384-wide vectors, four chunks per document. The time per iteration is one look-up.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/stores/lance_store.hpp"
#include "scratch_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using kesto::Chunk;
using kesto::Metadata;
using kesto::Vector;
using kesto::bench::ScratchDir;
using kesto::pipelines::DefaultPipeline;
using kesto::stores::LanceStore;

constexpr std::size_t kDim = 384;
constexpr std::size_t kChunksPerDoc = 4;

class NoEmbedder : public kesto::Embedder {
 public:
  std::size_t dimension() override { return kDim; }
  std::vector<Vector> embed(const std::vector<std::string>& texts) override {
    return std::vector<Vector>(texts.size(), Vector(kDim, 1.0f));
  }
};

std::string doc_id(std::size_t doc) {
  return "US-" + std::to_string(1000 + doc);
}

struct Loaded {
  std::unique_ptr<ScratchDir> dir;
  std::shared_ptr<DefaultPipeline> pipeline;
};

Loaded& loaded(std::size_t rows) {
  static std::map<std::size_t, Loaded> cache;
  Loaded& entry = cache[rows];
  if (entry.pipeline) return entry;
  entry.dir = std::make_unique<ScratchDir>();
  auto store = std::make_shared<LanceStore>(entry.dir->path(), "900_bench_specs", LanceStore::Dimension{kDim});
  std::mt19937 gen(42);
  std::normal_distribution<float> normal;
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string doc = doc_id(r / kChunksPerDoc);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%04zu", r % kChunksPerDoc);
    chunks.emplace_back(doc + "::chunk-" + suffix, doc,
                        "The export service writes the nightly CSV for " + doc + ", part " + suffix + ".",
                        Metadata{{"chunk_index", r % kChunksPerDoc}, {"source_file", doc + ".md"}, {"title", doc}});
    Vector v(kDim);
    for (auto& f : v) f = normal(gen);
    vectors.push_back(std::move(v));
    if (chunks.size() == 4096 || r + 1 == rows) {
      store->upsert(chunks, vectors);
      chunks.clear();
      vectors.clear();
    }
  }
  entry.pipeline =
      std::make_shared<DefaultPipeline>(std::make_shared<NoEmbedder>(), store, kesto::pipelines::PipelineOptions{});
  return entry;
}

void BM_ExactGet(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  Loaded& l = loaded(rows);
  const std::size_t docs = rows / kChunksPerDoc;
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = l.pipeline->get(doc_id((i * 7919) % docs));
    ++i;
    if (!found) state.SkipWithError("a stored document was not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ExactGet)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
