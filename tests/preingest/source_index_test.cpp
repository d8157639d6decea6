#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/preingest/source_index.hpp"
#include "support/test_support.hpp"

namespace kesto::preingest::source_index {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::IsolatedHomeTest;
using kesto::testing::read_file;
using kesto::testing::ScopedEnv;
using kesto::testing::write_file;

class SourceIndexTest : public IsolatedHomeTest {
 protected:
  stdfs::path staging = work.path() / "staging";
  ScopedEnv staging_env{"KESTO_STAGING_DIR", staging.string()};

  std::string slug_of(const std::string& leaf) {
    stdfs::path dir = work.path() / "src" / leaf;
    std::string key = source_key(dir);
    return key.substr(0, key.rfind('-'));
  }
};

TEST_F(SourceIndexTest, KeySlugs) {
  EXPECT_EQ(slug_of("My Docs (2024)"), "my-docs-2024");
  EXPECT_EQ(slug_of("Donn\xc3\xa9"
                    "es"),
            "donn-es");
  EXPECT_EQ(slug_of("___"), "src");
  EXPECT_EQ(slug_of(std::string(30, 'A')), std::string(24, 'a'));
  EXPECT_EQ(slug_of(std::string(23, 'b') + " c"), std::string(23, 'b'));
  std::string root_key = source_key("/");
  EXPECT_EQ(root_key.substr(0, 4), "src-");
}

TEST_F(SourceIndexTest, KeyDigestFollowsTheResolvedPath) {
  stdfs::path dir = work.path() / "docs";
  stdfs::create_directories(dir);
  std::string key = source_key(dir);
  EXPECT_EQ(key, "docs-" + digest::sha256_hex(stdfs::weakly_canonical(dir).string()).substr(0, 8));
  EXPECT_EQ(source_key("docs"), key);              // relative to the current directory
  EXPECT_EQ(source_key(dir / "sub" / ".."), key);  // ".." removed
  stdfs::create_directory_symlink(dir, work.path() / "link");
  EXPECT_EQ(source_key(work.path() / "link"), key);  // links followed
  stdfs::create_directories(user.path() / "notes");
  EXPECT_EQ(source_key("~/notes"), source_key(user.path() / "notes"));
  // Same leaf elsewhere: same slug, different digest.
  stdfs::create_directories(work.path() / "other/docs");
  std::string other = source_key(work.path() / "other/docs");
  EXPECT_EQ(other.substr(0, 5), "docs-");
  EXPECT_NE(other, key);
  EXPECT_NE(source_key(work.path() / "Docs"), key);  // case-sensitive on POSIX
}

TEST_F(SourceIndexTest, PathsOfTheTree) {
  EXPECT_EQ(index_path("demo-project", "specs"), staging / "demo-project/specs.sources.json");
  EXPECT_EQ(source_staging_dir("demo-project", "specs", "k-1"), staging / "demo-project/specs/k-1");
  EXPECT_FALSE(stdfs::exists(staging));
}

TEST_F(SourceIndexTest, RecordAndSaveLayout) {
  stdfs::path src = work.path() / "docs";
  std::string key = record_source("p", "specs", src, 3);
  EXPECT_EQ(record_source("p", "specs", src, 5), key);
  Value sources = load_index("p", "specs");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[key]["file_count"], 5);
  EXPECT_EQ(sources[key]["path"], stdfs::weakly_canonical(src).string());
  std::string text = read_file(index_path("p", "specs"));
  EXPECT_EQ(text.rfind("{\n  \"sources\": {\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n  },\n  \"version\": 1\n}"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // A second source leaves the first record as it was, foreign members included.
  sources[key]["note"] = "kept";
  save_index("p", "specs", sources);
  std::string second = record_source("p", "specs", work.path() / "more", 1);
  Value after = load_index("p", "specs");
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after[key]["note"], "kept");
  EXPECT_EQ(known_keys("p", "specs"), (std::set<std::string>{key, second}));
  drop_source("p", "specs", second);
  EXPECT_EQ(known_keys("p", "specs"), (std::set<std::string>{key}));
}

TEST_F(SourceIndexTest, AFolderInsideTheHomeIsRecordedRelativeToIt) {
  const stdfs::path home = work.path() / "kesto-home";
  const ScopedEnv home_env("KESTO_HOME", home.string());
  struct Case {
    stdfs::path folder;
    std::string recorded;
  };
  const std::vector<Case> cases{
      {home / "exports" / "adr", "exports/adr"},
      {work.path() / "docs", stdfs::weakly_canonical(work.path() / "docs").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    stdfs::create_directories(c.folder);
    const std::string key = record_source("p", "specs", c.folder, 2);
    EXPECT_EQ(load_index("p", "specs")[key]["path"], c.recorded);
    bool found = false;
    for (const auto& source : registered_sources("p", "specs")) {
      if (source.key != key) continue;
      found = true;
      EXPECT_EQ(stdfs::weakly_canonical(source.folder), stdfs::weakly_canonical(c.folder));
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(SourceIndexTest, SourcesRegisteredAtOnceAllStay) {
  constexpr int kSources = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSources; ++i) {
    threads.emplace_back([this, i] { record_source("p", "specs", work.path() / ("team-" + std::to_string(i)), i); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(known_keys("p", "specs").size(), static_cast<std::size_t>(kSources));
}

TEST_F(SourceIndexTest, DamagedOrForeignIndexesReadAsEmpty) {
  write_file(index_path("p", "specs"), "{bad json");
  LogCapture capture;
  EXPECT_TRUE(load_index("p", "specs").empty());
  EXPECT_TRUE(capture.contains("staging source index unreadable at " + index_path("p", "specs").string() +
                               " \u2014 treating as empty"));
  capture.clear();
  write_file(index_path("p", "specs"), R"({"version": 2, "sources": {"a-00000000": {}}})");
  EXPECT_TRUE(load_index("p", "specs").empty());
  EXPECT_TRUE(capture.records().empty());
  std::string key = record_source("p", "specs", work.path() / "docs", 1);
  EXPECT_EQ(known_keys("p", "specs"), std::set<std::string>{key});
  save_index("p", "specs", Value::object());
  EXPECT_TRUE(known_keys("p", "specs").empty());
  EXPECT_EQ(read_file(index_path("p", "specs")), "{\n  \"sources\": {},\n  \"version\": 1\n}");
}

TEST_F(SourceIndexTest, StagedPathFilter) {
  stdfs::path root = staging / "p/specs";
  auto accept = staged_path_filter(root, {"k-1"});
  EXPECT_TRUE(accept(root / "k-1/a.md"));
  EXPECT_TRUE(accept(root / "k-1/sub/a.md"));
  EXPECT_FALSE(accept(root / "a.md"));
  EXPECT_FALSE(accept(root));
  EXPECT_FALSE(accept(root / "k-2/a.md"));
  EXPECT_FALSE(accept(work.path() / "elsewhere/k-1/a.md"));
  EXPECT_FALSE(accept(stdfs::path("staging/p/specs/k-1/a.md")));  // another form of the root
  auto none = staged_path_filter(root, {});
  EXPECT_FALSE(none(root / "k-1/a.md"));
}

TEST_F(SourceIndexTest, OrphansAndCounts) {
  stdfs::path root = staging / "p/specs";
  EXPECT_TRUE(orphan_paths(root, {"k-1"}).empty());
  EXPECT_EQ(count_files(root), 0);
  write_file(root / "k-1/a.md", "x");
  write_file(root / "k-1/b.md", "x");
  write_file(root / "k-1/sub/c.md", "x");
  stdfs::create_directories(root / "k-1/empty");
  write_file(root / "k-2", "a file named like a key");
  write_file(root / "loose.md", "x");
  stdfs::create_directories(root / ".hidden");
  auto orphans = orphan_paths(root, {"k-1", "k-2"});
  EXPECT_EQ(orphans, (std::vector<stdfs::path>{root / ".hidden", root / "k-2", root / "loose.md"}));
  EXPECT_EQ(count_files(root / "k-1"), 3);
}

}  // namespace
}  // namespace kesto::preingest::source_index

// The staged-source filter compares paths, not texts: the axis root and the walked files may
// be spelt with "." components, repeated or trailing separators and still name the same tree.
namespace kesto::preingest::source_index {
namespace {
namespace staged_filter_spellings_tests {

namespace stdfs = std::filesystem;

TEST(StagedFilterSpellings, AcceptsEverySpellingOfTheAxisRoot) {
  const std::vector<std::string> roots{"/w/st/p/specs", "/w/./st/p/specs", "/w/st/p/specs/", "/w//st/./p/specs/.",
                                       "/w/tmp/../st/p/specs"};
  const std::vector<std::string> files{"/w/st/p/specs/k-1/US-1042.md", "/w/./st/p/specs/k-1/US-1042.md",
                                       "/w/st/p/specs/./k-1//sub/ADR-007.md"};
  for (const auto& root : roots) {
    auto accept = staged_path_filter(root, {"k-1"});
    for (const auto& file : files) EXPECT_TRUE(accept(file)) << root << " / " << file;
    EXPECT_FALSE(accept("/w/st/p/specs/k-2/US-1042.md")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs/stray.md")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs/./stray.md")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs")) << root;
    EXPECT_FALSE(accept("/w/st/p/bugs/k-1/BUG-2291.json")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs/k-1/../k-2/US-1042.md")) << root << ": .. leaves the source";
  }
}

}  // namespace staged_filter_spellings_tests
}  // namespace
}  // namespace kesto::preingest::source_index
