// Cost of a refresh in which nothing changed: a no-op incremental plan of the code axis (stat
// signatures) and of a staging axis (content hashes) over generated trees of 10000 and 100000
// files, against the manifest the previous run saved. Planning is to grow linearly with the
// tree: the 100000-file plan may take at most 12 times the 10000-file plan of the same run,
// reported as the counter "x_10k" of the larger case.
//
// Cost of the checkpoints of a full code ingest: a manifest of 10000 and 50000 files recorded
// one by one and saved every 100 files, through the writer the ingest uses ("x_10k" again on the
// larger case) and, for 10000 files, beside the same saves through save_manifest of a map that
// grows by key, as the ingest saved before.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/ingestion/manifest.hpp"

namespace {

namespace stdfs = std::filesystem;
using kesto::ingestion::IncrementalPlan;

// A tree of `files` small files in folders of 100, with a manifest of a previous run saved
// beside it. Built once per process and size, removed at exit.
class PlannedTree {
 public:
  PlannedTree(const std::string& kind, int files) {
    root_ = stdfs::temp_directory_path() /
            ("kesto-manifest-bench-" + std::to_string(::getpid()) + "-" + kind + "-" + std::to_string(files));
    stdfs::remove_all(root_);
    source_ = root_ / "source";
    manifest_ = root_ / "data" / "manifest.json";
    const bool code = kind == "code";
    for (int i = 0; i < files; ++i) {
      const stdfs::path dir = source_ / ("pkg" + std::to_string(i / 10000)) / ("mod" + std::to_string(i / 100 % 100));
      if (i % 100 == 0) stdfs::create_directories(dir);
      const std::string n = std::to_string(i);
      if (code) {
        std::ofstream(dir / ("handler_" + n + ".py")) << "def handler_" << n << "():\n    return " << n << "\n";
      } else {
        std::ofstream(dir / ("US-" + n + ".md")) << "---\nid: US-" << n << "\n---\n## Story\nAs a user " << n << "\n";
      }
    }
  }
  ~PlannedTree() { stdfs::remove_all(root_); }

  const stdfs::path& source() const { return source_; }
  const stdfs::path& manifest() const { return manifest_; }

 private:
  stdfs::path root_;
  stdfs::path source_;
  stdfs::path manifest_;
};

const PlannedTree& tree(const std::string& kind, int files) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<PlannedTree>> trees;
  auto& slot = trees[{kind, files}];
  if (!slot) slot = std::make_unique<PlannedTree>(kind, files);
  return *slot;
}

kesto::ingestion::StagingPlanOptions staging_options() {
  kesto::ingestion::StagingPlanOptions options;
  options.doc_id_fn = [](const stdfs::path& path, const stdfs::path& root) {
    return kesto::ingestion::relative_posix(path, root);
  };
  return options;
}

// Seconds per plan of the 10000-file case, by benchmark, for the ratio of the larger case.
std::map<std::string, double>& small_case_seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

template <typename Plan>
void run_noop_plan(benchmark::State& state, const std::string& name, Plan plan) {
  const int files = static_cast<int>(state.range(0));
  std::int64_t planned = 0;
  double seconds = 0;
  std::int64_t plans = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    IncrementalPlan p = plan();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++plans;
    if (!p.is_noop() || p.total_files != files) {
      state.SkipWithError("the plan is not a no-op over every file");
      return;
    }
    planned += p.total_files;
  }
  const double per_plan = seconds / static_cast<double>(plans);
  if (files == 10000) small_case_seconds()[name] = per_plan;
  if (files > 10000 && small_case_seconds().count(name)) {
    state.counters["x_10k"] = per_plan / small_case_seconds()[name];
  }
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(planned), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(planned);
}

void BM_NoopCodePlan(benchmark::State& state) {
  const auto& t = tree("code", static_cast<int>(state.range(0)));
  kesto::ingestion::save_manifest(t.manifest(), kesto::ingestion::scan_signatures(t.source()));
  run_noop_plan(state, "code", [&]() { return kesto::ingestion::plan_code_ingest(t.source(), t.manifest()); });
}
BENCHMARK(BM_NoopCodePlan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_NoopStagingPlan(benchmark::State& state) {
  const auto& t = tree("staging", static_cast<int>(state.range(0)));
  const auto options = staging_options();
  kesto::ingestion::save_staging_ingest_manifest(
      t.manifest(), kesto::ingestion::plan_staging_ingest(t.source(), t.manifest(), options).next_manifest);
  run_noop_plan(state, "staging",
                [&]() { return kesto::ingestion::plan_staging_ingest(t.source(), t.manifest(), options); });
}
BENCHMARK(BM_NoopStagingPlan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

constexpr int kCheckpointEvery = 100;

std::string checkpoint_rel(int i) {
  return "pkg/m" + std::to_string(i % 20) + "/mod_" + std::to_string(i) + ".py";
}

std::string checkpoint_signature(int i) {
  return std::to_string(900 + i % 400) + ":17667936001" + std::to_string(10000000 + i);
}

stdfs::path checkpoint_manifest() {
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("kesto-manifest-bench-" + std::to_string(::getpid()) + "-checkpoints");
  stdfs::create_directories(dir);
  return dir / "code_manifest_001_dev_code.json";
}

void report_checkpoints(benchmark::State& state, const std::string& name, double seconds, std::int64_t runs) {
  const int files = static_cast<int>(state.range(0));
  const double per_run = seconds / static_cast<double>(runs);
  if (files == 10000) small_case_seconds()[name] = per_run;
  if (files > 10000 && small_case_seconds().count(name)) state.counters["x_10k"] = per_run / small_case_seconds()[name];
  state.counters["saves"] = files / kCheckpointEvery;
  state.SetItemsProcessed(static_cast<std::int64_t>(files) * runs);
}

// The old way of checkpointing: the whole manifest as one JSON value, written by save_manifest.
class WholeManifestWriter {
 public:
  explicit WholeManifestWriter(stdfs::path path) : path_(std::move(path)) {}
  void record(const std::string& rel, const std::string& signature) { files_[rel] = signature; }
  void save() { kesto::ingestion::save_manifest(path_, files_); }

 private:
  stdfs::path path_;
  kesto::Value files_ = kesto::Value::object();
};

// Each run records `state.range(0)` files through a new Writer, saving every kCheckpointEvery
// files and once at the end, as the code ingest does.
template <typename Writer>
void run_checkpoints(benchmark::State& state, const std::string& name) {
  const int files = static_cast<int>(state.range(0));
  const stdfs::path path = checkpoint_manifest();
  double seconds = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Writer writer(path);
    for (int i = 0; i < files; ++i) {
      writer.record(checkpoint_rel(i), checkpoint_signature(i));
      if ((i + 1) % kCheckpointEvery == 0) writer.save();
    }
    writer.save();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  stdfs::remove_all(path.parent_path());
  report_checkpoints(state, name, seconds, runs);
}

void BM_CheckpointedManifest(benchmark::State& state) {
  run_checkpoints<kesto::ingestion::ManifestWriter>(state, "checkpoints");
}
BENCHMARK(BM_CheckpointedManifest)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckpointedManifestBySaveManifest(benchmark::State& state) {
  run_checkpoints<WholeManifestWriter>(state, "checkpoints by save_manifest");
}
BENCHMARK(BM_CheckpointedManifestBySaveManifest)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
