#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;

using Strings = std::vector<std::string>;

Strings rels(const std::vector<stdfs::path>& paths, const stdfs::path& root) {
  Strings out;
  for (const auto& p : paths) out.push_back(relative_posix(p, root));
  return out;
}

void shift_mtime(const stdfs::path& path) {
  stdfs::last_write_time(path, stdfs::last_write_time(path) + std::chrono::seconds(5));
}

StagingPlanOptions by_path(std::string glob = "**/*.md") {
  StagingPlanOptions options;
  options.doc_id_fn = [](const stdfs::path& path, const stdfs::path& root) {
    return "ID:" + relative_posix(path, root);
  };
  options.glob = std::move(glob);
  return options;
}

TEST(FileSignature, StatAndHashForms) {
  TempDir dir;
  write_file(dir / "f.txt", "abc");
  EXPECT_EQ(file_signature(dir / "f.txt", true), "h:a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(file_signature(dir / "missing", true), "h:?");
  EXPECT_EQ(file_signature(dir.path(), true), "h:?");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(file_signature(dir / "f.txt"),
            "3:" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec));
  EXPECT_THROW(file_signature(dir / "missing"), FileNotFoundError);
  EXPECT_EQ(manifest_name("001_dev_code"), "code_manifest_001_dev_code.json");
  EXPECT_EQ(staging_manifest_name("001_dev_specs"), "md_manifest_001_dev_specs.json");
}

TEST(CodePlan, FirstRunThenNoopThenChanges) {
  TempDir dir;
  stdfs::path src = dir / "src";
  stdfs::path manifest = dir / "store" / manifest_name("001_dev_code");
  for (const char* name : {"a.py", "b/c.py", "d.js"}) write_file(src / name, "x = 1\n");

  IncrementalPlan first = plan_code_ingest(src, manifest);
  EXPECT_EQ(rels(first.changed_paths, src), (Strings{"a.py", "b/c.py", "d.js"}));
  EXPECT_EQ(first.changed_doc_ids, (Strings{"a.py", "b/c.py", "d.js"}));
  EXPECT_TRUE(first.deleted_doc_ids.empty());
  EXPECT_EQ(first.total_files, 3);
  EXPECT_FALSE(first.is_noop());
  save_manifest(manifest, first.next_manifest);

  IncrementalPlan again = plan_code_ingest(src, manifest);
  EXPECT_TRUE(again.is_noop());
  EXPECT_EQ(again.next_manifest, load_manifest(manifest));

  shift_mtime(src / "d.js");                                         // same content, new time
  write_file(src / "b/c.py", std::string(MAX_FILE_BYTES + 1, 'x'));  // now too large
  stdfs::remove(src / "a.py");
  write_file(src / "e.py", "new\n");
  IncrementalPlan next = plan_code_ingest(src, manifest);
  EXPECT_EQ(next.changed_doc_ids, (Strings{"d.js", "e.py"}));
  EXPECT_EQ(next.deleted_doc_ids, (Strings{"a.py", "b/c.py"}));
  EXPECT_EQ(next.stale_doc_ids(), (Strings{"d.js", "e.py", "a.py", "b/c.py"}));
  EXPECT_EQ(next.total_files, 2);
}

TEST(CodePlan, DeletedFollowManifestFileOrder) {
  TempDir dir;
  stdfs::create_directories(dir / "src");
  write_file(dir / "m.json", R"({"version": 1, "files": {"z.py": "1:1", "a.py": "1:1", "m.py": 5}})");
  IncrementalPlan plan = plan_code_ingest(dir / "src", dir / "m.json");
  EXPECT_EQ(plan.deleted_doc_ids, (Strings{"z.py", "a.py", "m.py"}));
  EXPECT_THROW(plan_code_ingest(dir / "nope", dir / "m.json"), FileNotFoundError);
}

TEST(ManifestFiles, SavedBytesAreExact) {
  TempDir dir;
  Value files = Value::object();
  files["z.py"] = "12:34";
  files["caf\xC3\xA9.py"] = "1:2";
  files["a/b.py"] = "h:?";
  save_manifest(dir / "deep/er/code.json", files);
  EXPECT_EQ(read_file(dir / "deep/er/code.json"),
            "{\n  \"files\": {\n    \"a/b.py\": \"h:?\",\n    \"caf\\u00e9.py\": \"1:2\",\n"
            "    \"z.py\": \"12:34\"\n  },\n  \"version\": 1\n}");
  save_manifest(dir / "empty.json", Value::object());
  EXPECT_EQ(read_file(dir / "empty.json"), "{\n  \"files\": {},\n  \"version\": 1\n}");

  Value entries = Value::object();
  Value entry = Value::object();
  entry["sig"] = "h:abc";
  entry["doc_id"] = "US-\xF0\x9F\x98\x80";
  entries["stories/us.md"] = entry;
  save_staging_ingest_manifest(dir / "md.json", entries);
  EXPECT_EQ(read_file(dir / "md.json"),
            "{\n  \"files\": {\n    \"stories/us.md\": {\n      \"doc_id\": \"US-\\ud83d\\ude00\",\n"
            "      \"sig\": \"h:abc\"\n    }\n  },\n  \"version\": 2\n}");
  EXPECT_TRUE(value_equal(load_staging_ingest_manifest(dir / "md.json"), entries));
}

TEST(ManifestFiles, UnusableFilesReadAsEmpty) {
  TempDir dir;
  struct Case {
    std::string content;
    bool warns;
  };
  std::vector<Case> cases{
      {R"({"version": 2, "files": {"a.py": "1:1"}})", false},
      {R"({"version": 1, "files": ["a.py"]})", false},
      {R"({"files": {"a.py": "1:1"}})", false},
      {R"(["version", 1])", false},
      {R"({"version": 1, "files": {"a.py": "1:)", true},
      {"{\"version\": 1, \"files\": {\"caf\xE9\": \"1:1\"}}", true},
  };
  for (const auto& c : cases) {
    write_file(dir / "m.json", c.content);
    LogCapture capture;
    EXPECT_TRUE(load_manifest(dir / "m.json").empty()) << c.content;
    auto records = capture.from("kesto.ingestion.manifest");
    ASSERT_EQ(records.size(), c.warns ? 1u : 0u) << c.content;
    if (c.warns) {
      EXPECT_EQ(records[0].message,
                "code manifest unreadable at " + (dir / "m.json").string() + " — treating as empty (full re-ingest)");
    }
  }
  LogCapture capture;
  EXPECT_TRUE(load_manifest(dir / "missing.json").empty());
  write_file(dir / "v1.json", R"({"version": 1, "files": {"a.md": {"sig": "h:1", "doc_id": "A"}}})");
  EXPECT_TRUE(load_staging_ingest_manifest(dir / "v1.json").empty());
  EXPECT_TRUE(capture.records().empty());
  write_file(dir / "cut.json", R"({"version": 2, "fi)");
  EXPECT_TRUE(load_staging_ingest_manifest(dir / "cut.json").empty());
  EXPECT_TRUE(capture.contains("staging manifest unreadable at " + (dir / "cut.json").string() + " — full re-ingest"));
}

TEST(StagingPlan, HashSignaturesAndIdsFromTheCallback) {
  TempDir dir;
  stdfs::path src = dir / "staging";
  stdfs::path manifest = dir / "md.json";
  for (const char* name : {"b.md", "a/x.md", "a-b.md", "skip.txt"}) write_file(src / name, name);
  IncrementalPlan first = plan_staging_ingest(src, manifest, by_path());
  EXPECT_EQ(rels(first.changed_paths, src), (Strings{"a-b.md", "a/x.md", "b.md"}));
  EXPECT_EQ(first.changed_doc_ids, (Strings{"ID:a-b.md", "ID:a/x.md", "ID:b.md"}));
  EXPECT_EQ(first.total_files, 3);
  save_staging_ingest_manifest(manifest, first.next_manifest);

  shift_mtime(src / "b.md");
  EXPECT_TRUE(plan_staging_ingest(src, manifest, by_path("*.md")).is_noop());

  // A new id for an unchanged file is recorded without re-ingesting the file.
  StagingPlanOptions renamed = by_path();
  renamed.doc_id_fn = [](const stdfs::path& path, const stdfs::path&) { return "NEW:" + path.filename().string(); };
  IncrementalPlan relabel = plan_staging_ingest(src, manifest, renamed);
  EXPECT_TRUE(relabel.is_noop());
  EXPECT_EQ(relabel.next_manifest["b.md"]["doc_id"], "NEW:b.md");

  // Moving a file under the same semantic id deletes and re-adds that id.
  StagingPlanOptions semantic = by_path();
  semantic.doc_id_fn = [](const stdfs::path& path, const stdfs::path&) { return read_file(path); };
  IncrementalPlan base = plan_staging_ingest(src, manifest, semantic);
  save_staging_ingest_manifest(manifest, base.next_manifest);
  stdfs::rename(src / "b.md", src / "c.md");
  IncrementalPlan moved = plan_staging_ingest(src, manifest, semantic);
  EXPECT_EQ(moved.changed_doc_ids, (Strings{"b.md"}));
  EXPECT_EQ(moved.deleted_doc_ids, (Strings{"b.md"}));
  EXPECT_EQ(moved.stale_doc_ids(), (Strings{"b.md", "b.md"}));
}

TEST(StagingPlan, TwoFilesWithOneIdKeepTheFirstOnly) {
  TempDir dir;
  const stdfs::path src = dir / "staging";
  const stdfs::path manifest = dir / "md.json";
  for (const char* rel : {"stories/US-1042.md", "archive/2023/US-1042.md", "stories/US-1043.md"}) {
    write_file(src / rel, std::string("# ") + rel);
  }
  StagingPlanOptions by_name = by_path();
  by_name.doc_id_fn = [](const stdfs::path& path, const stdfs::path&) { return path.stem().string(); };
  LogCapture capture;
  IncrementalPlan plan = plan_staging_ingest(src, manifest, by_name);
  EXPECT_EQ(rels(plan.changed_paths, src), (Strings{"archive/2023/US-1042.md", "stories/US-1043.md"}));
  EXPECT_EQ(rels(plan.duplicate_paths, src), (Strings{"stories/US-1042.md"}));
  EXPECT_FALSE(plan.next_manifest.contains("stories/US-1042.md")) << "tried again on the next run";
  EXPECT_EQ(plan.total_files, 2);
  auto records = capture.from("kesto.ingestion.manifest");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message,
            "skipping stories/US-1042.md: document id 'US-1042' is also the id of archive/2023/US-1042.md in the "
            "same folder, which is kept — give the file an id of its own to keep both; it is tried again on the next "
            "run.");

  // A manifest of an earlier version that recorded both files: the one now left out does not
  // take the kept file's document with it.
  Value both = plan.next_manifest;
  Value entry = Value::object();
  entry["doc_id"] = "US-1042";
  entry["sig"] = "h:0";
  both["stories/US-1042.md"] = entry;
  save_staging_ingest_manifest(manifest, both);
  IncrementalPlan again = plan_staging_ingest(src, manifest, by_name);
  EXPECT_TRUE(again.deleted_doc_ids.empty());
  EXPECT_TRUE(again.is_noop());
}

TEST(CodePlan, AFileWhosePathCannotBeAnIdIsLeftOut) {
  TempDir dir;
  write_file(dir / "src" / "app.py", "x = 1\n");
  write_file(dir / "src" / "line\nbreak.py", "y = 2\n");
  LogCapture capture;
  IncrementalPlan plan = plan_code_ingest(dir / "src", dir / "code.json");
  EXPECT_EQ(plan.changed_doc_ids, (Strings{"app.py"}));
  EXPECT_EQ(plan.total_files, 1);
  auto records = capture.from("kesto.ingestion.manifest");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "skipping 'line\\nbreak.py': its path cannot be a document id (a control character, or a name that is "
            "not UTF-8) — rename the file to ingest it");
  // An entry of such a file in an older manifest is not handed to the store for deletion.
  Value files = plan.next_manifest;
  files["line\nbreak.py"] = "5:1";
  save_manifest(dir / "code.json", files);
  EXPECT_TRUE(plan_code_ingest(dir / "src", dir / "code.json").is_noop());
}

TEST(StagingPlan, FailingIdCallbackFallsBackToThePath) {
  TempDir dir;
  write_file(dir / "src/sub/bad.md", "x");
  StagingPlanOptions options = by_path();
  options.doc_id_fn = [](const stdfs::path&, const stdfs::path&) -> std::string { throw ValueError("no id here"); };
  LogCapture capture;
  IncrementalPlan plan = plan_staging_ingest(dir / "src", dir / "m.json", options);
  EXPECT_EQ(plan.changed_doc_ids, (Strings{"sub/bad.md"}));
  EXPECT_EQ(plan.next_manifest["sub/bad.md"]["doc_id"], "sub/bad.md");
  auto records = capture.from("kesto.ingestion.manifest");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "could not extract doc_id for bad.md: no id here — using relpath");
}

TEST(StagingPlan, MissingFolderDeletesEveryEntry) {
  TempDir dir;
  Value entries = Value::object();
  for (const char* rel : {"e.md", "a.md", "d.md", "c.md"}) {
    Value entry = Value::object();
    entry["sig"] = "h:1";
    entry["doc_id"] = std::string("ID-") + rel;
    entries[rel] = entry;
  }
  entries["b.md"] = Value::object();  // an entry without an id is pruned under its path
  save_staging_ingest_manifest(dir / "m.json", entries);
  IncrementalPlan plan = plan_staging_ingest(dir / "gone", dir / "m.json", by_path());
  EXPECT_EQ(plan.deleted_doc_ids, (Strings{"ID-a.md", "b.md", "ID-c.md", "ID-d.md", "ID-e.md"}));
  EXPECT_TRUE(plan.changed_doc_ids.empty());
  EXPECT_EQ(plan.total_files, 0);
}

TEST(StagingPlan, CorruptEntriesCountAsChanged) {
  TempDir dir;
  write_file(dir / "src/a.md", "a");
  write_file(dir / "src/b.md", "b");
  write_file(dir / "m.json", R"({"version": 2, "files": {"a.md": "h:1", "b.md": {"doc_id": "B"}}})");
  IncrementalPlan plan = plan_staging_ingest(dir / "src", dir / "m.json", by_path());
  EXPECT_EQ(plan.changed_doc_ids, (Strings{"ID:a.md", "ID:b.md"}));
}

TEST(StagingPlan, FilterPatternAndLinks) {
  TempDir dir;
  stdfs::path src = dir / "src";
  write_file(src / "keep.json", "{}");
  write_file(src / "deep/also.json", "{}");
  write_file(src / "drop.json", "{}");
  write_file(src / "x.md", "");
  write_file(dir / "secret.json", "{}");
  stdfs::create_symlink(dir / "secret.json", src / "leak.json");
  stdfs::create_directories(src / "dir.json");
  StagingPlanOptions options = by_path("**/*.json");
  options.path_filter = [](const stdfs::path& p) { return p.filename() != "drop.json"; };
  IncrementalPlan plan = plan_staging_ingest(src, dir / "m.json", options);
  EXPECT_EQ(rels(plan.changed_paths, src), (Strings{"deep/also.json", "keep.json"}));
  options.path_filter = [](const stdfs::path&) -> bool { throw RuntimeError("filter broke"); };
  EXPECT_THROW(plan_staging_ingest(src, dir / "m.json", options), RuntimeError);
}

TEST(StagingPlan, WorkItemIdsMatchTheLoader) {
  TempDir dir;
  stdfs::path src = dir / "devops";
  // Trailing blanks on the fences: the id is still the front-matter id.
  write_file(src / "items/42.md", "--- \nid: 42\ntitle: T\n---\t\nbody\n");
  StagingPlanOptions options;
  options.doc_id_fn = devops_doc_id;
  IncrementalPlan plan = plan_staging_ingest(src, dir / "m.json", options);
  ASSERT_EQ(plan.changed_doc_ids, (Strings{"42"}));
  EXPECT_EQ(plan.changed_doc_ids[0], parse_devops(src / "items/42.md", src).id());
  save_staging_ingest_manifest(dir / "m.json", plan.next_manifest);
  stdfs::remove(src / "items/42.md");
  EXPECT_EQ(plan_staging_ingest(src, dir / "m.json", options).deleted_doc_ids, (Strings{"42"}));
}

}  // namespace
}  // namespace kesto::ingestion
