// A changed file ingested again by kesto-ingest: a reader of the store (as the server is)
// finds its document at every moment of the run, in its old or its new version, while the
// run prints what it printed before.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "kesto/core/process.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

// A body long enough for several chunks, naming its version in every paragraph.
std::string spec_body(const std::string& version) {
  std::string body = "---\nid: US-1042\ntitle: Nächtlicher Export\nlifecycle: implemented\npriority: 2\n---\n";
  body += "## User Story\nAs an operator I want the nightly CSV export so that finance can reconcile.\n\n";
  for (int i = 0; i < 12; ++i) {
    body += "## Rule " + std::to_string(i) + "\nVersion " + version +
            ": the export writes one line per invoice, with the amount in cents and the ISO date 2024-01-31; "
            "see ADR-007 and BUG-2291 for the rounding rule.\n\n";
  }
  return body;
}

std::string code_body(const std::string& version) {
  std::string body;
  for (int i = 0; i < 20; ++i) {
    body += "def export_" + std::to_string(i) + "(rows):\n    \"\"\"Version " + version +
            ": writes the nightly CSV line for each invoice.\"\"\"\n    return [r for r in rows if r]\n\n";
  }
  return body;
}

class IngestReplace : public testing::IngestHomeTest {};

struct AxisCase {
  std::string axis;
  std::string collection;
  std::string file;    // below the source folder
  std::string doc_id;  // of that file
  std::string (*body)(const std::string& version);
  std::string other_file;
  std::string title;  // as the summary line names the axis
};

TEST_F(IngestReplace, AReaderNeverFindsAChangedDocumentMissing) {
  const std::vector<AxisCase> cases = {
      {"specs", "001_dev_specs", "stories/US-1042.md", "US-1042", spec_body, "adr/ADR-007.md", "specs"},
      {"code", "001_dev_code", "export/nightly.py", "export/nightly.py", code_body, "export/util.py", "code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    const stdfs::path source = cwd / (c.axis + "-source");
    write_file(source / c.file, c.body("A"));
    write_file(source / c.other_file, c.axis == "specs" ? "---\nid: ADR-007\n---\n## Decision\nRound half even.\n"
                                                        : "def helper():\n    return 1\n");
    auto first = ingest({c.axis, "--path", source.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    auto reader = stores::LanceStore::open_existing(store, c.collection);
    const MetadataFilter only{{"doc_id", c.doc_id}};
    ASSERT_FALSE(reader->list(ListOptions{only, std::nullopt}).empty());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> missing{0};
    std::thread looker([&] {
      while (!done.load()) {
        if (reader->list(ListOptions{only, std::nullopt}).empty()) ++missing;
        ++reads;
      }
    });
    for (const std::string version : {"B", "C", "D"}) {
      write_file(source / c.file, c.body(version));
      auto run = ingest({c.axis, "--path", source.string()});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_NE(run.err.find("Incremental " + c.title + " ingest: 1 changed, 0 removed (of 2 file(s))."),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("Manifest updated (1 stale doc(s) pruned)."), std::string::npos) << run.err;
    }
    done = true;
    looker.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0) << "of " << reads.load() << " reads";

    auto hits = reader->list(ListOptions{only, std::nullopt});
    ASSERT_FALSE(hits.empty());
    for (const auto& hit : hits) {
      EXPECT_EQ(hit.text().find("Version C"), std::string::npos) << "no chunk of an older version is left";
    }

    // A removed file and a changed one in one run: the removed goes, the count names both.
    stdfs::remove(source / c.other_file);
    write_file(source / c.file, c.body("E"));
    auto mixed = ingest({c.axis, "--path", source.string(), "--yes"});
    EXPECT_EQ(mixed.exit_code, 0) << mixed.err;
    EXPECT_NE(
        mixed.err.find("Manifest updated (" + std::string(c.axis == "code" ? "3" : "2") + " stale doc(s) pruned)."),
        std::string::npos)
        << mixed.err;
    EXPECT_FALSE(reader->list(ListOptions{only, std::nullopt}).empty());
    EXPECT_EQ(reader->list().size(), reader->list(ListOptions{only, std::nullopt}).size())
        << "only the changed document is left";
  }
}

}  // namespace
}  // namespace kesto
