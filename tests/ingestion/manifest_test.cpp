#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/value.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/folder_record.hpp"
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

// Where the id follows from the file's content, an unchanged file keeps its recorded id and its
// id is not read again; a changed, new or unreadable one is asked for its id as before.
TEST(StagingPlan, IdsThatFollowTheContentAreReadOnlyForChangedFiles) {
  TempDir dir;
  const stdfs::path src = dir / "staging";
  const stdfs::path manifest = dir / "md.json";
  write_file(src / "stories/US-1042.md", "---\nid: US-1042\ntitle: Nächtlicher Export\n---\nThe nightly export.\n");
  write_file(src / "stories/US-1043.md", "---\nid: US-1043\ntitle: Retry budget\n---\nThree retries.\n");
  write_file(src / "notes.md", "# Notes\n");
  Strings asked;
  StagingPlanOptions options;
  options.doc_id_fn = [&](const stdfs::path& path, const stdfs::path& root) {
    asked.push_back(relative_posix(path, root));
    // The first line that is not "---": the id line of front matter.
    const std::string text = read_file(path);
    return "ID:" + text.substr(0, text.find('\n', 4));
  };
  options.ids_follow_content = true;
  IncrementalPlan first = plan_staging_ingest(src, manifest, options);
  EXPECT_EQ(asked, (Strings{"notes.md", "stories/US-1042.md", "stories/US-1043.md"}));
  save_staging_ingest_manifest(manifest, first.next_manifest);

  asked.clear();
  IncrementalPlan same = plan_staging_ingest(src, manifest, options);
  EXPECT_TRUE(same.is_noop());
  EXPECT_TRUE(asked.empty()) << asked.front();
  EXPECT_EQ(same.next_manifest, first.next_manifest);

  write_file(src / "stories/US-1043.md", "---\nid: US-1044\ntitle: Retry budget\n---\nFour retries.\n");
  write_file(src / "stories/US-1045.md", "---\nid: US-1045\n---\nNew.\n");
  IncrementalPlan changed = plan_staging_ingest(src, manifest, options);
  EXPECT_EQ(asked, (Strings{"stories/US-1043.md", "stories/US-1045.md"}));
  EXPECT_EQ(changed.changed_doc_ids, (Strings{"ID:---\nid: US-1044", "ID:---\nid: US-1045"}));
  EXPECT_EQ(changed.next_manifest["notes.md"]["doc_id"], "ID:# Notes");

  // Without the option every file is asked, unchanged ones included.
  asked.clear();
  options.ids_follow_content = false;
  plan_staging_ingest(src, manifest, options);
  EXPECT_EQ(asked.size(), 4u);
}

// A manifest the caller read already is planned against as the file would be, without reading
// the file again.
TEST(StagingPlan, AManifestReadAlreadyIsNotReadAgain) {
  TempDir dir;
  const stdfs::path src = dir / "staging";
  const stdfs::path manifest = dir / "md.json";
  for (const char* rel : {"stories/US-1042.md", "stories/US-1043.md"}) write_file(src / rel, std::string("# ") + rel);
  save_staging_ingest_manifest(manifest, plan_staging_ingest(src, manifest, by_path()).next_manifest);
  const Value read = load_staging_ingest_manifest(manifest);
  stdfs::remove(manifest);
  write_file(src / "stories/US-1043.md", "# US-1043 rewritten");
  StagingPlanOptions options = by_path();
  options.previous = &read;
  const IncrementalPlan plan = plan_staging_ingest(src, manifest, options);
  EXPECT_EQ(plan.changed_doc_ids, (Strings{"ID:stories/US-1043.md"}));
  EXPECT_EQ(plan_staging_ingest(src, manifest, by_path()).changed_doc_ids.size(), 2u) << "the file is gone";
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

// Plans over manifests large enough to be looked up through an index: the same changed and
// deleted entries, in the same orders, as a small manifest gives, and a no-op plan whose next
// manifest saves to the very bytes of the previous file.
namespace kesto::ingestion {
namespace {
namespace large_plan_tests {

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

}  // namespace large_plan_tests
}  // namespace
}  // namespace kesto::ingestion

// The manifests that each source folder of a staging collection keeps in the store directory.
namespace kesto::ingestion {
namespace {
namespace scopes_tests {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

Value entries_of(const std::string& rel, const std::string& doc_id) {
  Value entry = Value::object();
  entry["doc_id"] = doc_id;
  entry["sig"] = "h:0b9c2625dc21ef05f6ad4ddf47c5f203837aa32c";
  Value files = Value::object();
  files[rel] = entry;
  return files;
}

TEST(StagingScopes, EachFolderOfACollectionIsFoundWithItsRecordedFolder) {
  testing::TempDir store;
  const std::string specs = "001_dev_specs";
  EXPECT_EQ(staging_scope_manifest_name(specs, "checkout-3f9a10c2"),
            "md_manifest_001_dev_specs.checkout-3f9a10c2.json");

  save_staging_scope_manifest(store / staging_scope_manifest_name(specs, "mobile-0c41aa97"),
                              entries_of("stories/US-2001.md", "US-2001"), "/srv/specs/Mobile Ü");
  save_staging_scope_manifest(store / staging_scope_manifest_name(specs, "checkout-3f9a10c2"),
                              entries_of("stories/US-1042.md", "US-1042"), "/srv/specs/checkout");
  // Neither the single manifest of earlier versions nor another collection's folders count.
  save_staging_ingest_manifest(store / staging_manifest_name(specs), entries_of("adrs/ADR-007.md", "ADR-007"));
  save_staging_scope_manifest(store / staging_scope_manifest_name("001_dev_devops", "board-77aa01bc"),
                              entries_of("FEAT-88.md", "FEAT-88"), "/srv/board");
  save_staging_scope_manifest(store / staging_scope_manifest_name("002_dev_specs", "checkout-3f9a10c2"),
                              entries_of("stories/US-1042.md", "US-1042"), "/srv/specs/checkout");
  write_file(store / "md_manifest_001_dev_specs.broken-00000000.json", "{\"files\": {");

  const auto scopes = folder_records(store.path(), specs, Axis::specs);
  ASSERT_EQ(scopes.size(), 3u);
  EXPECT_EQ(scopes[0].file().filename(), "md_manifest_001_dev_specs.broken-00000000.json");
  EXPECT_TRUE(scopes[0].folder().empty()) << "an unreadable manifest records no folder";
  EXPECT_TRUE(scopes[0].empty());
  EXPECT_EQ(scopes[1].folder(), "/srv/specs/checkout");
  EXPECT_EQ(scopes[1].id_of("stories/US-1042.md"), "US-1042");
  EXPECT_EQ(scopes[2].folder(), "/srv/specs/Mobile Ü");

  // The folder is written beside the entries, in the same ASCII-only sorted form, and a
  // reader of the entries alone sees nothing new.
  const std::string text = read_file(store / staging_scope_manifest_name(specs, "mobile-0c41aa97"));
  EXPECT_NE(text.find("\"source\": \"/srv/specs/Mobile \\u00dc\",\n  \"version\": 2\n}"), std::string::npos) << text;
  EXPECT_EQ(load_staging_ingest_manifest(store / staging_scope_manifest_name(specs, "mobile-0c41aa97")),
            entries_of("stories/US-2001.md", "US-2001"));

  EXPECT_TRUE(folder_records(store / "missing", specs, Axis::specs).empty());
}

}  // namespace scopes_tests
}  // namespace
}  // namespace kesto::ingestion

// A manifest saved by the writer of long runs is byte for byte the manifest save_manifest
// writes for the same entries, whatever the order they were recorded in, and reads back as
// they were.
namespace kesto::ingestion {
namespace {
namespace writer_tests {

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
  EXPECT_EQ(FolderRecord::read(Axis::code, path).pipeline(), origin.pipeline.empty() ? "default" : origin.pipeline);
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

}  // namespace writer_tests
// A tree large enough to be hashed on several threads: each file keeps its own signature.
TEST(LargeStagingPlan, EveryFileOfAManyFileTreeKeepsItsOwnSignature) {
  TempDir dir;
  const stdfs::path staging = dir / "staging";
  for (int i = 0; i < 1500; ++i) {
    const std::string id = "US-" + std::to_string(1000 + i);
    write_file(staging / ("area-" + std::to_string(i % 7)) / (id + ".md"),
               "---\nid: " + id + "\n---\nKäyttäjä " + std::string(static_cast<std::size_t>(i % 13), '!') + "\n");
  }
  StagingPlanOptions options;
  options.doc_id_fn = [](const stdfs::path& path, const stdfs::path&) { return path.stem().string(); };
  const IncrementalPlan plan = plan_staging_ingest(staging, dir / "md.json", options);
  ASSERT_EQ(plan.total_files, 1500);
  for (auto it = plan.next_manifest.begin(); it != plan.next_manifest.end(); ++it) {
    EXPECT_EQ(it.value()["sig"], file_signature(staging / it.key(), true)) << it.key();
    EXPECT_EQ(it.value()["doc_id"], stdfs::path(it.key()).stem().string());
  }
}

}  // namespace
}  // namespace kesto::ingestion
