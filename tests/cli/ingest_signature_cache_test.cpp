// The signature cache of a staged folder through the real kesto-ingest and kesto-convert: an
// unchanged re-run is up to date, every change of a source is ingested, and a cache that is
// unusable, cannot be written or belongs to another home only costs reads.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kesto/core/process.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::read_file;
using testing::write_file;

const stdfs::path kIngest = KESTO_BIN_DIR "/kesto-ingest";

const std::string kSyncRule =
    "---\nid: SPEC-101\ntitle: Offline sync rule\nlifecycle: implemented\ncreated: 2026-03-14\n---\n\n# Offline "
    "sync rule\n\nThe field app keeps the outbox order of inspection 7 when the tunnel drops the link.\n";

class IngestSignatureCache : public testing::IngestHomeTest {
 protected:
  stdfs::path docs = cwd / "docs";

  void SetUp() override {
    IngestHomeTest::SetUp();
    write_file(docs / "sync" / "SPEC-101.md", kSyncRule);
    write_file(docs / "export" / "SPEC-201.md",
               "---\nid: SPEC-201\ntitle: Nächtlicher Export\nlifecycle: implemented\n---\n\n# Export\n\nDer "
               "nächtliche Export behält jeden Umlaut (ä, ö, ü).\n");
  }

  process::RunResult run(const process::Environment& extra = {}, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"specs", "--project", "payments", "--path", "docs"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(kIngest, args, extra);
  }

  // The one signature cache in a store, beside its folder record.
  stdfs::path cache_in(const stdfs::path& store_dir) {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(store_dir)) {
      if (entry.path().extension() == ".signatures") found.push_back(entry.path());
    }
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) return store_dir / "none.signatures";
    stdfs::path record = found.front();
    record.replace_extension(".json");
    EXPECT_TRUE(stdfs::is_regular_file(record)) << record;
    return found.front();
  }

  // An edit of SPEC-101 that keeps its size and its modification time.
  void edit_in_place(const std::string& from, const std::string& to) {
    const stdfs::path file = docs / "sync" / "SPEC-101.md";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = read_file(file);
    ASSERT_EQ(from.size(), to.size());
    text.replace(text.find(from), from.size(), to);
    write_file(file, text);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  std::string stored_text(const std::string& id, const stdfs::path& store_dir) {
    auto s = stores::LanceStore::open_existing(store_dir, "001_dev_specs");
    std::string text;
    for (const auto& hit : s->list()) {
      if (hit.doc_id() == id) text += hit.text();
    }
    return text;
  }
};

TEST_F(IngestSignatureCache, EveryEditIsIngestedAndAnUnchangedRunIsUpToDate) {
  auto first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const stdfs::path cache = cache_in(store);

  auto same = run();
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_TRUE(contains(same.err, "Specs up to date — 2 file(s), 0 changed.")) << same.err;

  edit_in_place("inspection 7", "inspection 8");
  auto edited = run();
  ASSERT_EQ(edited.exit_code, 0) << edited.err;
  EXPECT_TRUE(contains(stored_text("SPEC-101", store), "inspection 8")) << edited.err;

  // A full run reads every file and leaves a cache that the next run goes by.
  edit_in_place("inspection 8", "inspection 9");
  auto full = run({}, {"--full", "--yes"});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_TRUE(contains(stored_text("SPEC-101", store), "inspection 9"));
  EXPECT_TRUE(stdfs::is_regular_file(cache));
  EXPECT_TRUE(contains(run().err, "Specs up to date — 2 file(s), 0 changed."));
}

TEST_F(IngestSignatureCache, ACacheThatCannotBeUsedOrWrittenOnlyCostsReads) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& cache)> spoil;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const stdfs::path& cache) { write_file(cache, std::string("\0\x01\x02 kein Cache", 14)); }},
      {"cut short",
       [](const stdfs::path& cache) {
         const std::string text = read_file(cache);
         write_file(cache, text.substr(0, text.size() / 2));
       }},
      {"of another version",
       [](const stdfs::path& cache) {
         std::string text = read_file(cache);
         write_file(cache, "kesto signature cache 9" + text.substr(text.find('\n')));
       }},
      {"a link",
       [](const stdfs::path& cache) {
         const stdfs::path target = cache.parent_path().parent_path() / "planted.signatures";
         stdfs::rename(cache, target);
         stdfs::create_symlink(target, cache);
       }},
      {"a folder in its place",
       [](const stdfs::path& cache) {
         stdfs::remove(cache);
         stdfs::create_directories(cache / "x");
       }},
  };
  std::string current = "inspection 7";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = run();
    ASSERT_EQ(before.exit_code, 0) << before.err;
    const stdfs::path cache = cache_in(store);
    c.spoil(cache);
    const std::string stamp = "inspection " + std::to_string(round++);
    edit_in_place(current, stamp);
    current = stamp;
    auto after = run();
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_TRUE(contains(stored_text("SPEC-101", store), stamp)) << after.err;
    EXPECT_TRUE(contains(run().err, "Specs up to date — 2 file(s), 0 changed."));
    // Ready for the next case.
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(cache))) stdfs::remove_all(cache, ec);
  }
}

TEST_F(IngestSignatureCache, AHomeCopiedElsewhereSeesItsOwnFiles) {
  ASSERT_EQ(run().exit_code, 0);
  const stdfs::path copy = root / "home-copy";
  ASSERT_EQ(process::run({"cp", "-a", home.string(), copy.string()}).exit_code, 0);
  edit_in_place("inspection 7", "inspection 4");
  auto in_copy = run({{"KESTO_HOME", copy.string()}});
  ASSERT_EQ(in_copy.exit_code, 0) << in_copy.err;
  EXPECT_TRUE(contains(stored_text("SPEC-101", copy / "data"), "inspection 4")) << in_copy.err;
  EXPECT_TRUE(contains(stored_text("SPEC-101", store), "inspection 7")) << "the original is not written";
  EXPECT_TRUE(contains(run({{"KESTO_HOME", copy.string()}}).err, "Specs up to date — 2 file(s), 0 changed."));
}

}  // namespace
}  // namespace kesto
