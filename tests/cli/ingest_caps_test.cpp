// The document cap and the refusal of binary files, through the real kesto-ingest in a
// temporary home with the small local embedding model: on every axis such a file is skipped
// with a warning naming it, nothing of it is stored, and it is left alone until it changes.

#include <cstdlib>
#include <set>

#include "kesto/core/process.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::write_file;

// A JPEG header under a text name.
constexpr char kJpeg[] = "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0";
const std::string kJpegBytes(kJpeg, sizeof kJpeg - 1);

class IngestCaps : public testing::IngestHomeTest {
 protected:
  void SetUp() override {
    IngestHomeTest::SetUp();
    env["KESTO_MAX_DOCUMENT_BYTES"] = "4096";
  }

  std::set<std::string> ids(const std::string& collection) {
    std::set<std::string> out;
    auto s = stores::LanceStore::open_existing(store, collection);
    for (const auto& hit : s->list()) out.insert(hit.doc_id());
    return out;
  }
};

TEST_F(IngestCaps, OverCapAndBinaryFilesAreSkippedWithAWarningUntilTheyChange) {
  const std::string filler(6000, 'x');
  struct Case {
    std::string axis, folder, collection;
    std::string good, good_text, good_id;
    std::string big, big_text;
    std::string binary;
    std::string up_to_date;
  };
  const std::vector<Case> cases{
      {"specs", "specs", "001_dev_specs", "stories/US-1042.md",
       "---\nid: US-1042\ntitle: CSV export keeps umlauts\n---\n## User Story\nGrüße aus Köln.\n", "US-1042",
       "adrs/ADR-007.md", "---\nid: ADR-007\ntitle: UTF-8 everywhere\n---\n## Context\n" + filler + "\n",
       "stories/mockup.md", "Specs up to date — 3 file(s), 0 changed."},
      {"bugs", "bugs", "001_dev_bug_memory", "BUG-2291.json",
       R"({"id": "BUG-2291", "title": "CSV export stops at umlauts", "symptom": "Der Export bricht ab."})", "BUG-2291",
       "BUG-2300.json", R"({"id": "BUG-2300", "title": "Huge log", "symptom": ")" + filler + "\"}", "BUG-2301.json",
       "Bugs up to date — 3 file(s), 0 changed."},
      {"devops", "board", "001_dev_devops", "pbi/PBI-412.md",
       "---\nid: PBI-412\ntitle: Offline-Modus\ntype: Feature\n---\nRelated: US-1042.\n", "PBI-412",
       "features/FEAT-88.md", "---\nid: FEAT-88\ntitle: Import\n---\n" + filler + "\n", "pbi/screenshot.md",
       "DevOps up to date — 3 file(s), 0 changed."},
      {"code", "tree", "001_dev_code", "export/csv_writer.py", "def write(rows):\n    return ';'.join(rows)\n",
       "export/csv_writer.py", "export/generated_table.py", "TABLE = '" + filler + "'\n", "export/logo.py",
       "Code axis up to date — 3 file(s), 0 changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    const stdfs::path dir = cwd / c.folder;
    write_file(dir / c.good, c.good_text);
    write_file(dir / c.big, c.big_text);
    write_file(dir / c.binary, kJpegBytes);
    const std::string big_name = stdfs::path(c.big).filename().string();
    const std::string binary_name = stdfs::path(c.binary).filename().string();

    auto first = ingest({c.axis, "--path", c.folder});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(contains(first.err, "skipping " + big_name + ": ")) << first.err;
    EXPECT_TRUE(contains(first.err, std::to_string(c.big_text.size()) + " bytes, over the document cap of 4096 bytes"))
        << first.err;
    EXPECT_TRUE(contains(first.err, "skipping " + binary_name + ": ")) << first.err;
    EXPECT_TRUE(contains(first.err, "is not text: it holds NUL bytes")) << first.err;
    EXPECT_EQ(ids(c.collection), std::set<std::string>{c.good_id});

    auto again = ingest({c.axis, "--path", c.folder});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(contains(again.err, c.up_to_date)) << again.err;

    auto full = ingest({c.axis, "--path", c.folder, "--full", "--yes"});
    EXPECT_EQ(full.exit_code, 0) << full.err;
    EXPECT_TRUE(contains(full.err, "over the document cap of 4096 bytes")) << full.err;
    EXPECT_TRUE(contains(full.err, "is not text: it holds NUL bytes")) << full.err;
    EXPECT_EQ(ids(c.collection), std::set<std::string>{c.good_id});
    EXPECT_TRUE(contains(ingest({c.axis, "--path", c.folder}).err, c.up_to_date));

    // Cut below the cap, the file is read again and stored.
    const std::string cut = c.axis == "bugs" ? R"({"id": "BUG-2300", "title": "Huge log", "symptom": "Trimmed."})"
                                             : c.big_text.substr(0, c.big_text.find(filler)) + "Trimmed.\n";
    write_file(dir / c.big, cut);
    auto fixed = ingest({c.axis, "--path", c.folder});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
    EXPECT_EQ(ids(c.collection).size(), 2u) << fixed.err;
  }
}

}  // namespace
}  // namespace kesto
