// A manifest saved by the writer of long runs is byte for byte the manifest save_manifest
// writes for the same entries, whatever the order they were recorded in, and reads back as
// they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/value.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  Entries entries;
};

std::vector<Case> cases() {
  Entries many;
  // Recorded out of order, as a run records skipped files before the batch that precedes them.
  for (int i = 149; i >= 0; --i) {
    many.emplace_back("pkg/m" + std::to_string(i % 7) + "/mod_" + std::to_string(i) + ".py",
                      std::to_string(1200 + i) + ":1766793600" + std::to_string(100000000 + i));
  }
  return {
      {"nothing recorded", {}},
      {"one file", {{"src/billing/invoice.py", "2291:1766793600123456789"}}},
      {"sorted by bytes, not as recorded",
       {{"src/b.py", "1:2"}, {"src/a-b.py", "3:4"}, {"src/a/b.py", "5:6"}, {"SRC/Z.py", "7:8"}}},
      {"non-ASCII and escaped characters",
       {{"docs/übersicht/Ärger.ts", "h:5e1c309dae7f45e0f39b1bf3ac3cd9db12e7d689"},
        {"src/naïve \"quoted\"\\path.py", "h:?"},
        {"src/emoji_😀.js", "10:20"},
        {"src/tab\there.go", "30:40"}}},
      {"a file recorded again keeps its last signature",
       {{"src/app.py", "100:1"},
        {"src/lib.py", "200:2"},
        {"src/app.py", "101:3"},
        {"src/cli.py", "300:4"},
        {"src/lib.py", "201:5"},
        {"src/zz.py", "400:6"},
        {"src/app.py", "102:7"},
        {"src/aa.py", "500:8"}}},
      {"a tree of files", many},
  };
}

// Every `save_every` records the writer saves, and its file must hold the bytes save_manifest
// (or, with an origin, save_code_scope_manifest) writes for the entries recorded so far.
void check_saves(const Case& c, std::size_t save_every, const ManifestOrigin& origin = {}) {
  TempDir dir;
  const stdfs::path path = dir.path() / "nested" / "code_manifest_001_dev_code.json";
  Value expected = Value::object();
  ManifestWriter writer(path, origin);
  auto check = [&] {
    writer.save();
    if (origin.source.empty() && origin.pipeline.empty()) {
      save_manifest(dir.path() / "reference.json", expected);
    } else {
      save_code_scope_manifest(dir.path() / "reference.json", expected, origin);
    }
    EXPECT_EQ(writer.size(), expected.size());
    ASSERT_EQ(read_file(path), read_file(dir.path() / "reference.json")) << "after " << expected.size() << " entries";
  };
  std::size_t recorded = 0;
  for (const auto& [rel, signature] : c.entries) {
    expected[rel] = signature;
    writer.record(rel, signature);
    if (++recorded % save_every == 0) check();
  }
  check();
  const Value loaded = load_manifest(path);
  ASSERT_EQ(loaded.size(), expected.size());
  for (const auto& item : expected.items()) EXPECT_EQ(loaded[item.key()], item.value()) << item.key();
  EXPECT_EQ(recorded_pipeline(path), origin.pipeline.empty() ? "default" : origin.pipeline);
}

TEST(ManifestWriter, SavesTheBytesSaveManifestWrites) {
  for (const auto& c : cases()) {
    for (const std::size_t save_every : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", saved every " + std::to_string(save_every) + " record(s)");
      check_saves(c, save_every);
    }
  }
}

TEST(ManifestWriter, SavesTheBytesOfAFolderManifestWithItsOrigin) {
  const std::vector<ManifestOrigin> origins{
      {"/srv/repos/kassen-übersicht", ""},
      {"/srv/repos/billing", "llamaindex"},
      {"", "llamaindex"},
      {"/srv/repos/billing", "default"},  // the default pipeline is not written
  };
  for (const auto& origin : origins) {
    for (const auto& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + ", source '" + origin.source + "', pipeline '" + origin.pipeline + "'");
      check_saves(c, 3, origin);
    }
  }
}

TEST(ManifestWriter, EachSaveReplacesTheFileWithEverythingRecordedSoFar) {
  TempDir dir;
  const stdfs::path path = dir.path() / "code_manifest_001_dev_code.json";
  ManifestWriter writer(path);
  writer.record("pkg/mod_0001.py", "10:1");
  writer.save();
  EXPECT_EQ(load_manifest(path).size(), 1u);
  writer.record("pkg/mod_0002.py", "20:2");
  writer.record("pkg/mod_0000.py", "30:3");
  writer.save();
  const Value loaded = load_manifest(path);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded["pkg/mod_0000.py"], "30:3");
  EXPECT_EQ(loaded["pkg/mod_0001.py"], "10:1");
  EXPECT_EQ(loaded["pkg/mod_0002.py"], "20:2");
}

}  // namespace
}  // namespace kesto::ingestion
