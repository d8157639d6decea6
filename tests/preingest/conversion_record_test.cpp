// The conversion record: a run over an unchanged source converts nothing, and every kind of
// change, to the sources, the staged files, the settings or the record itself, is picked up by
// the next run, which then stages what a conversion from scratch would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"
#include "kesto/preingest/conversion_record.hpp"
#include "kesto/preingest/staging.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using preingest::convert_directory;
using preingest::StagingReport;
using testing::read_file;
using testing::write_file;

// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (stdfs::is_regular_file(it->symlink_status()))
      out[it->path().lexically_relative(root).string()] = read_file(*it);
  }
  return out;
}

ino_t inode_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct timespec mtime_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Gives `path` back the modification time `when`, to the nanosecond (touch -d back).
void set_mtime(const stdfs::path& path, const struct timespec& when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Replaces the content of `path` in place, with no change of its size or modification time.
void edit_in_place(const stdfs::path& path, const std::string& text) {
  const struct timespec before = mtime_of(path);
  ASSERT_EQ(stdfs::file_size(path), text.size());
  write_file(path, text);
  set_mtime(path, before);
}

// What a person compares in the report: each result's file, outcome and warnings.
std::vector<std::string> outcomes(const StagingReport& report, const stdfs::path& src) {
  std::vector<std::string> out;
  for (const auto& r : report.results) {
    out.push_back(r.src.lexically_relative(src).string() + (r.ok ? " ok " : " failed ") + std::to_string(r.confidence) +
                  " [" + text::join(r.warnings, "; ") + "]");
  }
  return out;
}

class ConversionRecord : public testing::IsolatedHomeTest {
 public:
  stdfs::path src = work.path() / "raw";
  stdfs::path out = work.path() / "staging" / "staged";
  stdfs::path record = work.path() / "specs.raw-1a2b3c4d.converted";

  void SetUp() override {
    write_file(src / "guide/spec.md",
               "---\nid: SPEC-1042\ntitle: Offline sync\ncreated: 2026-03-14\n---\n\n# Offline sync\n\nUS-1042 keeps "
               "the outbox order.\n");
    write_file(src / "notes/changes.txt", "Käyttäjä raportoi BUG-2291.\n");
    write_file(src / "README", "Kesto demo corpus\n");
    // Gives no Markdown: its failed outcome is repeated from the record too.
    write_file(src / "empty.md", "  \n");
    // Three images without a description: flagged with a warning.
    write_file(src / "gallery.md", "# Gallery\n\n![](a.png)\n![](b.png)\n![](c.png)\n");
  }

  StagingReport run() { return convert_directory(src, out, true, record); }

  // A conversion of the source from scratch, into a folder of its own, with no record.
  StagingReport from_scratch(const stdfs::path& into) { return convert_directory(src, into, true); }

  // As if the record had been taken well after every file's last change: the statuses it holds
  // are trusted from now on.
  void age_record() { set_taken(preingest::wall_clock_ns() + 10'000'000'000); }

  // Gives the record the moment it was taken.
  void set_taken(std::int64_t taken_ns) {
    std::string text = read_file(record);
    const auto at = text.find("\ntaken\t");
    ASSERT_NE(at, std::string::npos);
    const auto end = text.find('\n', at + 1);
    text.replace(at, end - at, "\ntaken\t" + std::to_string(taken_ns));
    write_file(record, text);
  }

  // The record's line for a source file, or "" when it has none.
  std::string source_line(const std::string& rel) {
    for (const auto& line : text::splitlines(read_file(record))) {
      if (line.starts_with("S\t" + rel + "\t")) return line;
    }
    return "";
  }
};

TEST_F(ConversionRecord, AReRunWithNothingChangedConvertsNothing) {
  const StagingReport first = run();
  EXPECT_EQ(first.converted, 5u);
  const auto staged = tree_of(out);
  std::map<std::string, ino_t> inodes;
  for (const auto& [rel, content] : staged) inodes[rel] = inode_of(out / rel);

  // Straight after the first run every status is too recent to trust: the digests decide.
  const StagingReport second = run();
  EXPECT_EQ(second.converted, 0u);
  EXPECT_EQ(outcomes(second, src), outcomes(first, src));
  EXPECT_EQ(second.staged_digests, first.staged_digests);
  EXPECT_EQ(tree_of(out), staged);
  for (const auto& [rel, inode] : inodes) EXPECT_EQ(inode_of(out / rel), inode) << rel << " was written anew";

  // Later, the statuses decide, and a run that finds nothing changed leaves the record as it is.
  age_record();
  const ino_t record_inode = inode_of(record);
  const std::string record_text = read_file(record);
  const StagingReport third = run();
  EXPECT_EQ(third.converted, 0u);
  EXPECT_EQ(outcomes(third, src), outcomes(first, src));
  EXPECT_EQ(inode_of(record), record_inode);
  EXPECT_EQ(read_file(record), record_text);
  EXPECT_EQ(tree_of(out), staged);
}

TEST_F(ConversionRecord, EachChangeIsPickedUpByTheNextRun) {
  struct Change {
    const char* name;
    std::function<void(ConversionRecord&)> apply;
    std::size_t converted;
    std::optional<std::pair<const char*, const char*>> env = std::nullopt;
  };
  const std::vector<Change> changes{
      {"content edited with the same size and modification time",
       [](ConversionRecord& t) { edit_in_place(t.src / "notes/changes.txt", "Käyttäjä raportoi BUG-2292.\n"); }, 1},
      {"size changed", [](ConversionRecord& t) { write_file(t.src / "README", "Kesto demo corpus, second edition\n"); },
       1},
      {"modification time changed, same bytes",
       [](ConversionRecord& t) {
         const stdfs::path p = t.src / "guide/spec.md";
         stdfs::last_write_time(p, stdfs::last_write_time(p) + std::chrono::seconds(5));
       },
       0},
      {"source removed", [](ConversionRecord& t) { stdfs::remove(t.src / "notes/changes.txt"); }, 0},
      {"source added",
       [](ConversionRecord& t) { write_file(t.src / "adr/ADR-0007.rst", "Use Postgres\n============\n"); }, 1},
      {"staged file removed", [](ConversionRecord& t) { stdfs::remove(t.out / "guide/spec.md"); }, 1},
      {"staged file edited with the same size and modification time",
       [](ConversionRecord& t) { edit_in_place(t.out / "README.md", "Kesto demo CORPUS\n"); }, 1},
      {"staged file replaced by a link",
       [](ConversionRecord& t) {
         write_file(t.src.parent_path() / "elsewhere.md", read_file(t.out / "README.md"));
         stdfs::remove(t.out / "README.md");
         stdfs::create_symlink(t.src.parent_path() / "elsewhere.md", t.out / "README.md");
       },
       1},
      {"staged folder replaced by a link to a copy of it",
       [](ConversionRecord& t) {
         const stdfs::path copy = t.src.parent_path() / "guide-copy";
         stdfs::copy(t.out / "guide", copy, stdfs::copy_options::recursive);
         stdfs::remove_all(t.out / "guide");
         stdfs::create_directory_symlink(copy, t.out / "guide");
       },
       1},
      {"size cap changed", [](ConversionRecord&) {}, 5, std::make_pair("KESTO_CONVERT_MAX_BYTES", "1000000")},
      {"record of garbage",
       [](ConversionRecord& t) {
         write_file(t.record,
                    "\x7f"
                    "ELF\x01\x01 not a record\n");
       },
       5},
      {"record cut short",
       [](ConversionRecord& t) {
         const std::string text = read_file(t.record);
         write_file(t.record, text.substr(0, text.size() / 2));
       },
       5},
      {"record of an empty file", [](ConversionRecord& t) { write_file(t.record, ""); }, 5},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    for (const auto& made : {src, out, record, src.parent_path() / "guide-copy"}) stdfs::remove_all(made);
    SetUp();
    run();
    age_record();
    change.apply(*this);
    std::optional<testing::ScopedEnv> env;
    if (change.env) env.emplace(change.env->first, std::string(change.env->second));
    const StagingReport after = run();
    EXPECT_EQ(after.converted, change.converted);
    // Whatever changed, the staging folder ends as a conversion from scratch leaves it.
    const stdfs::path fresh = work.path() / "staging" / "fresh";
    stdfs::remove_all(fresh);
    const StagingReport scratch = from_scratch(fresh);
    EXPECT_EQ(tree_of(out), tree_of(fresh));
    EXPECT_EQ(outcomes(after, src), outcomes(scratch, src));
    EXPECT_FALSE(stdfs::is_symlink(out / "README.md"));
    EXPECT_FALSE(stdfs::is_symlink(out / "guide"));
    // And the next run, with nothing changed, converts nothing.
    EXPECT_EQ(run().converted, 0u);
  }
}

// Two sources of one staged path (README and README.md): whatever the record says of either,
// the staged file ends holding the later one's Markdown, as a conversion from scratch leaves it,
// on the run after the record is trusted as on the one straight after the first.
TEST_F(ConversionRecord, TwoSourcesOfOneStagedPathLeaveTheLaterOnesMarkdownOnEveryRun) {
  write_file(src / "README.md", "# Kesto demo\n\nThe later one, US-2044.\n");
  from_scratch(work.path() / "staging" / "fresh");
  const std::string later = read_file(work.path() / "staging" / "fresh" / "README.md");
  ASSERT_EQ(later, "# Kesto demo\n\nThe later one, US-2044.\n");
  for (const bool aged : {false, false, true, true}) {
    if (aged) age_record();
    run();
    EXPECT_EQ(read_file(out / "README.md"), later) << (aged ? "with the record trusted" : "straight after");
    EXPECT_EQ(tree_of(out), tree_of(work.path() / "staging" / "fresh"));
  }
}

TEST_F(ConversionRecord, AChangedModificationTimeWithTheSameBytesOnlyUpdatesTheRecord) {
  run();
  const stdfs::path spec = src / "guide/spec.md";
  const std::string before = source_line("guide/spec.md");
  ASSERT_FALSE(before.empty());
  stdfs::last_write_time(spec, stdfs::last_write_time(spec) - std::chrono::hours(24));
  const StagingReport after = run();
  EXPECT_EQ(after.converted, 0u);
  const std::string now = source_line("guide/spec.md");
  EXPECT_NE(now, before);
  const struct timespec mtime = mtime_of(spec);
  const std::string mtime_ns = std::to_string(static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec);
  EXPECT_NE(now.find("\t" + mtime_ns + "\t"), std::string::npos) << now;
}

// A file changed again within the timestamp tick its status was taken in keeps that status; a
// record taken that soon after the change is not trusted for it, and the digest decides.
TEST_F(ConversionRecord, AChangeWithinTheTickOfTheRecordIsCaughtByTheDigest) {
  run();
  // The record as it would be had the file changed after its digest was taken without a change
  // of status: its status is the current one, its digest an older content's.
  const std::string line = source_line("notes/changes.txt");
  const std::string current = digest::sha256_hex(read_file(src / "notes/changes.txt"));
  const std::string older = digest::sha256_hex("Käyttäjä raportoi BUG-2290.\n");
  ASSERT_NE(line.find(current), std::string::npos);
  std::string text = read_file(record);
  text.replace(text.find(line), line.size(), std::string(line).replace(line.find(current), current.size(), older));
  write_file(record, text);
  // Taken in the very tick of the file's last change.
  struct stat st {};
  ASSERT_EQ(::stat((src / "notes/changes.txt").c_str(), &st), 0);
  set_taken(std::max(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec));
  EXPECT_EQ(run().converted, 1u);
  EXPECT_EQ(read_file(out / "notes/changes.md"), "Käyttäjä raportoi BUG-2291.\n");

  // The same record, taken long after the change, is trusted: the file is not even read.
  write_file(record, text);
  age_record();
  EXPECT_EQ(run().converted, 0u);
}

// A run stopped after it wrote staged files and before it replaced the record leaves the older
// record; the next run finds every staged file the record no longer describes, and repairs it.
TEST_F(ConversionRecord, ARunStoppedBeforeItsRecordIsRepairedByTheNext) {
  run();
  age_record();
  const std::string older_record = read_file(record);
  const stdfs::path notes = src / "notes/changes.txt";
  const std::string original = read_file(notes);
  const struct timespec original_mtime = mtime_of(notes);

  write_file(notes, "Käyttäjä raportoi BUG-2291 ja BUG-2292.\n");
  run();
  ASSERT_EQ(read_file(out / "notes/changes.md"), "Käyttäjä raportoi BUG-2291 ja BUG-2292.\n");
  // Stopped before the record: the older one is still there.
  write_file(record, older_record);
  const StagingReport repaired = run();
  EXPECT_EQ(repaired.converted, 1u);
  EXPECT_EQ(read_file(out / "notes/changes.md"), "Käyttäjä raportoi BUG-2291 ja BUG-2292.\n");

  // Stopped again, and the source then put back as it was, to the nanosecond: the source matches
  // the older record, but its staged copy does not, and is made again.
  write_file(record, older_record);
  write_file(notes, original);
  set_mtime(notes, original_mtime);
  const StagingReport restored = run();
  EXPECT_EQ(restored.converted, 1u);
  EXPECT_EQ(read_file(out / "notes/changes.md"), original);
  EXPECT_EQ(run().converted, 0u);
}

// A record that cannot be written (a folder stands in its place) costs the next run its time
// and nothing else: the run stages every file, says why, and the next one converts all again.
TEST_F(ConversionRecord, ARecordThatCannotBeWrittenOnlyCostsTime) {
  stdfs::create_directories(record / "in the way");
  LogCapture logs;
  EXPECT_EQ(run().converted, 5u);
  EXPECT_TRUE(logs.contains("could not save the conversion record " + record.string()));
  const StagingReport again = run();
  EXPECT_EQ(again.converted, 5u);
  EXPECT_TRUE(logs.contains("conversion record unreadable at " + record.string()));
  const stdfs::path fresh = work.path() / "staging" / "fresh";
  const StagingReport scratch = from_scratch(fresh);
  EXPECT_EQ(tree_of(out), tree_of(fresh));
  EXPECT_EQ(outcomes(again, src), outcomes(scratch, src));
}

// The staging manifest written from the digests the run gives is the very file a digest of the
// staged tree gives, so readers of either kind see one format.
TEST_F(ConversionRecord, TheManifestFromTheRunsDigestsIsTheManifestOfTheTree) {
  struct Tree {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    std::size_t files;
  };
  const std::vector<Tree> trees{
      {"printable ASCII paths", {}, 4},
      {"a non-ASCII path", {{"päivitys/ÄÄNI.md", "# Ääni\n\nNon-ASCII path and text.\n"}}, 5},
      {"a path with a quote and a backslash", {{"odd/say \"hi\" \\ bye.md", "# Odd\n"}}, 5},
      {"nothing staged", {}, 0},
  };
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.name);
    for (const auto& made : {src, out, record}) stdfs::remove_all(made);
    SetUp();
    if (tree.files == 0) {
      stdfs::remove_all(src);
      stdfs::create_directories(src);
    }
    for (const auto& [rel, content] : tree.extra) write_file(src / rel, content);
    const StagingReport report = run();
    const stdfs::path from_digests = work.path() / "a.manifest.json";
    const stdfs::path from_tree = work.path() / "b.manifest.json";
    stdfs::remove(from_digests);
    preingest::save_staging_manifest(from_digests, report.staged_digests);
    preingest::save_staging_manifest(from_tree, out);
    EXPECT_EQ(read_file(from_digests), read_file(from_tree));
    EXPECT_EQ(preingest::load_staging_manifest(from_digests).size(), tree.files);
    EXPECT_EQ(preingest::load_staging_manifest(from_digests), preingest::load_staging_manifest(from_tree));
    // Saving the same manifest again leaves the file as it is.
    const ino_t inode = inode_of(from_digests);
    preingest::save_staging_manifest(from_digests, report.staged_digests);
    EXPECT_EQ(inode_of(from_digests), inode);
  }
}

}  // namespace
}  // namespace kesto
