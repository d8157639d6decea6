#include "kesto/ingestion/signature_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/conversion_record.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;

using Strings = std::vector<std::string>;

constexpr const char* kBogus = "h:0000000000000000000000000000000000000000";

std::string spec(const std::string& id, const std::string& title) {
  return "---\nid: " + id + "\ntitle: " + title + "\nlifecycle: implemented\ncreated: 2026-03-14\n---\n\n# " + title +
         "\n\nDie Offline-Synchronisierung hält die Reihenfolge der Prüfungen.\n";
}

preingest::FileStamp stamp(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return preingest::stamp_of(st);
}

void set_mtime(const stdfs::path& path, const preingest::FileStamp& like) {
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = like.mtime_ns / 1'000'000'000;
  times[1].tv_nsec = like.mtime_ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Changes a letter of the file's title, keeping its size and modification time.
void edit_in_place(const stdfs::path& file) {
  const auto before = stamp(file);
  std::string text = read_file(file);
  text[text.find("Konfliktlösung")] = 'X';
  write_file(file, text);
  set_mtime(file, before);
  ASSERT_EQ(stamp(file).size, before.size);
}

Strings rels_of(const std::vector<stdfs::path>& paths, const stdfs::path& root) {
  Strings out;
  for (const auto& path : paths) out.push_back(relative_posix(path, root));
  return out;
}

// A staged folder of three specs with its record and signature cache in a store folder. The
// statuses are trusted from the moment they are taken (no margin) unless a test says otherwise:
// the files of a test are always written just now.
struct Folder {
  TempDir dir;
  stdfs::path src = dir / "staging" / "specs";
  stdfs::path record = dir / "data" / "md_manifest_001_dev_specs.specs-1a2b3c4d.json";
  stdfs::path cache = signature_cache_file(record);
  std::optional<std::int64_t> margin = 0;

  Folder() {
    write_file(src / "sync" / "SPEC-101.md", spec("SPEC-101", "Offline-Synchronisierung"));
    write_file(src / "sync" / "SPEC-102.md", spec("SPEC-102", "Konfliktlösung"));
    write_file(src / "export" / "SPEC-201.md", spec("SPEC-201", "Nächtlicher Export"));
    stdfs::create_directories(record.parent_path());
  }

  StagingPlanOptions options() const {
    StagingPlanOptions options;
    options.doc_id_fn = [](const stdfs::path& path, const stdfs::path&) { return path.stem().string(); };
    options.glob = "**/*";
    options.ids_follow_content = true;
    options.signature_cache = cache;
    options.racy_margin_ns = margin;
    return options;
  }

  // Plans and saves the record, as a completed run does.
  IncrementalPlan run(const StagingPlanOptions& with) {
    IncrementalPlan plan = plan_staging_ingest(src, record, with);
    save_staging_ingest_manifest(record, plan.next_manifest);
    return plan;
  }
  IncrementalPlan run() { return run(options()); }
};

TEST(SignatureCache, AnUnchangedFolderIsPlannedWithoutReadingAFile) {
  Folder folder;
  const IncrementalPlan first = folder.run();
  EXPECT_EQ(first.files_read, 3);
  EXPECT_EQ(first.changed_paths.size(), 3u);
  ASSERT_TRUE(stdfs::is_regular_file(folder.cache));
  const std::uint64_t cache_inode = stamp(folder.cache).ino;

  const IncrementalPlan again = folder.run();
  EXPECT_TRUE(again.is_noop());
  EXPECT_EQ(again.files_read, 0);
  EXPECT_EQ(again.next_manifest, first.next_manifest);
  EXPECT_EQ(stamp(folder.cache).ino, cache_inode) << "an unchanged cache is not written again";

  // The cached signatures are those a read gives.
  const SignatureCache cache = load_signature_cache(folder.cache);
  ASSERT_EQ(cache.files.size(), 3u);
  const stdfs::path file = folder.src / "sync" / "SPEC-101.md";
  EXPECT_EQ(cache.files.at("sync/SPEC-101.md").signature, file_signature(file, true));
  EXPECT_TRUE(cache.files.at("sync/SPEC-101.md").stamp.same_as(stamp(file)));
}

TEST(SignatureCache, EveryChangeIsSeenByTheNextPlan) {
  struct Case {
    const char* name;
    // The file's status is trusted only once the file system's tick has passed.
    bool real_margin;
    std::function<void(const stdfs::path& file)> change;
    Strings changed;
    Strings deleted;
  };
  const std::string file_rel = "sync/SPEC-102.md";
  const std::vector<Case> cases = {
      {"same size, mtime set back, right after the cache was taken", true, edit_in_place, {"sync/SPEC-102.md"}, {}},
      {"same size, mtime set back, the cache trusted", false, edit_in_place, {"sync/SPEC-102.md"}, {}},
      {"size changed",
       false,
       [](const stdfs::path& file) { write_file(file, read_file(file) + "Mehr Text.\n"); },
       {"sync/SPEC-102.md"},
       {}},
      {"replaced by another file of the same size and mtime",
       false,
       [](const stdfs::path& file) {
         const auto before = stamp(file);
         std::string text = read_file(file);
         text[text.find("Konfliktlösung")] = 'Q';
         const stdfs::path other = file.parent_path() / ".SPEC-102.md.new";
         write_file(other, text);
         set_mtime(other, before);
         stdfs::rename(other, file);
         ASSERT_NE(stamp(file).ino, before.ino);
       },
       {"sync/SPEC-102.md"},
       {}},
      {"removed", false, [](const stdfs::path& file) { stdfs::remove(file); }, {}, {"SPEC-102"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    if (c.real_margin) folder.margin.reset();
    folder.run();
    c.change(folder.src / file_rel);
    const IncrementalPlan plan = folder.run();
    EXPECT_EQ(rels_of(plan.changed_paths, folder.src), c.changed);
    EXPECT_EQ(plan.deleted_doc_ids, c.deleted);
    if (!c.real_margin) {
      EXPECT_EQ(plan.files_read, static_cast<std::int64_t>(c.changed.size()));
    }
    // And the plan after it is a no-op again.
    EXPECT_TRUE(folder.run().is_noop());
  }
}

TEST(SignatureCache, AStatusTakenWithinTheTickLetsTheContentDecide) {
  // A cache that vouches a wrong signature for the file's very status, as when the file changed
  // again within the timestamp tick after the cache was taken: only a status taken well after
  // the last change may stand for the content.
  for (const bool within_tick : {true, false}) {
    SCOPED_TRACE(within_tick ? "within the tick" : "trusted");
    Folder folder;
    const stdfs::path file = folder.src / "export" / "SPEC-201.md";
    SignatureCache forged;
    forged.taken_ns = preingest::wall_clock_ns();
    forged.files["export/SPEC-201.md"] = {stamp(file), kBogus};
    save_signature_cache(folder.cache, forged);
    // A coarse file system's tick, however slow this machine is.
    if (within_tick) folder.margin = 3'600'000'000'000LL;
    const IncrementalPlan plan = folder.run();
    const std::string sig = plan.next_manifest["export/SPEC-201.md"]["sig"].get<std::string>();
    if (within_tick) {
      EXPECT_EQ(sig, file_signature(file, true));
      EXPECT_EQ(plan.files_read, 3);
    } else {
      // What the cache holds stands for the file: proof that it was not read.
      EXPECT_EQ(sig, kBogus);
      EXPECT_EQ(plan.files_read, 2);
    }
  }
}

TEST(SignatureCache, AnUnusableCacheMeansEveryFileIsRead) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> spoil;
  };
  // A cache that would vouch a wrong signature for every file, were it used.
  auto forged_text = [](const Folder& folder) {
    SignatureCache forged;
    forged.taken_ns = preingest::wall_clock_ns();
    for (const char* rel : {"sync/SPEC-101.md", "sync/SPEC-102.md", "export/SPEC-201.md"}) {
      forged.files[rel] = {stamp(folder.src / rel), kBogus};
    }
    const stdfs::path elsewhere = folder.dir / "forged.signatures";
    save_signature_cache(elsewhere, forged);
    return read_file(elsewhere);
  };
  const std::vector<Case> cases = {
      {"garbage",
       [](Folder& f) {
         write_file(f.cache,
                    "\x7f"
                    "ELF\x02\x01\x01 not a cache at all\n");
       }},
      {"cut short",
       [&](Folder& f) {
         const std::string text = forged_text(f);
         write_file(f.cache, text.substr(0, text.size() - 4));
       }},
      {"of another version",
       [&](Folder& f) {
         std::string text = forged_text(f);
         text.replace(0, text.find('\n'), "kesto signature cache 2");
         write_file(f.cache, text);
       }},
      {"a malformed line",
       [&](Folder& f) {
         std::string text = forged_text(f);
         text.insert(text.find("\nF\t") + 1, "F\tsync/SPEC-103.md\t-1\t0\t0\t0\th:zz\n");
         write_file(f.cache, text);
       }},
      {"taken at a moment still to come",
       [&](Folder& f) {
         std::string text = forged_text(f);
         const auto at = text.find("taken\t") + 6;
         text.replace(at, text.find('\n', at) - at, std::to_string(preingest::wall_clock_ns() + 3'600'000'000'000LL));
         write_file(f.cache, text);
       }},
      {"a link to a cache",
       [&](Folder& f) {
         const stdfs::path target = f.dir / "elsewhere.signatures";
         write_file(target, forged_text(f));
         stdfs::create_symlink(target, f.cache);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    c.spoil(folder);
    const IncrementalPlan plan = folder.run();
    EXPECT_EQ(plan.files_read, 3);
    for (const auto& item : plan.next_manifest.items()) {
      EXPECT_EQ(item.value()["sig"].get<std::string>(), file_signature(folder.src / item.key(), true)) << item.key();
    }
    // Written anew as a file of its own, which the next plan uses; a link's target is left alone.
    EXPECT_FALSE(stdfs::is_symlink(folder.cache));
    if (stdfs::exists(folder.dir / "elsewhere.signatures")) {
      EXPECT_NE(read_file(folder.dir / "elsewhere.signatures").find(kBogus), std::string::npos);
    }
    EXPECT_EQ(folder.run().files_read, 0);
  }
}

TEST(SignatureCache, ARunThatReadsEverythingTrustsNoCache) {
  Folder folder;
  folder.run();
  SignatureCache forged = load_signature_cache(folder.cache);
  for (auto& [rel, entry] : forged.files) entry.signature = kBogus;
  save_signature_cache(folder.cache, forged);
  StagingPlanOptions full = folder.options();
  full.reuse_signatures = false;
  const IncrementalPlan plan = folder.run(full);
  EXPECT_EQ(plan.files_read, 3);
  EXPECT_TRUE(plan.is_noop()) << "the signatures read are those recorded";
  for (const auto& [rel, entry] : load_signature_cache(folder.cache).files) EXPECT_NE(entry.signature, kBogus);
}

TEST(SignatureCache, AFailedWriteOnlyCostsTheReads) {
  {
    SCOPED_TRACE("a folder in its place");
    Folder folder;
    stdfs::create_directories(folder.cache);
    EXPECT_EQ(folder.run().changed_paths.size(), 3u);
    const IncrementalPlan again = folder.run();
    EXPECT_TRUE(again.is_noop());
    EXPECT_EQ(again.files_read, 3);
    EXPECT_TRUE(stdfs::is_directory(folder.cache));
  }
  {
    SCOPED_TRACE("a file size limit");
    Folder folder;
    const int status = kesto::testing::run_in_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit { 64, 64 };
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
      const IncrementalPlan plan = plan_staging_ingest(folder.src, folder.record, folder.options());
      if (plan.changed_paths.size() != 3 || plan.files_read != 3) throw std::runtime_error("plan");
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(stdfs::exists(folder.cache));
    EXPECT_EQ(stdfs::directory_iterator(folder.record.parent_path()), stdfs::directory_iterator())
        << "no temporary file is left";
  }
}

TEST(SignatureCache, NamesOfEveryKindRoundTrip) {
  TempDir dir;
  SignatureCache cache;
  cache.taken_ns = 1'798'439'361'904'368'605;
  const Strings names = {"a/b.md", "tab\there.md", "line\nfeed.md", "back\\slash.md", "cr\r.md", "ä/ö/ü.md"};
  std::uint64_t inode = 5'439'988;
  for (const auto& name : names) {
    cache.files[name] = {{266, 1'798'439'359'068'470'812, 1'798'439'359'068'470'813, inode++},
                         "h:" + digest::sha1_hex(name)};
  }
  save_signature_cache(dir / "c.signatures", cache);
  const SignatureCache back = load_signature_cache(dir / "c.signatures");
  EXPECT_EQ(back.taken_ns, cache.taken_ns);
  ASSERT_EQ(back.files.size(), names.size());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(back.files.count(name), 1u);
    EXPECT_TRUE(back.files.at(name).stamp.same_as(cache.files.at(name).stamp));
    EXPECT_EQ(back.files.at(name).signature, cache.files.at(name).signature);
  }
  EXPECT_EQ(signature_cache_file("/h/data/md_manifest_001_dev_specs.specs-1a2b3c4d.json"),
            "/h/data/md_manifest_001_dev_specs.specs-1a2b3c4d.signatures");
  EXPECT_TRUE(load_signature_cache(dir / "missing.signatures").files.empty());
}

}  // namespace
}  // namespace kesto::ingestion
