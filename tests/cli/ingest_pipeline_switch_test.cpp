// Switching KESTO_PIPELINE between runs of the real kesto-ingest: each pipeline keeps its chunks
// in a table of its own, so a run under one never takes the other's ingest record for its own
// table's state.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::contains;
using testing::write_file;

class IngestPipelineSwitch : public testing::IngestHomeTest {
 protected:
  // The document ids in a table of the store.
  std::set<std::string> documents(const std::string& table) {
    std::set<std::string> out;
    stores::vectordb::Database db(store, stores::vectordb::OpenMode::existing);
    if (!db.has_table(table)) return out;
    for (const auto& row : db.open_table(table).to_rows()) out.insert(row.doc_id.value_or(""));
    return out;
  }

  process::RunResult ingest_under(const std::string& pipeline, std::vector<std::string> args) {
    return ingest(std::move(args), {{"KESTO_PIPELINE", pipeline}});
  }
};

TEST_F(IngestPipelineSwitch, ARunUnderTheOtherPipelineFillsItsOwnTable) {
  struct Axis {
    std::string label, default_table, alternative_table, title;
    std::function<void(const stdfs::path&, int)> add_file;
    std::function<std::string(int)> id;
  };
  const std::vector<Axis> axes{
      {"specs", "001_dev_specs_chunks", "001_dev_specs", "Specs",
       [](const stdfs::path& dir, int n) {
         write_file(dir / "stories" / ("US-10" + std::to_string(40 + n) + ".md"),
                    "---\nid: US-10" + std::to_string(40 + n) + "\ntitle: Nächtlicher Export " + std::to_string(n) +
                        "\n---\n## User Story\nAs an operator I want export number " + std::to_string(n) +
                        " so that finance can reconcile.\n");
       },
       [](int n) { return "US-10" + std::to_string(40 + n); }},
      {"code", "001_dev_code_chunks", "001_dev_code", "Code axis",
       [](const stdfs::path& dir, int n) {
         write_file(dir / "export" / ("writer_" + std::to_string(n) + ".py"),
                    "def write_" + std::to_string(n) + "(rows):\n    return ';'.join(rows)  # Grüße\n");
       },
       [](int n) { return "export/writer_" + std::to_string(n) + ".py"; }},
  };
  for (const auto& axis : axes) {
    SCOPED_TRACE(axis.label);
    const stdfs::path dir = cwd / (axis.label + "-src");
    axis.add_file(dir, 0);
    axis.add_file(dir, 1);
    ASSERT_EQ(ingest_under("llamaindex", {axis.label, "--path", dir.string()}).exit_code, 0);
    // Each switch finds a file that only the other pipeline's table has.
    std::set<std::string> expected{axis.id(0), axis.id(1)};
    const std::vector<std::string> order{"default", "llamaindex", "default", "llamaindex"};
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::string& now = order[i];
      SCOPED_TRACE("switch to " + now);
      const std::string before = now == "default" ? "llamaindex" : "default";
      auto switched = ingest_under(now, {axis.label, "--path", dir.string()});
      EXPECT_EQ(switched.exit_code, 0) << switched.err;
      EXPECT_FALSE(contains(switched.err, "up to date")) << switched.err;
      EXPECT_TRUE(
          contains(switched.err, "was written under the '" + before + "' pipeline and this run uses '" + now + "'"))
          << switched.err;
      EXPECT_EQ(documents(now == "default" ? axis.default_table : axis.alternative_table), expected);
      auto again = ingest_under(now, {axis.label, "--path", dir.string()});
      EXPECT_TRUE(contains(again.err, axis.title + " up to date")) << again.err;
      // A file added under this pipeline reaches only its table.
      axis.add_file(dir, static_cast<int>(i) + 2);
      expected.insert(axis.id(static_cast<int>(i) + 2));
      auto added = ingest_under(now, {axis.label, "--path", dir.string()});
      EXPECT_EQ(added.exit_code, 0) << added.err;
      EXPECT_EQ(documents(now == "default" ? axis.default_table : axis.alternative_table), expected);
    }
  }
}

}  // namespace
}  // namespace kesto
