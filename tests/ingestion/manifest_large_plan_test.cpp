// Plans over manifests large enough to be looked up through an index: the same changed and
// deleted entries, in the same orders, as a small manifest gives, and a no-op plan whose next
// manifest saves to the very bytes of the previous file.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "kesto/ingestion/manifest.hpp"
#include "kesto/ingestion/vanished_files.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;

using Strings = std::vector<std::string>;

constexpr int kFiles = 400;

std::string module_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "mod_%04d.py", i);
  return name;
}

TEST(LargeCodePlan, ChangesAndDeletionsInScanAndFileOrder) {
  TempDir dir;
  const stdfs::path tree = dir / "tree";
  for (int i = 0; i < kFiles; ++i)
    write_file(tree / "pkg" / module_name(i), "def f():\n    return " + std::to_string(i) + "\n");
  const stdfs::path manifest = dir / "data" / "code_manifest_001_dev_code.json";
  save_manifest(manifest, plan_code_ingest(tree, manifest).next_manifest);
  const std::string saved = read_file(manifest);

  IncrementalPlan noop = plan_code_ingest(tree, manifest);
  EXPECT_TRUE(noop.is_noop());
  EXPECT_EQ(noop.total_files, kFiles);
  save_manifest(manifest, noop.next_manifest);
  EXPECT_EQ(read_file(manifest), saved) << "a no-op plan saves the same bytes";

  write_file(tree / "pkg" / module_name(390), "def f():\n    return 'changed in size'\n");
  write_file(tree / "pkg" / module_name(7), "def f():\n    return 'changed too'\n");
  stdfs::remove(tree / "pkg" / module_name(300));
  stdfs::remove(tree / "pkg" / module_name(3));
  write_file(tree / "pkg" / "added.py", "x = 1\n");
  IncrementalPlan plan = plan_code_ingest(tree, manifest);
  EXPECT_EQ(plan.changed_doc_ids, (Strings{"pkg/added.py", "pkg/" + module_name(7), "pkg/" + module_name(390)}));
  EXPECT_EQ(plan.deleted_doc_ids, (Strings{"pkg/" + module_name(3), "pkg/" + module_name(300)}));
  EXPECT_EQ(plan.total_files, kFiles - 1);
  EXPECT_EQ(plan.next_manifest.size(), static_cast<std::size_t>(kFiles - 1));
}

TEST(LargeCodePlan, EverySpellingOfTheSourceGivesTheSameRelativePaths) {
  TempDir dir;
  write_file(dir / "tree" / "pkg" / "a.py", "a = 1\n");
  write_file(dir / "tree" / "b.py", "b = 2\n");
  kesto::testing::ScopedCwd cwd(dir.path());
  const Strings expected{"b.py", "pkg/a.py"};
  for (const std::string& source : Strings{"tree", "tree/", "./tree", "tree//", (dir / "tree").string(),
                                           (dir / "tree").string() + "/", (dir / "." / "tree").string()}) {
    const Value scanned = scan_signatures(source);
    Strings keys;
    for (const auto& item : scanned.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, expected) << source;
  }
  kesto::testing::ScopedCwd inside(dir / "tree");
  const Value scanned = scan_signatures(".");
  Strings keys;
  for (const auto& item : scanned.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, expected) << ".";
}

TEST(LargeStagingPlan, ChangesAndDeletionsInPathAndFileOrder) {
  TempDir dir;
  const stdfs::path staging = dir / "staging";
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = "US-" + std::to_string(1000 + i);
    write_file(staging / "specs-1a2b3c4d" / (id + ".md"), "---\nid: " + id + "\n---\n## Story\nText " + id + "\n");
  }
  StagingPlanOptions options;
  options.doc_id_fn = [](const stdfs::path& path, const stdfs::path&) { return path.stem().string(); };
  const stdfs::path manifest = dir / "data" / "md_manifest_001_dev_specs.json";
  save_staging_ingest_manifest(manifest, plan_staging_ingest(staging, manifest, options).next_manifest);
  const std::string saved = read_file(manifest);

  IncrementalPlan noop = plan_staging_ingest(staging, manifest, options);
  EXPECT_TRUE(noop.is_noop());
  save_staging_ingest_manifest(manifest, noop.next_manifest);
  EXPECT_EQ(read_file(manifest), saved);

  write_file(staging / "specs-1a2b3c4d" / "US-1399.md", "---\nid: US-1399\n---\nRewritten.\n");
  stdfs::remove(staging / "specs-1a2b3c4d" / "US-1200.md");
  stdfs::remove(staging / "specs-1a2b3c4d" / "US-1001.md");
  write_file(staging / "specs-1a2b3c4d" / "ADR-007.md", "# ADR-007\n");
  IncrementalPlan plan = plan_staging_ingest(staging, manifest, options);
  EXPECT_EQ(plan.changed_doc_ids, (Strings{"ADR-007", "US-1399"}));
  EXPECT_EQ(plan.deleted_doc_ids, (Strings{"US-1001", "US-1200"}));
  EXPECT_EQ(plan.total_files, kFiles - 1);
}

// The files of a code manifest that a new scan no longer finds: in the manifest's order, looked
// up through an index on a large manifest, and never a key that cannot be stored as a document id.
TEST(LargeCodePlan, VanishedFilesInManifestOrder) {
  Value previous = Value::object();
  Value scanned = Value::object();
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "pkg/" + module_name(i);
    previous[rel] = "1766836800.0:" + std::to_string(100 + i);
    if (i % 97 != 3) scanned[rel] = previous[rel];
  }
  previous["pkg/ünïcode_modül.py"] = "1766836800.0:7";
  previous["pkg/line\nfeed.py"] = "1766836800.0:8";
  previous["pkg/kept::chunk-3"] = "1766836800.0:9";
  scanned["pkg/new_module.py"] = "1766923200.0:12";
  EXPECT_EQ(vanished_code_files(previous, scanned),
            (Strings{"pkg/mod_0003.py", "pkg/mod_0100.py", "pkg/mod_0197.py", "pkg/mod_0294.py", "pkg/mod_0391.py",
                     "pkg/ünïcode_modül.py"}));
  EXPECT_TRUE(vanished_code_files(Value::object(), scanned).empty());
  EXPECT_TRUE(vanished_code_files(previous, previous).empty());
}

}  // namespace
}  // namespace kesto::ingestion
