// The deep audit through a scripted runner: when the model is asked, what the prompt holds, how
// the verdict becomes a finding, and that files outside the code root never reach the model.

#include <gtest/gtest.h>

#include "audit/fake_specs.hpp"
#include "kesto/audit/deep.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/llm/model_output.hpp"
#include "llm/fake_runner.hpp"
#include "support/test_support.hpp"

namespace kesto::audit {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::write_file;

const char* kVerdict =
    R"({"severity": "medium", "confidence": "high", "aligned": false, "summary": "Release skips the code check.",
        "divergences": [{"file": "src/lockers/release.py", "description": "No code check", "evidence": "def release(code): ..."}]})";

class DeepAudit : public ::testing::Test {
 protected:
  testing::CleanKestoEnv clean;
  testing::TempDir dir;
  testing::TempDir outside;
  fs::path root = dir / "repo";
  testing::FakeSpecs specs;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(
      [](const std::string&, int) { return std::string("Here is my verdict:\n") + kVerdict; });

  void SetUp() override {
    write_file(root / "src/lockers/release.py", "# US-1042\r\ndef release(code): ...\r\n");
    write_file(root / "src/lockers/reserve.py", "def reserve(size): ...\n");
    write_file(outside / "secrets.py", "AWS_SECRET=do-not-send\n");
  }

  void add_spec(Value meta) { specs.add("US-1042", std::move(meta)); }
  DeepAuditEngine engine(std::optional<std::int64_t> budget = std::nullopt) {
    return DeepAuditEngine(specs, root, runner, budget);
  }
  Value implemented(const std::string& files) {
    return Value{{"lifecycle", "implemented"},
                 {"related_files", files},
                 {"acceptance_summary", "A locker opens only with its six-digit pickup code."}};
  }
};

TEST_F(DeepAudit, OneModelCallGivesOneBehaviorFinding) {
  add_spec(implemented("src/lockers/release.py"));
  auto findings = engine().audit_spec("US-1042");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(runner->prompts().size(), 1u);
  const DriftIssue& f = findings[0];
  EXPECT_EQ(f.type, "behavior");
  EXPECT_EQ(f.severity, "medium");
  EXPECT_EQ(f.description, "Release skips the code check.");
  EXPECT_EQ(f.suggested_action, BEHAVIOR_ACTION);
  EXPECT_EQ(f.details.dump(), R"({"confidence":"high","aligned":false,"divergences":[{"file":"src/lockers/release.py",)"
                              R"("description":"No code check","evidence":"def release(code): ..."}]})");
}

TEST_F(DeepAudit, NoModelCallWithoutAnImplementedSpecAndAReadableFile) {
  EXPECT_TRUE(engine().audit_spec("US-1042").empty());  // not stored
  for (const Value& lifecycle : {Value("in-progress"), Value("Implemented"), Value()}) {
    specs.hits.clear();
    Value meta{{"related_files", "src/lockers/release.py"}};
    if (!lifecycle.is_null()) meta["lifecycle"] = lifecycle;
    add_spec(meta);
    EXPECT_TRUE(engine().audit_spec("US-1042").empty()) << lifecycle.dump();
  }
  for (const std::string files : {"", "src/gone.py, src/lockers"}) {
    specs.hits.clear();
    add_spec(implemented(files));
    EXPECT_TRUE(engine().audit_spec("US-1042").empty()) << files;
  }
  EXPECT_TRUE(runner->prompts().empty());
}

TEST_F(DeepAudit, FilesOutsideTheRootAreNeverSent) {
  const std::string absolute = (outside / "secrets.py").string();
  const std::string climbing = fs::relative(outside / "secrets.py", root).string();
  fs::create_symlink(outside / "secrets.py", root / "src/linked.py");
  add_spec(implemented(absolute + ", " + climbing + ", src/linked.py"));
  EXPECT_TRUE(engine().audit_spec("US-1042").empty());
  EXPECT_TRUE(runner->prompts().empty());

  specs.hits.clear();
  add_spec(implemented(absolute + ", src/lockers/reserve.py"));
  ASSERT_EQ(engine().audit_spec("US-1042").size(), 1u);
  ASSERT_EQ(runner->prompts().size(), 1u);
  EXPECT_EQ(runner->prompts()[0].find("do-not-send"), std::string::npos);
  EXPECT_EQ(runner->prompts()[0].find(absolute), std::string::npos);
}

TEST_F(DeepAudit, PromptLayout) {
  const std::string system = resources::read_text("kesto.audit_prompts", "drift_audit.prompt.md");
  EXPECT_EQ(system.find("\n---\n"), std::string::npos);
  DeepAuditEngine e = engine();
  FileExcerpts one{{"src/a.py", "print(1)"}};
  EXPECT_EQ(e.build_prompt("US-1042", Value{{"acceptance_summary", "Sum."}}, one),
            system +
                "\n\n---\n\nSPEC ID: US-1042\n\n## Acceptance Summary\nSum.\n\n## Code excerpts\n\n\n### src/a.py\n"
                "```\nprint(1)\n```");
  EXPECT_EQ(e.build_prompt("X-1", Value::object(), one),
            system + "\n\n---\n\nSPEC ID: X-1\n\n## Code excerpts\n\n\n### src/a.py\n```\nprint(1)\n```");

  const Value meta{
      {"test_scenarios_edge", "Given an edge"}, {"acceptance_criteria", 7}, {"test_scenarios_error", "   "},
      {"test_scenarios_happy", false},          {"acceptance_summary", 0},  {"title", "ignored"}};
  FileExcerpts two{{"b.py", "B"}, {"a.py", "A\n\n[... truncated; original size 900 chars]"}};
  EXPECT_EQ(
      e.build_prompt("X-1", meta, two),
      system +
          "\n\n---\n\nSPEC ID: X-1\n\n## Acceptance Criteria\n7\n\n## Test Scenario \u2014 Error path\n```gherkin\n"
          "   \n```\n\n## Test Scenario \u2014 Edge case\n```gherkin\nGiven an edge\n```\n\n## Code excerpts\n\n\n"
          "### b.py\n```\nB\n```\n\n### a.py\n```\nA\n\n[... truncated; original size 900 chars]\n```");
}

TEST_F(DeepAudit, BudgetTruncationAndLineEnds) {
  write_file(root / "exact.py", std::string(500, 'x'));
  write_file(root / "long.py", std::string(800, 'y'));
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "é";
  write_file(root / "accented.py", accented);
  write_file(root / "crlf.py", std::string(499, 'z') + "\r\n" + "\xff");
  write_file(root / "empty.py", "");
  DeepAuditEngine e = engine(500);
  auto files = e.read_files({"exact.py", "long.py", "accented.py", "crlf.py", "empty.py", "exact.py", "gone.py"});
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"exact.py", std::string(500, 'x')}));
  EXPECT_EQ(files[1].second, std::string(500, 'y') + "\n\n[... truncated; original size 800 chars]");
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "é";
  EXPECT_EQ(files[2].second, cut + "\n\n[... truncated; original size 600 chars]");
  EXPECT_EQ(files[3].second, std::string(499, 'z') + "\n");  // CR LF is one character, the bad byte is gone
  EXPECT_EQ(files[4], (std::pair<std::string, std::string>{"empty.py", ""}));

  EXPECT_EQ(engine(100).file_budget(), 100);  // a given budget has no floor
  // An implemented spec whose only file is empty is still audited.
  add_spec(implemented("empty.py"));
  EXPECT_EQ(engine().audit_spec("US-1042").size(), 1u);
  EXPECT_NE(runner->prompts().back().find("### empty.py\n```\n\n```"), std::string::npos);
}

TEST(DeepAuditBudget, FromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {std::nullopt, 6000}, {"", 6000},   {"lots", 6000}, {"750.5", 6000}, {"   ", 6000}, {" 750 ", 750},
      {"+750", 750},        {"100", 500}, {"0", 500},     {"-5", 500},     {"+-5", 6000}, {"123456789", 123456789},
  };
  for (const auto& [value, budget] : cases) {
    testing::ScopedEnv env("KESTO_AUDIT_FILE_BUDGET", value);
    EXPECT_EQ(read_env_budget(), budget) << value.value_or("<unset>");
  }
}

TEST(DeepAuditVerdict, CoerceEnum) {
  const auto& sev = valid_severities();
  EXPECT_EQ(coerce_enum(Value(" High "), sev, "none"), "high");
  EXPECT_EQ(coerce_enum(Value("MEDIUM"), sev, "none"), "medium");
  for (const Value& v : {Value(), Value(3), Value(true), Value("med"), Value("high."), Value("very high"),
                         Value::array({"high"}), Value("")}) {
    EXPECT_EQ(coerce_enum(v, sev, "none"), "none") << v.dump();
  }
  EXPECT_EQ(coerce_enum(Value(), sev, "odd"), "odd");
}

TEST(DeepAuditVerdict, FindingsFromVerdicts) {
  LogCapture logs(LogLevel::info);
  EXPECT_TRUE(DeepAuditEngine::build_issues("US-1042", Value::object()).empty());
  for (const Value& severity : {Value("none"), Value(), Value("sever"), Value(2), Value(true)}) {
    Value record{{"aligned", false}, {"divergences", Value::array({Value{{"file", "a.py"}}})}};
    if (!severity.is_null()) record["severity"] = severity;
    EXPECT_TRUE(DeepAuditEngine::build_issues("US-1042", record).empty()) << severity.dump();
  }
  EXPECT_TRUE(logs.records().empty());

  auto high = DeepAuditEngine::build_issues("US-1042", Value{{"severity", "high"}, {"confidence", "low"}});
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0].severity, "high");
  EXPECT_EQ(high[0].description, "Deep audit reports high behavior drift for US-1042.");
  EXPECT_TRUE(logs.records().empty());

  auto lowered = DeepAuditEngine::build_issues("US-1042", Value{{"severity", "medium"}, {"summary", "   "}});
  ASSERT_EQ(lowered.size(), 1u);
  EXPECT_EQ(lowered[0].severity, "low");
  EXPECT_EQ(lowered[0].description, "Deep audit reports low behavior drift for US-1042.");
  EXPECT_EQ(lowered[0].details.dump(), R"({"confidence":"low","aligned":true,"divergences":[]})");
  auto from = logs.from("kesto.audit_deep");
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0].message, "Low-confidence deep audit for US-1042; reporting at lowered severity.");
  EXPECT_EQ(from[0].level, LogLevel::info);

  auto low = DeepAuditEngine::build_issues(
      "US-1042", Value{{"severity", "low"}, {"confidence", "HIGH"}, {"aligned", true}, {"summary", "  Minor.  "}});
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(low[0].severity, "low");
  EXPECT_EQ(low[0].description, "Minor.");

  struct AlignedCase {
    Value value;
    bool aligned;
  };
  for (const auto& c : std::vector<AlignedCase>{
           {Value("false"), true}, {Value(), false}, {Value(0), false}, {Value::array(), false}, {Value(1), true}}) {
    auto f = DeepAuditEngine::build_issues("X-1", Value{{"severity", "high"}, {"aligned", c.value}});
    EXPECT_EQ(f[0].details["aligned"], c.aligned) << c.value.dump();
  }

  auto mapped =
      DeepAuditEngine::build_issues("X-1", Value{{"severity", "high"}, {"divergences", Value{{"file", "a"}}}});
  EXPECT_EQ(mapped[0].details["divergences"], Value::array());

  const std::string long_description(3000, 'd');
  std::string evidence;
  for (int i = 0; i < 1001; ++i) evidence += "ü";
  Value items = Value::array({"text", 3, Value{{"file", "src/a.py"}, {"line", 12}},
                              Value{{"file", 7}, {"description", long_description}, {"evidence", evidence}}});
  auto cut = DeepAuditEngine::build_issues("X-1", Value{{"severity", "high"}, {"divergences", items}});
  const Value& records = cut[0].details["divergences"];
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dump(), R"({"file":"src/a.py","description":"","evidence":""})");
  EXPECT_EQ(records[1]["file"], "7");
  EXPECT_EQ(records[1]["description"], long_description);
  EXPECT_EQ(records[1]["evidence"].get<std::string>(), evidence.substr(0, 2000));
}

TEST_F(DeepAudit, FailedCallsAndRepliesWithoutAnObject) {
  add_spec(implemented("src/lockers/release.py"));
  LogCapture logs(LogLevel::info);
  auto failing = std::make_shared<FakeRunner>([](const std::string&, int) -> std::string {
    throw llm::CopilotRunnerError("GitHub Models API returned 429: rate limited");
  });
  EXPECT_TRUE(DeepAuditEngine(specs, root, failing).audit_spec("US-1042").empty());
  auto warned = logs.from("kesto.audit_deep");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::warning);
  EXPECT_EQ(warned[0].message,
            "Copilot CLI failed during deep audit of US-1042: GitHub Models API returned 429: rate limited");

  for (const char* reply : {"The code looks fine to me.", "[{\"severity\": \"high\"}]", "42"}) {
    logs.clear();
    auto answering = std::make_shared<FakeRunner>([reply](const std::string&, int) { return std::string(reply); });
    EXPECT_TRUE(DeepAuditEngine(specs, root, answering).audit_spec("US-1042").empty()) << reply;
    auto info = logs.from("kesto.audit_deep");
    ASSERT_EQ(info.size(), 1u) << reply;
    EXPECT_EQ(info[0].message, "Deep audit of US-1042 returned non-JSON; skipping.");
  }

  auto other = std::make_shared<FakeRunner>([](const std::string&, int) -> std::string { throw ValueError("bug"); });
  EXPECT_THROW(DeepAuditEngine(specs, root, other).audit_spec("US-1042"), ValueError);
}

class UnavailableRunner : public FakeRunner {
 public:
  UnavailableRunner() : FakeRunner([](const std::string&, int) { return std::string("{}"); }) {}
  bool is_available() const override { return false; }
};

TEST_F(DeepAudit, AvailabilityAndThePromptFile) {
  EXPECT_TRUE(engine().is_available());
  EXPECT_FALSE(DeepAuditEngine(specs, root, std::make_shared<UnavailableRunner>()).is_available());
  {
    testing::ScopedEnv bin("KESTO_COPILOT_BIN", std::string("kesto-no-such-assistant"));
    EXPECT_FALSE(DeepAuditEngine(specs, root).is_available());  // the default runner
    testing::ScopedEnv timeout("KESTO_COPILOT_TIMEOUT", std::string("soon"));
    EXPECT_THROW(DeepAuditEngine(specs, root), ValueError);
  }
  testing::TempDir empty_data;
  resources::set_data_root_for_testing(empty_data.path());
  EXPECT_THROW(DeepAuditEngine(specs, root, runner), FileNotFoundError);
  resources::set_data_root_for_testing({});
}

}  // namespace
}  // namespace kesto::audit

// The deep audit of a spec whose record the caller has read already: the same prompt and finding
// as the deep audit that reads it, with no second question to the specs axis.
namespace kesto::audit {
namespace {
namespace record_tests {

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

}  // namespace record_tests
}  // namespace
}  // namespace kesto::audit
