// What one folder's run may take from another, and what two files of one folder may do to each
// other: the real kesto-ingest in a temporary home with the small local embedding model. Code
// folders keep their own manifests, a folder that converts to nothing removes nothing (not even
// later, through another folder's run), and two files with one id are never stored as one
// document.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::read_file;
using testing::story_md;
using testing::write_file;

std::string bug(const std::string& id, const std::string& title, const std::string& symptom) {
  return "{\n  \"id\": \"" + id + "\",\n  \"title\": \"" + title + "\",\n  \"symptom\": \"" + symptom +
         "\",\n  \"root_cause\": \"The encoder was opened in ASCII mode.\",\n  \"severity\": \"high\",\n"
         "  \"status\": \"Resolved\",\n  \"related_pr\": 4417,\n  \"resolved\": \"2024-03-18\"\n}";
}

class IngestFolders : public testing::IngestHomeTest {
 protected:
  // Runs the kesto-ingest of the build tree, with kesto-convert beside it.
  process::RunResult ingest_converting(std::vector<std::string> args) {
    return run_program(stdfs::path(KESTO_BIN_DIR) / "kesto-ingest", std::move(args));
  }

  // Every file of a folder, by relative path, with its bytes.
  static std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    if (!stdfs::is_directory(dir)) return out;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) out[entry.path().lexically_relative(dir).string()] = read_file(entry.path());
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Code folders.

TEST_F(IngestFolders, TwoCodeFoldersKeepEachOthersFiles) {
  write_file(cwd / "billing" / "src" / "app.py",
             "def total(lines):\n    return sum(l.amount for l in lines)  # Summe\n");
  write_file(cwd / "billing" / "lib" / "currency.ts", "export const euro = (cents: number) => `${cents / 100} €`;\n");
  write_file(cwd / "storefront" / "web" / "Cart.tsx", "export const Cart = () => <ul aria-label=\"Warenkorb\" />;\n");
  // The same relative path in both trees: the folder that had it first keeps the document.
  write_file(cwd / "storefront" / "src" / "app.py", "def main():\n    print('Schaufenster')\n");

  ASSERT_EQ(ingest({"code", "--path", "billing"}).exit_code, 0);
  auto second = ingest({"code", "--path", "storefront"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(contains(second.err, "skipping app.py: document id 'src/app.py' is already ingested from " +
                                       preingest::source_index::resolve_source(cwd / "billing").string()))
      << second.err;
  const std::set<std::string> all{"src/app.py", "lib/currency.ts", "web/Cart.tsx"};
  EXPECT_EQ(ids("001_dev_code"), all);
  EXPECT_TRUE(contains(stored("001_dev_code")["src/app.py"], "Summe"));

  auto again = ingest({"code", "--path", "billing"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "Code axis up to date — 2 file(s), 0 changed.")) << again.err;
  auto full = ingest({"code", "--path", "storefront", "--full"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_FALSE(contains(full.err, "pruned")) << full.err;
  EXPECT_EQ(ids("001_dev_code"), all);
  EXPECT_TRUE(contains(stored("001_dev_code")["src/app.py"], "Summe"));

  stdfs::remove(cwd / "billing" / "lib" / "currency.ts");
  auto removal = ingest({"code", "--path", "billing"});
  EXPECT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_TRUE(contains(removal.err, "Incremental code ingest: 0 changed, 1 removed (of 1 file(s)).")) << removal.err;
  EXPECT_EQ(ids("001_dev_code"), (std::set<std::string>{"src/app.py", "web/Cart.tsx"}));

  // Each folder's manifest names its folder.
  const Value manifest = json::parse(read_file(code_manifest(cwd / "storefront")));
  EXPECT_EQ(manifest["source"], Value(preingest::source_index::resolve_source(cwd / "storefront").string()));
  EXPECT_TRUE(manifest["files"].contains("web/Cart.tsx"));
  EXPECT_FALSE(manifest["files"].contains("src/app.py")) << "the skipped file is tried again on the next run";
}

TEST_F(IngestFolders, AnOldSingleCodeManifestKeepsWorking) {
  write_file(cwd / "billing" / "src" / "app.py", "def total(lines):\n    return sum(lines)\n");
  write_file(cwd / "billing" / "lib" / "currency.ts", "export const euro = (c: number) => c / 100;\n");
  ASSERT_EQ(ingest({"code", "--path", "billing"}).exit_code, 0);
  // The one manifest per collection that earlier versions kept, without the folder it describes.
  const stdfs::path legacy = store / ingestion::manifest_name("001_dev_code");
  ingestion::save_manifest(legacy, json::parse(read_file(code_manifest(cwd / "billing")))["files"]);
  stdfs::remove(code_manifest(cwd / "billing"));

  auto unchanged = ingest({"code", "--path", "billing"});
  EXPECT_EQ(unchanged.exit_code, 0) << unchanged.err;
  EXPECT_TRUE(contains(unchanged.err, "Code axis up to date — 2 file(s), 0 changed.")) << unchanged.err;
  write_file(cwd / "storefront" / "web" / "Cart.tsx", "export const Cart = () => null;\n");
  auto other = ingest({"code", "--path", "storefront"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_TRUE(contains(other.err, "Incremental code ingest: 1 changed, 0 removed (of 1 file(s)).")) << other.err;
  EXPECT_EQ(ids("001_dev_code"), (std::set<std::string>{"src/app.py", "lib/currency.ts", "web/Cart.tsx"}));

  write_file(cwd / "billing" / "src" / "tax.py", "RATE = 0.19\n");
  auto changed = ingest({"code", "--path", "billing"});
  EXPECT_TRUE(contains(changed.err, "Incremental code ingest: 1 changed, 0 removed (of 3 file(s)).")) << changed.err;
  EXPECT_FALSE(stdfs::exists(legacy)) << "its entries moved to the folder's own manifest";
  stdfs::remove(cwd / "billing" / "src" / "app.py");
  auto removal = ingest({"code", "--path", "billing"});
  EXPECT_TRUE(contains(removal.err, "Incremental code ingest: 0 changed, 1 removed (of 2 file(s)).")) << removal.err;
  EXPECT_EQ(ids("001_dev_code"), (std::set<std::string>{"lib/currency.ts", "src/tax.py", "web/Cart.tsx"}));
}

TEST_F(IngestFolders, ACodeFileWhoseNameCannotBeADocumentIdIsSkipped) {
  write_file(cwd / "tree" / "export" / "csv_writer.py", "def write(rows):\n    return ';'.join(rows)\n");
  write_file(cwd / "tree" / "export" / "bad\nname.py", "NAME = 'Zeilenumbruch im Dateinamen'\n");
  for (const auto& extra : std::vector<std::string>{"", "--full"}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> args{"code", "--path", "tree"};
    if (!extra.empty()) args.push_back(extra);
    auto r = ingest(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "skipping 'export/bad\\nname.py': its path cannot be a document id")) << r.err;
    EXPECT_EQ(ids("001_dev_code"), (std::set<std::string>{"export/csv_writer.py"}));
  }
  auto again = ingest({"code", "--path", "tree"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "Code axis up to date — 1 file(s), 0 changed.")) << again.err;
}

// ---------------------------------------------------------------------------------------------
// Two files with one id in one folder.

TEST_F(IngestFolders, TwoFilesWithOneIdInOneFolderAreNotMerged) {
  struct Case {
    std::string axis, collection;
    stdfs::path kept, duplicate;
    std::string kept_text, duplicate_text, id;
  };
  // The duplicate's text is long, so that merged chunks would show.
  std::string long_symptom;
  for (int i = 0; i < 60; ++i)
    long_symptom += "Die Kopie beschreibt den Fehler noch einmal, Absatz " + std::to_string(i) + ". ";
  const std::vector<Case> cases{
      {"bugs", "001_dev_bug_memory", "BUG-2291.json", "archive/BUG-2291.json",
       bug("BUG-2291", "CSV export stops at umlauts", "The writer stops at the first non-ASCII byte."),
       bug("BUG-2291", "CSV export stops at umlauts (copy)", long_symptom), "BUG-2291"},
      {"specs", "001_dev_specs", "stories/US-1042.md", "stories/drafts/US-1042.md",
       story_md("US-1042", "Export keeps umlauts", "As a clerk I want the export to keep umlauts."),
       story_md("US-1042", "Export keeps umlauts (draft)", long_symptom), "US-1042"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    const stdfs::path dir = cwd / (c.axis + "-mirror");
    write_file(dir / c.kept, c.kept_text);
    write_file(dir / c.duplicate, c.duplicate_text);
    const std::string warning = "skipping " + c.duplicate.string() + ": document id '" + c.id + "' is also the id of " +
                                c.kept.string() + " in the same folder, which is kept";
    for (const auto& extra : std::vector<std::string>{"", "--full"}) {
      SCOPED_TRACE(extra);
      std::vector<std::string> args{c.axis, "--path", dir.string()};
      if (!extra.empty()) args.push_back(extra);
      auto r = ingest(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(contains(r.err, warning)) << r.err;
      const auto docs = stored(c.collection);
      ASSERT_TRUE(docs.count(c.id));
      EXPECT_FALSE(contains(docs.at(c.id), "Die Kopie")) << "the kept file's document alone: " << docs.at(c.id);
    }
    // Removing the duplicate leaves the document in place; removing the kept file lets the other take over.
    stdfs::remove(dir / c.duplicate);
    auto r = ingest({c.axis, "--path", dir.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ids(c.collection).count(c.id)) << r.err;
    write_file(dir / c.duplicate, c.duplicate_text);
    stdfs::remove(dir / c.kept);
    r = ingest({c.axis, "--path", dir.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto docs = stored(c.collection);
    ASSERT_TRUE(docs.count(c.id)) << r.err;
    EXPECT_TRUE(contains(docs.at(c.id), "Die Kopie")) << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Folders converted into the staging tree.

TEST_F(IngestFolders, AFolderThatConvertsToNothingRemovesNothingNowOrLater) {
  write_file(cwd / "checkout" / "stories" / "US-1042.md", story_md("US-1042", "Export keeps umlauts", "As a clerk"));
  write_file(cwd / "checkout" / "adrs" / "ADR-007.md", story_md("ADR-007", "UTF-8 everywhere", "BUG-2291 showed it."));
  write_file(cwd / "mobile" / "stories" / "US-2001.md", story_md("US-2001", "Offline edits survive", "As a rider"));
  for (const char* folder : {"checkout", "mobile"}) {
    auto r = ingest_converting({"specs", "--path", folder});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  const std::set<std::string> all{"US-1042", "ADR-007", "US-2001"};
  ASSERT_EQ(ids("001_dev_specs"), all);
  const stdfs::path staging = home / "staging";
  const auto store_manifests = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : snapshot(store)) {
      if (name.rfind("md_manifest_", 0) == 0 && name.ends_with(".json")) out[name] = bytes;
    }
    return out;
  };

  // The folder is emptied, or holds only what converts to nothing (binaries, a database file).
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> fill;
  };
  const std::vector<Case> cases{
      {"empty folder", [](const stdfs::path&) {}},
      {"no file of the axis's kind",
       [](const stdfs::path& dir) {
         write_file(dir / "build" / "checkout.so", std::string("\x7f"
                                                               "ELF\2\1\1\0\0\0",
                                                               10));
         write_file(dir / "dump.bin", std::string("\0\1\2\3\xff\xfe", 6));
         write_file(dir / "orders.sqlite3", std::string("SQLite format 3\0", 16));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto staged_before = snapshot(staging);
    const auto manifests_before = store_manifests();
    stdfs::remove_all(cwd / "checkout");
    stdfs::create_directories(cwd / "checkout");
    c.fill(cwd / "checkout");
    auto refused = ingest_converting({"specs", "--path", "checkout"});
    EXPECT_EQ(refused.exit_code, 2) << refused.err << refused.out;
    EXPECT_TRUE(contains(refused.err, "No specs files in checkout, but the manifest lists 2 document(s) from it"))
        << refused.err;
    EXPECT_EQ(snapshot(staging), staged_before) << "the staged copy stays as it was";
    EXPECT_EQ(store_manifests(), manifests_before);

    // Another folder's run removes nothing of the first.
    write_file(cwd / "mobile" / "stories" / "US-2002.md", story_md("US-2002", "Sync resumes", "As a rider " + c.name));
    auto other = ingest_converting({"specs", "--path", "mobile"});
    EXPECT_EQ(other.exit_code, 0) << other.err << other.out;
    EXPECT_TRUE(contains(other.err, "Incremental specs ingest: 1 changed, 0 removed")) << other.err;
    std::set<std::string> now = all;
    now.insert("US-2002");
    EXPECT_EQ(ids("001_dev_specs"), now);
  }

  // A new folder without any file says so, counting nothing of the other folders.
  for (const std::string folder : {"drafts", "./drafts/."}) {
    stdfs::create_directories(cwd / "drafts");
    auto empty = ingest_converting({"specs", "--path", folder});
    EXPECT_EQ(empty.exit_code, 0) << empty.err << empty.out;
    EXPECT_TRUE(contains(empty.err, "No specs files in " + folder)) << empty.err;
    EXPECT_FALSE(contains(empty.err, "up to date")) << empty.err;
  }

  // Confirmed, the emptied folder's documents go.
  stdfs::remove_all(cwd / "checkout");
  stdfs::create_directories(cwd / "checkout");
  auto confirmed = ingest_converting({"specs", "--path", "checkout", "--yes"});
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err << confirmed.out;
  EXPECT_EQ(ids("001_dev_specs"), (std::set<std::string>{"US-2001", "US-2002"}));
}

}  // namespace
}  // namespace kesto
