// kesto-server over stdio with KESTO_PIPELINE=llamaindex, on specs and work items that the real
// kesto-ingest stored: the query tools answer from the plain vector pipeline, an exact fetch
// falls back to the semantic query, and the listing tools answer the pipeline's refusal as a
// tool error.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kesto/core/json.hpp"
#include "support/ingest_home.hpp"
#include "support/stdio_session.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

const char* const kRefusal =
    "Metadata-only listing is not supported by the LlamaIndex pipeline. Use the default pipeline "
    "(KESTO_PIPELINE=default) for list_devops / recent_devops MCP tools.";

class LlamaIndexServer : public testing::IngestHomeTest {};

TEST_F(LlamaIndexServer, QueriesAnswerAndListingsAreRefusedAsToolErrors) {
  env["KESTO_PIPELINE"] = "llamaindex";
  write_file(cwd / "specs" / "stories" / "US-1042.md", testing::kExportStory);
  write_file(cwd / "specs" / "adrs" / "ADR-007.md",
             "---\nid: ADR-007\ntitle: UTF-8 everywhere\nlifecycle: proposed\n---\n## Decision\n"
             "Every export is UTF-8 (BUG-2291).\n");
  auto ingested = ingest({"specs", "--path", (cwd / "specs").string()});
  ASSERT_EQ(ingested.exit_code, 0) << ingested.err;

  auto served = testing::serve_stdio(
      env, cwd,
      testing::stdio_session(
          "llamaindex-test",
          {testing::tool_call(2, "query_specs", Value{{"question", "nightly CSV export"}, {"k", 5}}),
           testing::tool_call(3, "query_specs",
                              Value{{"question", "nightly CSV export"}, {"k", 5}, {"lifecycle", "implemented"}}),
           testing::tool_call(4, "list_devops", Value::object()),
           testing::tool_call(5, "recent_devops", Value{{"hours", 24}}),
           testing::tool_call(6, "get_spec", Value{{"spec_id", "ADR-007"}})}));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  auto replies = testing::replies_by_id(served.out);

  const Value all = replies[2]["result"];
  ASSERT_FALSE(all.value("isError", false)) << all.dump();
  std::set<std::string> found;
  for (const Value& hit : all["structuredContent"]["hits"]) found.insert(hit["doc_id"].get<std::string>());
  EXPECT_EQ(found, (std::set<std::string>{"ADR-007", "US-1042"}));

  const Value implemented = replies[3]["result"]["structuredContent"]["hits"];
  ASSERT_EQ(implemented.size(), 1u) << replies[3].dump();
  EXPECT_EQ(implemented[0]["doc_id"], "US-1042");

  for (std::int64_t id : {4, 5}) {
    const Value refused = replies[id]["result"];
    EXPECT_EQ(refused["isError"], true) << refused.dump();
    EXPECT_EQ(refused["content"][0]["text"], kRefusal) << refused.dump();
  }

  const Value fetched = replies[6]["result"]["structuredContent"];
  EXPECT_EQ(fetched["match"], "semantic_fallback") << replies[6].dump();
}

}  // namespace
}  // namespace kesto::server
