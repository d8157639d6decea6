// The staging walk over a source folder and the staging manifest.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/preingest/staging.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using preingest::convert_directory;
using preingest::StagingReport;
using testing::read_file;
using testing::write_file;

const stdfs::path kDocs = stdfs::path(KESTO_TEST_FIXTURES) / "preingest";

class StagingWalk : public testing::IsolatedHomeTest {
 protected:
  stdfs::path src = work.path() / "raw";
  stdfs::path out = work.path() / "staging" / "staged";

  void SetUp() override { stdfs::create_directories(src); }

  std::vector<std::string> names(const std::vector<stdfs::path>& paths) {
    std::vector<std::string> out_names;
    for (const auto& p : paths) out_names.push_back(p.lexically_relative(src).string());
    return out_names;
  }
};

TEST_F(StagingWalk, ChoosesWhatToConvertAndWhereItGoes) {
  const std::vector<std::string> files{"guide/spec.md",
                                       "README",
                                       "Dockerfile",
                                       ".env",
                                       ".gitignore",
                                       "LICENSE",
                                       "Makefile",
                                       "readme",
                                       "ADR-0007-use-postgres",
                                       "tool.exe",
                                       "archive.tar.md.gz",
                                       "node_modules/x/y.md",
                                       "deep/build/z.md",
                                       "Build/kept.md",
                                       ".git/HEAD.md",
                                       "REPORT.TXT"};
  for (const auto& f : files) write_file(src / f, "Release notes for US-1042 and BUG-2291.\n");
  StagingReport r = convert_directory(src, out, false);
  std::vector<std::string> converted;
  for (const auto& fr : r.results) {
    converted.push_back(fr.src.lexically_relative(src).string() + " -> " + fr.dest.lexically_relative(out).string());
  }
  EXPECT_EQ(converted, (std::vector<std::string>{
                           "ADR-0007-use-postgres -> ADR-0007-use-postgres.md", "Build/kept.md -> Build/kept.md",
                           "LICENSE -> LICENSE.md", "Makefile -> Makefile.md", "README -> README.md",
                           "REPORT.TXT -> REPORT.md", "guide/spec.md -> guide/spec.md", "readme -> readme.md"}));
  EXPECT_EQ(names(r.skipped),
            (std::vector<std::string>{".env", ".git/HEAD.md", ".gitignore", "Dockerfile", "archive.tar.md.gz",
                                      "deep/build/z.md", "node_modules/x/y.md", "tool.exe"}));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(read_file(out / "guide" / "spec.md"), "Release notes for US-1042 and BUG-2291.\n");
  EXPECT_EQ(r.source_dir, src);
}

TEST_F(StagingWalk, ALinkIsLeftOutOnlyWhenItsTargetIsConvertedItself) {
  write_file(src / "adr-001" / "index.md", "# ADR-001 Größe\n");
  stdfs::create_symlink("index.md", src / "adr-001" / "README.md");
  // The target lies in a folder that is never converted: the link is the only way in.
  write_file(src / "node_modules" / "pkg" / "notes.md", "# Notes of the package\n");
  stdfs::create_symlink(src / "node_modules" / "pkg" / "notes.md", src / "package-notes.md");
  StagingReport r = convert_directory(src, out, true);
  EXPECT_EQ(names(r.skipped), (std::vector<std::string>{"adr-001/README.md", "node_modules/pkg/notes.md"}));
  EXPECT_FALSE(stdfs::exists(out / "adr-001" / "README.md"));
  EXPECT_EQ(read_file(out / "adr-001" / "index.md"), "# ADR-001 Größe\n");
  EXPECT_EQ(read_file(out / "package-notes.md"), "# Notes of the package\n");
}

TEST_F(StagingWalk, SizeCapBinaryFilesAndLinks) {
  write_file(src / "exact.txt", std::string(preingest::MAX_FILE_BYTES, 'a'));
  write_file(src / "over.txt", std::string(preingest::MAX_FILE_BYTES + 1, 'a'));
  write_file(src / "LICENSE", std::string("\0\1", 2));
  write_file(work.path() / "elsewhere" / "linked.md", "# Linked ADR-007\n");
  write_file(work.path() / "elsewhere" / "dir" / "inner.md", "# inner\n");
  stdfs::create_symlink(work.path() / "elsewhere" / "linked.md", src / "link.md");
  stdfs::create_directory_symlink(work.path() / "elsewhere" / "dir", src / "linked-dir");
  write_file(src / "notes" / "kept.md", "# Kept inside\n");
  stdfs::create_symlink(src / "notes" / "kept.md", src / "inner-link.md");
  LogCapture logs;
  StagingReport r = convert_directory(src, out, true);
  EXPECT_EQ(names(r.skipped), (std::vector<std::string>{"inner-link.md", "link.md", "over.txt"}));
  EXPECT_TRUE(logs.contains("skip oversized file (20.0 MB): over.txt"));
  EXPECT_TRUE(logs.contains("Skipped 1 link(s) to files inside the folder"));
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_FALSE(r.results[0].ok);  // LICENSE, binary
  EXPECT_FALSE(stdfs::exists(out / "LICENSE.md"));
  EXPECT_TRUE(stdfs::exists(out / "exact.md"));
  // A link to a file outside the source folder is not read; one to a file of the folder is
  // that file again, converted once under its own name.
  EXPECT_FALSE(stdfs::exists(out / "link.md"));
  EXPECT_FALSE(stdfs::exists(out / "inner-link.md"));
  EXPECT_EQ(read_file(out / "notes" / "kept.md"), "# Kept inside\n");
  EXPECT_FALSE(stdfs::exists(out / "linked-dir"));
  // The report says why each file was passed over.
  const std::string report = r.render();
  EXPECT_NE(report.find("### Skipped (1 file(s) \u2014 a link to another file of the folder, converted under its own "
                        "name)\n  - inner-link.md"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("### Skipped (1 file(s) \u2014 links to a file outside the source folder)\n  - link.md"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("### Skipped (1 file(s) \u2014 larger than the conversion cap of 20.0 MB)\n  - over.txt"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("unsupported extension"), std::string::npos) << report;
}

TEST_F(StagingWalk, NoLinkIsFollowedOutOfTheSourceFolder) {
  const stdfs::path outside = work.path() / "outside";
  write_file(outside / ".env", "KESTO_AUTHZ_CONNECTION_STRING=AccountKey=c2VjcmV0LWtleS0xMjM0NQ==\n");
  write_file(outside / "shadow", "root:$6$Zr4m2Lp9$hashed-password:19000:0:99999:7:::\n");
  write_file(src / "specs" / "US-1042.md", "# US-1042 Offline sync\n");
  stdfs::create_symlink(outside / ".env", src / "specs" / "settings.md");
  stdfs::create_symlink(outside / "shadow", src / "README");
  // Through a relative target, and through a link inside the folder that leads out.
  stdfs::create_symlink("../../outside/shadow", src / "specs" / "relative.txt");
  stdfs::create_symlink("relative.txt", src / "specs" / "chained.md");
  LogCapture logs;
  StagingReport r = convert_directory(src, out, true);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].src, src / "specs" / "US-1042.md");
  EXPECT_EQ(names(r.skipped),
            (std::vector<std::string>{"README", "specs/chained.md", "specs/relative.txt", "specs/settings.md"}));
  for (const auto& skipped : r.skipped) {
    EXPECT_EQ(r.skip_reasons.at(skipped), preingest::LINK_OUTSIDE_REASON);
    EXPECT_TRUE(logs.contains("skipping " + skipped.string() + ": a symbolic link to a file outside the source folder"))
        << skipped;
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::string staged = read_file(entry.path());
    EXPECT_EQ(staged.find("hashed-password"), std::string::npos) << entry.path();
    EXPECT_EQ(staged.find("AccountKey"), std::string::npos) << entry.path();
  }
}

// A folder too deep to be opened by its path (beyond PATH_MAX) is named in a warning, and the
// rest of the tree is converted.
TEST_F(StagingWalk, AFolderThatCannotBeListedIsNamed) {
  write_file(src / "guide/spec.md", "# Offline sync\n\nUS-1042 keeps the outbox order.\n");
  const std::string name(200, 'k');
  constexpr int kLevels = 25;
  // Made, and removed again, one level at a time through descriptors: the whole path is too long
  // to name.
  std::vector<int> levels{::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(levels.back(), 0);
  for (int level = 0; level < kLevels; ++level) {
    ASSERT_EQ(::mkdirat(levels.back(), name.c_str(), 0755), 0);
    levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(levels.back(), 0);
  }
  LogCapture logs;
  const StagingReport report = convert_directory(src, out, true);
  EXPECT_EQ(report.results.size(), 1u);
  EXPECT_TRUE(stdfs::exists(out / "guide/spec.md"));
  EXPECT_TRUE(logs.contains("cannot list " + src.string() + "/" + name)) << "no warning names the folder";
  EXPECT_TRUE(logs.contains("File name too long"));
  for (std::size_t at = levels.size() - 1; at > 0; --at) {
    ::close(levels[at]);
    EXPECT_EQ(::unlinkat(levels[at - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(levels.front());
}

TEST_F(StagingWalk, TheSizeCapIsASetting) {
  write_file(src / "small.md", std::string(100, 'a'));
  write_file(src / "large.md", std::string(101, 'b'));
  testing::ScopedEnv cap("KESTO_CONVERT_MAX_BYTES", std::string("100"));
  StagingReport r = convert_directory(src, out, true);
  EXPECT_EQ(names(r.skipped), std::vector<std::string>{"large.md"});
  EXPECT_EQ(r.skip_reasons.at(src / "large.md"), "larger than the conversion cap of 100 bytes");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_TRUE(stdfs::exists(out / "small.md"));
}

TEST_F(StagingWalk, TwoSourcesOfOneStagedPathAreNamedInAWarning) {
  write_file(src / "README", "plain readme\n");
  write_file(src / "README.md", "# Markdown readme\n");
  LogCapture logs;
  StagingReport r = convert_directory(src, out, false);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].dest, r.results[1].dest);
  EXPECT_EQ(read_file(out / "README.md"), "# Markdown readme\n");
  auto warnings = logs.from("kesto");
  bool named = false;
  for (const auto& rec : warnings) {
    named |= rec.level == LogLevel::warning && rec.message.find((src / "README").string() + " and ") == 0 &&
             rec.message.find((src / "README.md").string()) != std::string::npos;
  }
  EXPECT_TRUE(named) << "no warning names both README and README.md";
}

// When the later of two sources of one staged path gives nothing, the earlier one's Markdown stays
// on disk, and the warning says that one is kept.
TEST_F(StagingWalk, ALaterSourceThatGivesNothingLeavesTheEarlierOnesMarkdown) {
  write_file(src / "README", "plain readme\n");
  write_file(src / "README.md", "  \n");
  LogCapture logs;
  StagingReport r = convert_directory(src, out, false);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(read_file(out / "README.md"), "plain readme\n");
  const std::string expected = (src / "README").string() + " and " + (src / "README.md").string() +
                               " are both staged as " + (out / "README.md").string() +
                               " \u2014 README.md gives no Markdown, so README's is kept";
  bool told = false;
  for (const auto& rec : logs.from("kesto")) told |= rec.level == LogLevel::warning && rec.message == expected;
  EXPECT_TRUE(told) << "no warning: " << expected;
  EXPECT_FALSE(logs.contains("only the later one's Markdown is kept"));
}

// The inode of each file below `root`, by its relative path: a file written anew gets a new one.
std::map<std::string, ino_t> inodes_below(const stdfs::path& root) {
  std::map<std::string, ino_t> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().lexically_relative(root).string()] = st.st_ino;
  }
  return out;
}

// A clean run over a source that changed in part ends as a rebuild from an empty folder would,
// and leaves the staged files whose Markdown did not change as they were.
TEST_F(StagingWalk, CleanRunRewritesOnlyWhatChangedAndEndsAsARebuild) {
  write_file(src / "guide/spec.md", "# Offline sync\n\nUS-1042 keeps the outbox order.\n");
  write_file(src / "notes/changes.txt", "Käyttäjä raportoi BUG-2291.\n");
  write_file(src / "adr/ADR-0007.rst", "Use Postgres\n============\n");
  write_file(src / "README", "Kesto demo corpus\n");
  convert_directory(src, out, true);
  const auto first = inodes_below(out);
  ASSERT_EQ(first.count("guide/spec.md"), 1u);

  // Unchanged: nothing is written anew.
  convert_directory(src, out, true);
  EXPECT_EQ(inodes_below(out), first);

  // One source changed, one gone; and what the folder gathered meanwhile: a stray file, a
  // folder of old files, an empty folder, a link to a file outside, a link where a staged
  // folder goes, a folder where a staged file goes.
  write_file(src / "notes/changes.txt", "Käyttäjä raportoi BUG-2291 ja BUG-2292.\n");
  stdfs::remove(src / "adr/ADR-0007.rst");
  write_file(out / "stray.md", "left over");
  write_file(out / "old/deep/x.md", "old");
  stdfs::create_directories(out / "empty");
  write_file(work.path() / "outside.txt", "outside");
  stdfs::create_symlink(work.path() / "outside.txt", out / "linked.md");
  stdfs::create_directories(work.path() / "elsewhere");
  stdfs::remove_all(out / "guide");
  stdfs::create_directory_symlink(work.path() / "elsewhere", out / "guide");
  stdfs::remove(out / "README.md");
  stdfs::create_directories(out / "README.md" / "inside");
  StagingReport r = convert_directory(src, out, true);

  std::set<std::string> written;
  for (const auto& result : r.results) written.insert(result.dest.lexically_relative(out).string());
  std::set<std::string> files;
  for (const auto& [name, inode] : inodes_below(out)) {
    if (stdfs::is_regular_file(stdfs::symlink_status(out / name))) files.insert(name);
  }
  EXPECT_EQ(files, written);
  EXPECT_EQ(files, (std::set<std::string>{"README.md", "guide/spec.md", "notes/changes.md"}));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out / "empty")));
  EXPECT_FALSE(stdfs::is_symlink(out / "guide"));
  EXPECT_EQ(read_file(out / "notes/changes.md"), "Käyttäjä raportoi BUG-2291 ja BUG-2292.\n");
  EXPECT_EQ(read_file(out / "guide/spec.md"), "# Offline sync\n\nUS-1042 keeps the outbox order.\n");
  EXPECT_EQ(read_file(out / "README.md"), "Kesto demo corpus\n");
  // Links were removed, never followed.
  EXPECT_EQ(read_file(work.path() / "outside.txt"), "outside");
  EXPECT_TRUE(stdfs::is_empty(work.path() / "elsewhere"));
}

TEST_F(StagingWalk, CleanRebuildsAndAMissingSourceTouchesNothing) {
  write_file(out / "stale.md", "old");
  write_file(src / "a.md", "# A\n");
  convert_directory(src, out, false);
  EXPECT_TRUE(stdfs::exists(out / "stale.md"));
  convert_directory(src, out, true);
  EXPECT_FALSE(stdfs::exists(out / "stale.md"));
  EXPECT_TRUE(stdfs::exists(out / "a.md"));

  const std::string message = testing::message_of([&] { convert_directory(work.path() / "nope", out, true); });
  EXPECT_EQ(message, "source directory not found: " + (work.path() / "nope").string());
  EXPECT_THROW(convert_directory(work.path() / "nope", out, true), FileNotFoundError);
  EXPECT_TRUE(stdfs::exists(out / "a.md"));

  stdfs::create_directories(work.path() / "empty");
  StagingReport none = convert_directory(work.path() / "empty", work.path() / "staging" / "fresh", true);
  EXPECT_EQ(none.total(), 0u);
  EXPECT_TRUE(stdfs::is_directory(work.path() / "staging" / "fresh"));
}

TEST_F(StagingWalk, ConversionsIntoOneFolderWaitForEachOther) {
  write_file(src / "stories/US-1042.md", "---\nid: US-1042\ntitle: Nächtlicher Export\n---\nThe nightly export.\n");
  const stdfs::path staged = work.path() / "staging/payments/specs/specs-1a2b3c4d";
  std::atomic<bool> done = false;
  std::thread second;
  {
    // A conversion that is still filling the folder (its ingest was killed, it was not).
    const fs::FileLock first(work.path() / "staging/payments/specs.specs-1a2b3c4d.convert");
    second = std::thread([&] {
      convert_directory(src, staged, true);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the second conversion cleaned the folder while the first filled it";
    EXPECT_FALSE(stdfs::exists(staged / "stories/US-1042.md"));
  }
  second.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(stdfs::exists(staged / "stories/US-1042.md"));
}

TEST_F(StagingWalk, AMissingToolEndsTheWalkAfterWhatWasConverted) {
  write_file(src / "a.md", "# A\n");
  stdfs::copy_file(kDocs / "spec.docx", src / "b.docx");
  write_file(src / "c.md", "# C\n");
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_THROW(convert_directory(src, out, true), ImportError);
  EXPECT_TRUE(stdfs::exists(out / "a.md"));
  EXPECT_FALSE(stdfs::exists(out / "c.md"));
}

TEST_F(StagingWalk, MixedDocumentsThroughTheRealTools) {
  for (const char* tool : {"pandoc", "pdftotext", "soffice"}) {
    if (!process::which(tool)) GTEST_SKIP() << "the '" << tool << "' program is not installed";
  }
  for (const char* f : {"spec.docx", "scanned.pdf", "budget.xlsx"}) stdfs::copy_file(kDocs / f, src / f);
  write_file(src / "broken.json", "{");
  StagingReport r = convert_directory(src, out, true);
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.flagged(), 2u) << r.render();  // the JSON that does not parse, the PDF without text
  EXPECT_TRUE(stdfs::exists(out / "spec.md"));
  EXPECT_TRUE(stdfs::exists(out / "budget.md"));
  EXPECT_FALSE(stdfs::exists(out / "scanned.md"));
}

class StagingManifest : public testing::IsolatedHomeTest {
 protected:
  testing::ScopedEnv staging_{"KESTO_STAGING_DIR", (work.path() / "st").string()};
};

TEST_F(StagingManifest, PathsBesideTheAxisFolder) {
  const stdfs::path root = work.path() / "st";
  EXPECT_EQ(preingest::staging_manifest_path("web", "specs", "k"), root / "web" / "specs.k.manifest.json");
  EXPECT_EQ(preingest::staging_manifest_path("web", "specs"), root / "web" / "specs.manifest.json");
  EXPECT_EQ(preingest::axis_staging_dir("web", "specs"), root / "web" / "specs");
  EXPECT_EQ(preingest::default_staging_dir("web", "specs"), root / "web" / "specs");
  EXPECT_TRUE(stdfs::is_directory(root / "web" / "specs"));
  const stdfs::path sub = preingest::default_staging_dir("web", "specs", work.path() / "docs");
  EXPECT_EQ(sub.parent_path(), root / "web" / "specs");
  EXPECT_TRUE(stdfs::is_directory(sub));
}

TEST_F(StagingManifest, WritesDigestsOfMarkdownFilesAndReadsThemBack) {
  const stdfs::path sub = work.path() / "sub";
  write_file(sub / "intro.md", "# Intro ADR-007\n");
  write_file(sub / "guide" / "setup.md", "Setup f\u00fcr US-1042\n");
  write_file(sub / "notes.txt", "x");
  write_file(sub / "NOTES.MD", "x");
  stdfs::create_directories(sub / "folder.md");
  const stdfs::path manifest = work.path() / "st" / "p" / "specs.k.manifest.json";
  Value files = preingest::save_staging_manifest(manifest, sub);
  const std::string setup = digest::sha256_hex("Setup f\u00fcr US-1042\n");
  const std::string intro = digest::sha256_hex("# Intro ADR-007\n");
  EXPECT_EQ(read_file(manifest), "{\n  \"files\": {\n    \"guide/setup.md\": \"" + setup + "\",\n    \"intro.md\": \"" +
                                     intro + "\"\n  },\n  \"version\": 1\n}");
  EXPECT_EQ(files.size(), 2u);
  const std::string first = read_file(manifest);
  preingest::save_staging_manifest(manifest, sub);
  EXPECT_EQ(read_file(manifest), first);
  EXPECT_EQ(preingest::load_staging_manifest(manifest), files);

  Value none = preingest::save_staging_manifest(work.path() / "st" / "q" / "m.json", work.path() / "absent");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(read_file(work.path() / "st" / "q" / "m.json"), "{\n  \"files\": {},\n  \"version\": 1\n}");
}

TEST_F(StagingManifest, AnythingUnusualReadsAsEmpty) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{"missing", std::nullopt, false},
                                         {"truncated", "{\"files\": {", true},
                                         {"not-utf8", "\xff\xfe", true},
                                         {"version-2", "{\"files\": {\"a.md\": \"x\"}, \"version\": 2}", false},
                                         {"version-1.5", "{\"files\": {\"a.md\": \"x\"}, \"version\": 1.5}", false},
                                         {"version-text", "{\"files\": {\"a.md\": \"x\"}, \"version\": \"1\"}", false},
                                         {"array", "[1, 2]", false},
                                         {"files-list", "{\"files\": [], \"version\": 1}", false}}) {
    const stdfs::path path = work.path() / (c.name + ".json");
    if (c.content) write_file(path, *c.content);
    LogCapture logs;
    EXPECT_TRUE(preingest::load_staging_manifest(path).empty()) << c.name;
    EXPECT_EQ(logs.contains("staging manifest unreadable at " + path.string() + " \u2014 treating as empty"), c.warns)
        << c.name;
  }
  stdfs::create_directories(work.path() / "dir.json");
  EXPECT_TRUE(preingest::load_staging_manifest(work.path() / "dir.json").empty());
}

// A manifest another tool wrote with the version as 1.0 is the same version 1.
TEST_F(StagingManifest, AVersionWrittenAsOnePointZeroIsVersionOne) {
  const stdfs::path path = work.path() / "written-by-hand.json";
  write_file(path, "{\"files\": {\"guide/setup.md\": \"ab12\"}, \"version\": 1.0}");
  EXPECT_EQ(preingest::load_staging_manifest(path), (Value{{"guide/setup.md", "ab12"}}));
}

}  // namespace
}  // namespace kesto
