// Two writers of one project at the same time, as real processes: a maintenance command held in
// the middle of its work, and an ingest (or a server's writing tool) that comes while it runs.
// The second writer waits and says what it waits for (the server refuses instead of blocking
// its caller), and what it wrote is there once both have ended.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/maintenance_home.hpp"
#include "kesto/core/kill_point.hpp"
#include "support/held_run.hpp"
#include "support/stdio_session.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

class ConcurrentWriters : public testing::MaintenanceHomeTest {
 protected:
  process::RunOptions options(const process::Environment& extra = {}) {
    process::RunOptions o;
    o.env = env;
    for (const auto& [name, value] : extra) (*o.env)[name] = value;
    o.cwd = cwd;
    o.timeout = std::chrono::minutes(3);
    return o;
  }

  // A story the corpus did not have when the maintenance command read it.
  void add_story(const std::string& id) {
    write_file(corpus / "specs/stories" / (id + ".md"),
               "---\nid: " + id +
                   "\ntitle: Sammelrechnung für Großkunden\nlifecycle: proposed\n---\n## User Story\n"
                   "As a key account I want one invoice a month so that accounting books it once (US-1042).\n");
  }
};

struct HeldCommand {
  std::vector<std::string> args;
  const char* pause_point;
  std::string story;  // written while the command is held
};

TEST_F(ConcurrentWriters, AnIngestWaitsForTheMaintenanceCommandAndKeepsItsDocument) {
  ingest_corpus();
  for (const HeldCommand& held : {HeldCommand{{"rebuild-graph", "--force"}, "rebuild-graph:axis-fed", "US-2001"},
                                  HeldCommand{{"reindex", "--force"}, "reindex:dropped", "US-2003"}}) {
    SCOPED_TRACE(held.args.front());
    testing::PauseFifo fifo(root / "pause");
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), held.args.begin(), held.args.end());
    testing::HeldRun maintenance(
        argv, options({{PAUSE_POINT_ENV, held.pause_point}, {PAUSE_FIFO_ENV, fifo.path().string()}}));
    ASSERT_TRUE(maintenance.wait_for_line(std::string("paused at ") + held.pause_point)) << maintenance.result().err;

    add_story(held.story);
    testing::HeldRun writer(
        {testing::ingest_without_converter(KESTO_BIN_DIR).string(), "specs", "--path", (corpus / "specs").string()},
        options());
    const std::string waiting = "Waiting for kesto-admin " + held.args.front() + " (pid ";
    ASSERT_TRUE(writer.wait_for_line(waiting)) << writer.result().err;

    // The server's writing tools answer at once, naming the command at work.
    const auto served = testing::serve_stdio(
        env, cwd,
        testing::stdio_session(
            "concurrent-writers",
            {testing::tool_call(2, "ingest_document",
                                Value{{"axis", "specs"}, {"doc_id", "US-2002"}, {"text", "Rabatt für Vielbesteller"}}),
             testing::tool_call(3, "flush_axis", Value{{"axis", "devops"}})}));
    const auto replies = testing::replies_by_id(served.out);
    for (int id : {2, 3}) {
      ASSERT_TRUE(replies.count(id)) << served.err;
      const Value& result = replies.at(id)["result"];
      EXPECT_EQ(result["isError"], true) << result.dump();
      EXPECT_NE(result.dump().find("is being written by kesto-admin " + held.args.front()), std::string::npos)
          << result.dump();
    }

    fifo.release();
    const auto done = maintenance.result();
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const auto wrote = writer.result();
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    EXPECT_TRUE(has_node(held.story));
    EXPECT_TRUE(ids("001_dev_specs").count(held.story));
    EXPECT_FALSE(ids("001_dev_specs").count("US-2002"));
    EXPECT_TRUE(missing_documents("001_dev_devops").empty());

    // Nothing is left for the next ingest to call up to date wrongly: it finds the story stored.
    auto again = ingest({"specs", "--path", (corpus / "specs").string()});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(has_node(held.story));
    EXPECT_TRUE(ids("001_dev_specs").count(held.story));
  }
}

}  // namespace
}  // namespace kesto
