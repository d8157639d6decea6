// Walk-and-parse throughput of the code loader over a generated source tree of 20000 files,
// reported as files per second.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "kesto/ingestion/code_loader.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kFiles = 20000;

// A tree of 20 packages with 10 modules of 100 files each, a mix of languages, plus an excluded
// dependency folder and some files the walk passes over. Built once per process.
class GeneratedTree {
 public:
  GeneratedTree() {
    root_ = stdfs::temp_directory_path() / ("kesto-loaders-bench-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    const char* const exts[] = {".py", ".ts", ".cs", ".js", ".java"};
    std::string body;
    for (int line = 0; line < 60; ++line)
      body += "def function_" + std::to_string(line) + "(value):\n    return value\n";
    int made = 0;
    for (int pkg = 0; pkg < 20; ++pkg) {
      for (int mod = 0; mod < 10; ++mod) {
        stdfs::path dir = root_ / ("pkg" + std::to_string(pkg)) / ("mod" + std::to_string(mod));
        stdfs::create_directories(dir);
        for (int f = 0; f < 100; ++f, ++made) {
          std::ofstream(dir / ("file" + std::to_string(f) + exts[made % 5])) << body;
        }
        std::ofstream(dir / "README") << "not code\n";
      }
    }
    stdfs::create_directories(root_ / "node_modules" / "dep");
    for (int f = 0; f < 500; ++f)
      std::ofstream(root_ / "node_modules" / "dep" / ("x" + std::to_string(f) + ".js")) << "x";
  }
  ~GeneratedTree() { stdfs::remove_all(root_); }
  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
};

const GeneratedTree& tree() {
  static const GeneratedTree instance;
  return instance;
}

void BM_CodeWalkAndParse(benchmark::State& state) {
  const auto& root = tree().root();
  std::int64_t files = 0;
  for (auto _ : state) {
    auto docs = kesto::ingestion::iter_code_docs(root);
    std::int64_t n = 0;
    while (auto doc = docs.next()) {
      benchmark::DoNotOptimize(doc->text().size());
      ++n;
    }
    if (n != kFiles) state.SkipWithError("unexpected number of documents");
    files += n;
  }
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_CodeWalkAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodeWalkOnly(benchmark::State& state) {
  const auto& root = tree().root();
  std::int64_t files = 0;
  for (auto _ : state) {
    auto paths = kesto::ingestion::iter_code_files(root);
    while (auto path = paths.next()) ++files;
  }
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_CodeWalkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
