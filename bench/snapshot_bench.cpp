// Whole-store snapshots of a generated store against the blob emulator, beside their peers in
// the same run: backup beside `tar | zstd -T0 -3` plus one PUT of the same files, restore
// beside one download plus `tar -xzf`. Every measured step runs in a child process of its own,
// which reports its wall time and its peak resident memory (its own high-water mark, or that of
// the largest program it ran), so one step's memory never hides another's.
//
// The rows are bytes shaped as a store's: 384 float32 values and a few hundred bytes of text
// each, plus a graph file; the emulator (Azurite, from the npm test peers) keeps blobs in memory.
// Each size runs its four steps together, 100k rows always and KESTO_BENCH_SNAPSHOT_ROWS more
// when set, each step KESTO_BENCH_SNAPSHOT_REPS times (3 unless set; the median is reported),
// and each size keeps its archive under blob names of its own.
//
// Beside them, zone mode on a real collection of the specs axis (10k rows always,
// KESTO_BENCH_SNAPSHOT_ZONE_ROWS more when set): its backup and restore, to show how their
// peak memory follows the rows a vector zone holds, and the backup's peer: `pigz -9` on every
// core over the same uncompressed payload plus one PUT.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesto/azure/blob_client.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/process.hpp"
#include "kesto/snapshots/gzip_stream.hpp"
#include "kesto/snapshots/snapshot.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/snapshots/zone_payload.hpp"
#include "kesto/system/registry.hpp"
#include "scratch_dir.hpp"
#include "support/azurite.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kesto;

kesto::testing::Azurite* azurite = nullptr;
bench::ScratchDir* scratch = nullptr;
// The row count of the store on disk.
std::size_t prepared_rows = 0;

stdfs::path store_dir() {
  return scratch->path() / "store";
}

// Writes a store of `rows` rows, in pieces.
void generate_store(std::size_t rows) {
  stdfs::remove_all(store_dir());
  stdfs::create_directories(store_dir() / "vectors" / "001");
  stdfs::create_directories(store_dir() / "graph" / "001");
  std::mt19937 gen(static_cast<unsigned>(rows));
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::ofstream vectors(store_dir() / "vectors" / "001" / "specs.sqlite3", std::ios::binary);
  std::ofstream graph(store_dir() / "graph" / "001" / "graph.db", std::ios::binary);
  std::vector<float> row(384);
  for (std::size_t i = 0; i < rows; ++i) {
    for (float& v : row) v = value(gen);
    vectors.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
    std::string text = "US-" + std::to_string(1000 + i) + "::chunk-" + std::to_string(i % 7) +
                       " Offline sync for field inspections keeps the outbox order — 順序 " + std::to_string(gen()) +
                       " when the tunnel drops the link and the agent retries.\n";
    vectors << text;
    graph << "{\"id\": \"US-" << (1000 + i) << "\", \"edges\": [\"BUG-" << (gen() % 100000) << "\"]}\n";
  }
  std::ofstream(store_dir() / "projects.json") << "{\"projects\": {\"atlas\": \"001\"}, \"version\": 1}";
}

struct Measured {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs `step` in a child process and reads back its time and peak memory.
Measured in_child(const std::function<bool()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    bool ok = false;
    try {
      ok = step();
    } catch (...) {
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage self {};
    struct rusage children {};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    double peak_mb = static_cast<double>(std::max(self.ru_maxrss, children.ru_maxrss)) / 1024.0;
    char line[128];
    int n = std::snprintf(line, sizeof line, "%d %.6f %.3f\n", ok ? 1 : 0, seconds, peak_mb);
    (void)!::write(fds[1], line, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  char line[128] = {};
  ssize_t got = ::read(fds[0], line, sizeof line - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  int ok = 0;
  if (got > 0 && std::sscanf(line, "%d %lf %lf", &ok, &m.seconds, &m.peak_mb) == 3) m.ok = ok == 1;
  return m;
}

// The generated store is the one backed up and restored, named to the snapshot code as a
// command line would name it.
snapshots::SnapshotSeam store_seam() {
  snapshots::SnapshotSeam seam;
  seam.overrides["persist_dir"] = store_dir().string();
  return seam;
}

// The snapshot environment of a size, so that a restore reads the archive of its own size.
std::string env_of(std::size_t rows) {
  return "bench-" + std::to_string(rows);
}

snapshots::SnapshotConfig config() {
  snapshots::SnapshotConfig c;
  c.enabled = true;
  c.container = "kesto-bench";
  c.mode = "whole";
  c.env = env_of(prepared_rows);
  c.connection_string = azurite->connection_string();
  return c;
}

// An account signature for curl, which cannot sign a request with the key.
std::string account_sas() {
  const std::string version = "2019-12-12";
  const std::string expiry = "2099-01-01T00:00:00Z";
  std::string to_sign = azurite->account() + "\nrwdlac\nb\nsco\n\n" + expiry + "\n\nhttps,http\n" + version + "\n";
  std::string sig = digest::base64_encode(digest::hmac_sha256(*digest::base64_decode(azurite->key()), to_sign));
  return "sv=" + version + "&ss=b&srt=sco&sp=rwdlac&se=" + http::percent_encode(expiry) +
         "&spr=https,http&sig=" + http::percent_encode(sig);
}

std::string blob_url(const std::string& name) {
  return azurite->endpoint() + "/kesto-bench/" + name + "?" + account_sas();
}

bool shell(const std::string& command) {
  return process::run({"sh", "-c", command}).exit_code == 0;
}

void report(benchmark::State& state, const Measured& m) {
  if (!m.ok) state.SkipWithError("the step failed");
  state.SetIterationTime(m.seconds);
  state.counters["peak_MB"] = m.peak_mb;
}

void prepare(benchmark::State& state) {
  auto rows = static_cast<std::size_t>(state.range(0));
  if (rows != prepared_rows) {
    generate_store(rows);
    prepared_rows = rows;
  }
  std::uintmax_t bytes = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(store_dir())) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  state.counters["store_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_KestoBackup(benchmark::State& state) {
  prepare(state);
  for (auto _ : state) report(state, in_child([] { return snapshots::backup({}, config(), store_seam()); }));
}

void BM_PeerTarZstdPut(benchmark::State& state) {
  prepare(state);
  const std::string out = (scratch->path() / "peer.tar.zst").string();
  for (auto _ : state) {
    report(state, in_child([&] {
             return shell("tar -cf - -C '" + store_dir().string() + "' . | zstd -T0 -3 -q -f -o '" + out + "'") &&
                    shell("curl -sf -X PUT -H 'x-ms-blob-type: BlockBlob' -H 'x-ms-version: 2021-08-06' -T '" + out +
                          "' '" + blob_url("peer/current.tar.zst") + "'");
           }));
  }
  // The peers' files go as soon as they are measured: a 1M-row run needs the room.
  stdfs::remove(out);
}

void BM_KestoRestore(benchmark::State& state) {
  prepare(state);
  for (auto _ : state) report(state, in_child([] { return snapshots::restore({}, config(), store_seam()); }));
}

void BM_PeerDownloadTarXzf(benchmark::State& state) {
  prepare(state);
  const stdfs::path out = scratch->path() / "peer-restore";
  for (auto _ : state) {
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    report(state, in_child([&] {
             return shell("curl -sf -o '" + (scratch->path() / "download.tgz").string() + "' '" +
                          blob_url(env_of(prepared_rows) + "/whole/current.tgz") + "'") &&
                    shell("tar -xzf '" + (scratch->path() / "download.tgz").string() + "' -C '" + out.string() + "'");
           }));
  }
  stdfs::remove(scratch->path() / "download.tgz");
  stdfs::remove_all(out);
}

// ---- zone mode ----

stdfs::path zone_store_dir() {
  return scratch->path() / "zone-store";
}

Settings zone_settings() {
  SettingsSources sources;
  sources.values = {
      {"persist_dir", Value(zone_store_dir().string())}, {"project", Value("atlas")}, {"environment", Value("dev")}};
  sources.env_files = std::vector<stdfs::path>{};
  return Settings::build(sources);
}

std::size_t zone_rows = 0;

stdfs::path zone_payload_file() {
  return scratch->path() / "zone-payload.jsonl";
}

// A registered project whose specs collection holds `rows` rows of 384 values.
void prepare_zone(benchmark::State& state) {
  auto rows = static_cast<std::size_t>(state.range(0));
  if (rows != zone_rows) {
    stdfs::remove_all(zone_store_dir());
    system::ProjectRegistry registry = system::open_registry(zone_store_dir());
    registry.ensure("atlas");
    registry.add_environment("atlas", "dev");
    registry.save();
    std::mt19937 gen(static_cast<unsigned>(rows));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    ZoneBundle bundle;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string doc = "US-" + std::to_string(1000 + i);
      Vector vector(384);
      for (float& v : vector) v = value(gen);
      bundle.ids.push_back(doc + "::chunk-0");
      bundle.embeddings.push_back(std::move(vector));
      bundle.documents.push_back("Offline sync for field inspections keeps the outbox order \u2014 " +
                                 std::to_string(gen()) + " when the tunnel drops the link.");
      bundle.metadatas.push_back(Metadata{{"doc_id", doc}, {"lifecycle", "implemented"}});
    }
    snapshots::zone_vector_store(zone_settings(), "specs")->import_zone(bundle);
    zone_rows = rows;
    // The peer's input: the payload a zone backup compresses, uncompressed, made in a child
    // process so that the memory it takes is not inherited by the measured steps.
    in_child([] {
      std::ofstream raw(zone_payload_file(), std::ios::binary | std::ios::trunc);
      const snapshots::ByteSink to_file = [&raw](std::string_view bytes) {
        raw.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      };
      snapshots::GzipReader reader(to_file, "zone payload");
      const snapshots::ByteSink to_reader = [&reader](std::string_view bytes) { reader.feed(bytes); };
      snapshots::ZonePayloadSource(zone_settings(), "specs").write(to_reader);
      reader.finish();
      return raw.good();
    });
  }
}

snapshots::SnapshotConfig zone_config() {
  snapshots::SnapshotConfig c = config();
  c.mode = "zone";
  c.env = "zone-" + std::to_string(zone_rows);
  return c;
}

snapshots::SnapshotSeam zone_seam() {
  snapshots::SnapshotSeam seam;
  seam.settings = [] { return zone_settings(); };
  return seam;
}

void BM_KestoZoneBackup(benchmark::State& state) {
  prepare_zone(state);
  for (auto _ : state) {
    report(state, in_child([] { return snapshots::backup({"specs"}, zone_config(), zone_seam()); }));
  }
}

void BM_PeerZonePigzPut(benchmark::State& state) {
  prepare_zone(state);
  const std::string out = (scratch->path() / "zone-payload.jsonl.gz").string();
  const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    report(state, in_child([&] {
             return shell("pigz -9 -p " + cores + " -c '" + zone_payload_file().string() + "' > '" + out + "'") &&
                    shell("curl -sf -X PUT -H 'x-ms-blob-type: BlockBlob' -H 'x-ms-version: 2021-08-06' -T '" + out +
                          "' '" + blob_url("peer/zone.jsonl.gz") + "'");
           }));
  }
  stdfs::remove(out);
}

void BM_KestoZoneRestore(benchmark::State& state) {
  prepare_zone(state);
  for (auto _ : state) {
    report(state, in_child([] { return snapshots::restore({"specs"}, zone_config(), zone_seam()); }));
  }
}

// Every step of one size before the next size, so the store is written once per size.
void register_steps() {
  std::vector<long> sizes{100000};
  if (const char* large = std::getenv("KESTO_BENCH_SNAPSHOT_ROWS")) sizes.push_back(std::atol(large));
  const char* reps = std::getenv("KESTO_BENCH_SNAPSHOT_REPS");
  const int repetitions = reps ? std::max(1, std::atoi(reps)) : 3;
  const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> steps{
      {"BM_KestoBackup", BM_KestoBackup},
      {"BM_PeerTarZstdPut", BM_PeerTarZstdPut},
      {"BM_KestoRestore", BM_KestoRestore},
      {"BM_PeerDownloadTarXzf", BM_PeerDownloadTarXzf}};
  auto add = [&](const char* name, void (*step)(benchmark::State&), long size) {
    benchmark::RegisterBenchmark(name, step)
        ->Arg(size)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kSecond);
  };
  for (long size : sizes) {
    for (const auto& [name, step] : steps) add(name, step, size);
  }
  std::vector<long> zone_sizes{10000};
  if (const char* large = std::getenv("KESTO_BENCH_SNAPSHOT_ZONE_ROWS")) zone_sizes.push_back(std::atol(large));
  for (long size : zone_sizes) {
    add("BM_KestoZoneBackup", BM_KestoZoneBackup, size);
    add("BM_PeerZonePigzPut", BM_PeerZonePigzPut, size);
    add("BM_KestoZoneRestore", BM_KestoZoneRestore, size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_steps();
  bench::ScratchDir dir("kesto-snapshot-bench");
  scratch = &dir;
  kesto::testing::Azurite service(kesto::testing::Azurite::Service::Blob);
  if (!service.installed() || !service.ready()) {
    std::fprintf(stderr, "Azurite is not installed or did not start\n");
    return 1;
  }
  azurite = &service;
  azure::BlobClient::from_connection_string(service.connection_string(), "kesto-bench").create_container();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
