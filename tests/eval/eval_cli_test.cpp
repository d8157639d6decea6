// kesto-eval end to end: a project ingested by the real kesto-ingest, then measured, gated and
// compared by the real kesto-eval in the same temporary installation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/eval/eval_cli.hpp"
#include "support/ingest_home.hpp"

namespace kesto::eval {
namespace {

using kesto::testing::read_file;
using kesto::testing::write_file;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class EvalCliTest : public kesto::testing::IngestHomeTest {
 protected:
  std::filesystem::path corpus = root / "corpus";

  process::RunResult eval(std::vector<std::string> args, const process::Environment& extra = {}) {
    process::Environment vars{{"KESTO_PROJECT", "payments-api"}};
    for (const auto& [name, value] : extra) vars[name] = value;
    return run_program(KESTO_BIN_DIR "/kesto-eval", std::move(args), vars);
  }

  // One story and one ADR, one resolved bug and one work item that name each other; every
  // document is short enough to be one chunk.
  void ingest_corpus() {
    write_file(corpus / "specs/US-1042-refund.md",
               "---\nid: US-1042\ntitle: Refund a captured card payment\nepic: EP-12\nlifecycle: implemented\n"
               "related_adr: ADR-007\n---\n## User Story\nAs a support agent I want to refund a captured card "
               "payment in part or in full, so that a customer gets money back without a chargeback.\n");
    write_file(corpus / "specs/ADR-007-ledger.md",
               "---\nid: ADR-007\ntitle: Keep the ledger append-only\nlifecycle: implemented\n---\n## Decision\n"
               "Refunds are new ledger entries that point at the original capture; nothing is updated in "
               "place. Rückbuchungen werden ebenso als neue Einträge geführt.\n");
    write_file(corpus / "bugs/BUG-2291.json",
               R"({"id": "BUG-2291", "title": "Refund booked twice after a gateway timeout", "severity": "high",)"
               R"( "status": "resolved", "related_spec": "US-1042", "symptom": "A partial refund appeared twice in )"
               R"(the ledger.", "root_cause": "The retry did not carry the idempotency key.", "fix": "Send the )"
               R"(idempotency key on every retry.", "resolved": "2026-03-02"})");
    write_file(corpus / "devops/WI-311.md",
               "---\nid: WI-311\ntitle: Partial refunds in the support console\ntype: Feature\nstate: Active\n"
               "parent: EP-12\n---\nSupport agents refund part of a captured payment from the console (US-1042).\n");
    for (const char* axis : {"specs", "bugs", "devops"}) {
      auto result = ingest({axis, "--project", "payments-api", "--path", (corpus / axis).string()});
      ASSERT_EQ(result.exit_code, 0) << axis << "\n" << result.err;
    }
  }

  std::filesystem::path golden_set() {
    const auto path = cwd / "eval/golden/payments.yaml";
    write_file(path,
               "- q: How does a support agent refund a captured card payment?\n"
               "  axis: specs\n"
               "  relevant: [US-1042, ADR-007]\n"
               "- q: refund booked twice after a gateway timeout\n"
               "  axis: bugs\n"
               "  relevant: [BUG-2291]\n"
               "  exact: BUG-2291\n"
               "- q: Rückerstattung in der Konsole\n"
               "  axis: devops\n"
               "  relevant: [WI-999]\n");
    return path;
  }
};

TEST_F(EvalCliTest, RunMeasuresTheIngestedProjectWritesTheReportAndGatesOnRecall) {
  ingest_corpus();
  golden_set();

  // Without --set the golden folder under the working directory is used.
  auto run = eval({"run", "-o", "report.json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "INFO kesto.eval: Wrote report → report.json")) << run.err;
  EXPECT_FALSE(contains(run.err, "not registered yet")) << run.err;

  const std::string bytes = read_file(cwd / "report.json");
  ASSERT_FALSE(bytes.empty());
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_EQ(bytes.rfind("{\n  \"k\": 5,\n  \"n\": 3,\n  \"aggregate\": {\n    \"overall\": {\n", 0), 0u) << bytes;
  EXPECT_TRUE(contains(bytes, "\"q\": \"R\\u00fcckerstattung in der Konsole\"")) << bytes;
  for (unsigned char c : bytes) ASSERT_LT(c, 0x80);

  const Value report = json::parse(bytes);
  // Every document is one chunk and each collection holds at most two, so all of them come back.
  EXPECT_EQ(json::dump(report["aggregate"]["overall"]),
            R"({"recall_at_k": 0.6667, "mrr": 0.6667, "hit_at_1": 1.0, "n": 3})")
      << bytes;
  EXPECT_EQ(json::dump(report["queries"][1]["retrieved"]), R"(["BUG-2291"])");
  EXPECT_EQ(json::dump(report["queries"][2]["retrieved"]), R"(["WI-311"])");
  EXPECT_EQ(report["queries"][0]["recall_at_k"], 1.0);

  EXPECT_EQ(run.out.rfind("\nRetrieval eval — 3 queries @ k=5\n\noverall: {\"recall_at_k\": 0.6667, \"mrr\": 0.6667, "
                          "\"hit_at_1\": 1.0, \"n\": 3}\n  specs    {",
                          0),
            0u)
      << run.out;
  EXPECT_TRUE(contains(run.out, "\n  bugs     {\"recall_at_k\": 1.0, \"mrr\": 1.0, \"hit_at_1\": 1.0, \"n\": 1}\n"));
  EXPECT_TRUE(contains(run.out, "\n  devops   {\"recall_at_k\": 0.0, \"mrr\": 0.0, \"n\": 1}\n"));

  // The gate: a recall equal to the floor passes, one below fails after report and summary.
  EXPECT_EQ(eval({"run", "--fail-under", "0.6667"}).exit_code, 0);
  std::filesystem::remove(cwd / "report.json");
  auto gated = eval({"run", "--set", "eval/golden/", "--fail-under", "0.7", "--output", "report.json"});
  EXPECT_EQ(gated.exit_code, 1) << gated.err;
  EXPECT_TRUE(contains(gated.err, "ERROR kesto.eval: recall@5 0.6667 < --fail-under 0.7000")) << gated.err;
  EXPECT_TRUE(std::filesystem::exists(cwd / "report.json"));
  EXPECT_TRUE(contains(gated.out, "Retrieval eval — 3 queries @ k=5"));
  // A NaN floor never fails.
  EXPECT_EQ(eval({"run", "--fail-under", "nan"}).exit_code, 0);
  // k travels to the pipelines and the report.
  auto k1 = eval({"run", "-k", "1", "--fail-under", "0.0"});
  EXPECT_EQ(k1.exit_code, 0) << k1.err;
  EXPECT_TRUE(contains(k1.out, "Retrieval eval — 3 queries @ k=1\n")) << k1.out;
}

TEST_F(EvalCliTest, EveryChunkHitNamesItsDocumentSoRepeatsReachTheReport) {
  env["KESTO_CHUNK_SIZE"] = "48";
  env["KESTO_CHUNK_OVERLAP"] = "0";
  std::string body;
  for (int i = 1; i <= 12; ++i) {
    body += "Step " + std::to_string(i) +
            ": the support agent checks the captured card payment, the refund amount and the ledger entry before "
            "the refund is sent to the gateway.\n";
  }
  write_file(corpus / "specs/US-1042-refund.md",
             "---\nid: US-1042\ntitle: Refund a captured card payment\n---\n" + body);
  auto ingested = ingest({"specs", "--project", "payments-api", "--path", (corpus / "specs").string()});
  ASSERT_EQ(ingested.exit_code, 0) << ingested.err;
  write_file(cwd / "one.yaml", "- {q: refund of a captured card payment, axis: specs, relevant: [US-1042]}\n");
  auto run = eval({"run", "--set", "one.yaml", "-k", "3", "-o", "report.json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Value report = json::parse(read_file(cwd / "report.json"));
  EXPECT_EQ(json::dump(report["queries"][0]["retrieved"]), R"(["US-1042", "US-1042", "US-1042"])");
  EXPECT_EQ(json::dump(report["aggregate"]["overall"]), R"({"recall_at_k": 1.0, "mrr": 1.0, "n": 1})");
}

TEST_F(EvalCliTest, AGateWithoutAnyRecallPassesSilently) {
  ingest_corpus();
  write_file(cwd / "exact-only.yml", "- {q: refund booked twice, axis: bugs, exact: BUG-2291}\n");
  auto run = eval({"run", "--set", "exact-only.yml", "--fail-under", "0.99", "-o", ""});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(contains(run.err, "ERROR")) << run.err;
  EXPECT_FALSE(contains(run.err, "Wrote report")) << run.err;
  EXPECT_TRUE(contains(run.out,
                       "\nRetrieval eval — 1 queries @ k=5\n\noverall: {\"hit_at_1\": 1.0, \"n\": 1}\n"
                       "  bugs     {\"hit_at_1\": 1.0, \"n\": 1}\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "specs"));
}

TEST_F(EvalCliTest, BadGoldenSetsEndWithStatusTwoBeforeAnySystemIsBuilt) {
  // A store directory that the settings would refuse to open shows that no system was built.
  const process::Environment broken = {{"KESTO_STORE", "nonsense"}};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  write_file(cwd / "empty/readme.md", "no golden files\n");
  write_file(cwd / "empty.yaml", "[]\n");
  write_file(cwd / "bad-axis.yaml", "- {q: x, axis: code}\n");
  const std::vector<Case> cases = {
      {{"run"}, "ERROR kesto.eval: Could not load golden set: golden set not found: eval/golden\n"},
      {{"run", "--set", "./missing//x.yaml"}, "Could not load golden set: golden set not found: missing/x.yaml\n"},
      {{"run", "--set", "empty/"}, "ERROR kesto.eval: Golden set at empty is empty.\n"},
      {{"run", "--set", "empty.yaml"}, "ERROR kesto.eval: Golden set at empty.yaml is empty.\n"},
      {{"run", "--set", "bad-axis.yaml"},
       "Could not load golden set: bad-axis.yaml[0]: axis 'code' must be one of ('specs', 'bugs', 'devops').\n"},
  };
  for (const auto& c : cases) {
    auto result = eval(c.args, broken);
    EXPECT_EQ(result.exit_code, 2) << c.args.back() << "\n" << result.err;
    EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    EXPECT_TRUE(result.out.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(store / "projects.json"));
}

TEST_F(EvalCliTest, UsageErrorsEndWithStatusTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"measure"}, {"run", "-k", "five"}, {"run", "--fail-under", "0x1p-2"}, {"compare", "--baseline", "a"}}) {
    auto result = eval(args);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_TRUE(contains(result.err, "usage: kesto-eval")) << result.err;
  }
  auto help = eval({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.out, "{run,compare}"));
  EXPECT_TRUE(contains(help.out, "Retrieval-quality eval on a golden set (recall@k / MRR / hit@1)."));
}

TEST_F(EvalCliTest, CompareTabulatesOverallMetricsWithDeltas) {
  write_file(cwd / "base.json",
             R"({"k": 5, "n": 4, "aggregate": {"overall": {"recall_at_k": 0.75, "mrr": 0.5, "hit_at_1": 1.0, "n": 4},)"
             R"( "by_axis": {}}, "queries": []})");
  write_file(cwd / "cand.json",
             R"({"k": 10, "n": 4, "aggregate": {"overall": {"recall_at_k": 0.8125, "mrr": 0.4167, "n": 4}}})");
  auto compared = eval({"compare", "--baseline", "base.json", "--cand", "cand.json"});
  ASSERT_EQ(compared.exit_code, 0) << compared.err;
  EXPECT_EQ(compared.out,
            "metric            baseline   candidate       delta\n"
            "--------------------------------------------------\n"
            "recall_at_k         0.7500      0.8125     +0.0625\n"
            "mrr                 0.5000      0.4167     -0.0833\n"
            "hit_at_1            1.0000           —            \n");

  auto same = eval({"compare", "--baseline", "cand.json", "--candidate", "cand.json"});
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.out,
            "metric            baseline   candidate       delta\n"
            "--------------------------------------------------\n"
            "recall_at_k         0.8125      0.8125     +0.0000\n"
            "mrr                 0.4167      0.4167     +0.0000\n");

  write_file(cwd / "no-aggregate.json", R"({"k": 5})");
  auto broken = eval({"compare", "--baseline", "base.json", "--candidate", "no-aggregate.json"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.out.empty());
  auto missing = eval({"compare", "--baseline", "absent.json", "--candidate", "base.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.out.empty());
}

TEST(EvalFormat, MetricsAndReportBytes) {
  const Value v = 0.75;
  EXPECT_EQ(format_metric(&v), "0.7500");
  EXPECT_EQ(format_metric(nullptr), "—");
  Value report = json::parse(R"({"k": 5, "n": 0, "aggregate": {"overall": {"n": 0}, "by_axis": {}}, "queries": []})");
  EXPECT_EQ(report_json(report),
            "{\n  \"k\": 5,\n  \"n\": 0,\n  \"aggregate\": {\n    \"overall\": {\n      \"n\": 0\n    },\n"
            "    \"by_axis\": {}\n  },\n  \"queries\": []\n}");
}

}  // namespace
}  // namespace kesto::eval
