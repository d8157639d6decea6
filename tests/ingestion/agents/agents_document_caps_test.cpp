#include <gtest/gtest.h>

#include "kesto/core/log.hpp"
#include "kesto/ingestion/agents/copilot/bugs_agent.hpp"
#include "kesto/ingestion/agents/copilot/specs_agent.hpp"
#include "kesto/ingestion/document_caps.hpp"
#include "llm/fake_runner.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

using kesto::testing::FakeRunner;
using kesto::testing::TempDir;
using kesto::testing::write_file;

// The agents read files under the same limits as the loaders: an over-cap or binary file never
// reaches the model and costs only itself.
TEST(AgentDocumentCaps, OverCapAndBinaryFilesNeverReachTheModel) {
  struct Case {
    std::string axis, good, big, binary;
  };
  for (const auto& c : std::vector<Case>{{"specs", "US-1042.md", "ADR-007.md", "mockup.md"},
                                         {"bugs", "BUG-2291.json", "BUG-2300.json", "BUG-2301.json"}}) {
    SCOPED_TRACE(c.axis);
    TempDir dir;
    const std::uintmax_t previous = max_document_bytes();
    set_max_document_bytes(2000);
    write_file(dir / c.good, c.axis == "bugs" ? R"({"id": "BUG-2291", "title": "CSV export stops at umlauts"})"
                                              : "---\nid: US-1042\n---\n## User Story\nGrüße.\n");
    write_file(dir / c.big, std::string(2500, 'x'));
    write_file(dir / c.binary, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    std::vector<std::string> prompts;
    auto runner = std::make_shared<FakeRunner>([&](const std::string& prompt, int) -> std::string {
      prompts.push_back(prompt);
      return R"({"indexable": true, "id": "DOC-1"})";
    });
    kesto::LogCapture logs;
    std::vector<Document> docs =
        c.axis == "bugs" ? CopilotBugsAgent(runner).ingest(dir.path()) : CopilotSpecsAgent(runner).ingest(dir.path());
    set_max_document_bytes(previous);
    EXPECT_EQ(docs.size(), 1u);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find(c.good), std::string::npos);
    EXPECT_TRUE(logs.contains("skipping " + c.big + ": ")) << c.big;
    EXPECT_TRUE(logs.contains("2500 bytes, over the document cap of 2000 bytes"));
    EXPECT_TRUE(logs.contains("skipping " + c.binary + ": "));
  }
}

}  // namespace
}  // namespace kesto::ingestion
