// The deep audit of a spec whose record the caller has read already: the same prompt and finding
// as the deep audit that reads it, with no second question to the specs axis.

#include <gtest/gtest.h>

#include "audit/fake_specs.hpp"
#include "kesto/audit/deep.hpp"
#include "llm/fake_runner.hpp"
#include "support/test_support.hpp"

namespace kesto::audit {
namespace {

using testing::FakeRunner;
using testing::write_file;

TEST(DeepAuditOfARecord, AsksTheModelAsTheFullAuditDoesAndThePipelineNothing) {
  testing::CleanKestoEnv clean;
  testing::TempDir dir;
  const auto root = dir / "locker-service";
  write_file(root / "src/lockers/release.py", "# BUG-2291: the pickup code expires after 48 hours\r\n");
  testing::FakeSpecs specs;
  specs.add("BUG-2291", Value{{"kind", "bug"},
                              {"lifecycle", "implemented"},
                              {"related_files", "src/lockers/release.py"},
                              {"acceptance_summary", "Un code de retrait expiré est refusé à la borne."}});
  specs.add("BUG-2291", Value{{"test_scenarios_error", "Given an expired code\nWhen it is entered\nThen it fails"}}, 1);
  auto runner = std::make_shared<FakeRunner>([](const std::string&, int) {
    return std::string(
        R"({"severity": "high", "confidence": "high", "aligned": false, "summary": "Expiry unchecked."})");
  });
  const DeepAuditEngine engine(specs, root, runner);

  const auto read_here = engine.audit_spec("BUG-2291");
  ASSERT_EQ(specs.questions.size(), 1u);
  const Value meta = merge_spec_metadata(fetch_hits_by_id(specs, "BUG-2291"));
  specs.questions.clear();

  const auto given = engine.audit_record("BUG-2291", meta);
  EXPECT_TRUE(specs.questions.empty());
  ASSERT_EQ(given.size(), 1u);
  ASSERT_EQ(read_here.size(), 1u);
  EXPECT_EQ(given[0].to_value().dump(), read_here[0].to_value().dump());
  ASSERT_EQ(runner->prompts().size(), 2u);
  EXPECT_EQ(runner->prompts()[1], runner->prompts()[0]);

  // A record that is not implemented is not sent to the model.
  Value proposed = meta;
  proposed["lifecycle"] = "proposed";
  EXPECT_TRUE(engine.audit_record("BUG-2291", proposed).empty());
  EXPECT_EQ(runner->prompts().size(), 2u);
}

}  // namespace
}  // namespace kesto::audit
