// kesto-audit drift on a small project that the real kesto-ingest filled, against a small code
// tree: the report file, the summary, the exit codes, the refusals, and the deep pass through a
// scripted assistant program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kesto/core/json.hpp"
#include "support/ingest_home.hpp"

namespace kesto::testing {
namespace {

namespace fs = std::filesystem;

const std::string kAudit = KESTO_BIN_DIR "/kesto-audit";

const char* kStory1042 = R"(---
id: US-1042
title: Réserver un casier pour un colis
epic: EP-10
lifecycle: implemented
related_files:
  - src/lockers/reserve.py
  - src/lockers/gone.py
  - src/lockers/réservation.py
created: 2026-03-14
---
## User Story
As a courier, I want to reserve the smallest free locker that fits a parcel when I scan it.

## Acceptance Criteria
- Scanning a parcel reserves the smallest free locker that fits it.
- A reservation expires after 30 minutes.

## Test Scenarios
### Happy path
Given a free medium locker
When the courier scans a medium parcel
Then the medium locker is reserved

### Error path
Given no free locker
When the courier scans a parcel
Then the nearest station with a free locker is offered

### Edge case
Given a reservation of 30 minutes
When the parcel is not dropped off
Then the locker is free again

## Acceptance Summary
Lockers are reserved by size and released after 30 minutes.
)";

const char* kStory1043 = R"(---
id: US-1043
title: Open a locker with a one-time pickup code
lifecycle: implemented
related_files: [src/lockers/pickup.py, /etc/hostname, ../outside/secret.py]
---
## User Story
As a recipient, I want to open my locker with a six-digit code.

## Acceptance Criteria
- Three wrong codes in a row lock the keypad for 5 minutes.

## Test Scenarios
### Happy path
Given a valid code
When it is typed
Then the locker opens

### Error path
Given three wrong codes
When a fourth is typed
Then the keypad stays locked

### Edge case
Given a code of 72 hours
When it is typed after 73 hours
Then the locker stays closed

## Acceptance Summary
A one-time code opens the locker; three wrong codes lock the keypad.
)";

const char* kStory2001 = R"(---
id: US-2001
title: Notify the recipient by SMS
lifecycle: proposed
---
## User Story
As a recipient, I want an SMS when my parcel arrives.
)";

const char* kAdr007 = R"(---
id: ADR-007
title: Reservations live in SQLite
lifecycle: as-is
---
## Context
Stations run offline for hours.

## Decision
Each station keeps its reservations in a local SQLite file.

## Consequences
Reservations are synchronised when the station is back online.
)";

class AuditCli : public IngestHomeTest {
 protected:
  fs::path specs = root / "corpus/specs";
  fs::path code = root / "repo";

  void SetUp() override {
    IngestHomeTest::SetUp();
    write_file(specs / "stories/US-1042-reserve-locker.md", kStory1042);
    write_file(specs / "stories/US-1043-pickup-code.md", kStory1043);
    write_file(specs / "stories/US-2001-notify.md", kStory2001);
    write_file(specs / "adrs/ADR-007-reservation-store.md", kAdr007);
    write_file(code / "src/lockers/reserve.py", "# US-1042: smallest free locker first\ndef reserve(size): ...\n");
    write_file(code / "src/lockers/pickup.py", "# US-1043\ndef open_locker(code):\n    return code.isdigit()\n");
    write_file(code / "src/notify/sms.ts", "// US-2001 is already sketched here\n");
    write_file(code / "docs/runbook.md", "Lockers: see US-1042.\n");
    write_file(root / "outside/secret.py", "US-1043 PRIVATE-KEY-do-not-send\n");
    auto run = ingest({"specs", "--path", specs.string(), "--project", "shop", "--full", "--yes"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  process::RunResult audit(std::vector<std::string> args, const process::Environment& extra = {}) {
    return run_program(kAudit, std::move(args), extra);
  }

  std::vector<std::string> scope() { return {"drift", "--project", "shop", "--code-root", code.string()}; }
  std::vector<std::string> scoped(std::vector<std::string> more) {
    auto args = scope();
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

const Value* report_of(const Value& map, const std::string& id) {
  for (const auto& report : map["reports"]) {
    if (report["spec_id"] == id) return &report;
  }
  return nullptr;
}

TEST_F(AuditCli, ReportFileFindingsAndExitCode) {
  auto run = audit(scoped({"-o", "drift.json"}));
  EXPECT_EQ(run.exit_code, 1) << run.err;  // US-1042 has files missing: "high"
  EXPECT_EQ(run.out, "Wrote drift report \u2192 drift.json\n");
  const std::string bytes = read_file(cwd / "drift.json");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '}');
  for (unsigned char c : bytes) ASSERT_LT(c, 0x80u) << "the report is ASCII only";
  EXPECT_NE(bytes.find("src/lockers/r\\u00e9servation.py"), std::string::npos);
  EXPECT_NE(bytes.find("{\n  \"project\": \"shop\",\n  \"project_id\": "), std::string::npos) << bytes.substr(0, 200);

  const Value map = json::parse(bytes);
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "project_id", "environment", "code_root", "lifecycle_filter",
                                            "spec_filter", "total_specs_audited", "specs_with_drift", "reports"}));
  EXPECT_EQ(map["environment"], "dev");
  EXPECT_EQ(map["code_root"], fs::canonical(code).string());
  EXPECT_TRUE(map["lifecycle_filter"].is_null());
  EXPECT_TRUE(map["spec_filter"].is_null());
  EXPECT_EQ(map["total_specs_audited"], 4);

  const Value* us1042 = report_of(map, "US-1042");
  ASSERT_TRUE(us1042);
  EXPECT_EQ((*us1042)["severity"], "high");
  EXPECT_EQ((*us1042)["kind"], "story");
  EXPECT_EQ((*us1042)["template_compliance"], "full");
  ASSERT_EQ((*us1042)["issues"].size(), 2u);
  EXPECT_EQ((*us1042)["issues"][0]["description"],
            "Spec US-1042 is `implemented` but 2 of 3 declared files are missing from the working tree.");
  const Value under{{"under_claimed", Value::array({"docs/runbook.md"})}};
  EXPECT_EQ((*us1042)["issues"][1]["details"], under);

  // Declared paths outside the code root count as missing and are never read.
  const Value* us1043 = report_of(map, "US-1043");
  ASSERT_TRUE(us1043);
  EXPECT_EQ((*us1043)["issues"][0]["details"]["missing"], Value::array({"/etc/hostname", "../outside/secret.py"}));

  // A proposed spec whose code is already present: only its template speaks.
  const Value* us2001 = report_of(map, "US-2001");
  ASSERT_TRUE(us2001);
  EXPECT_EQ((*us2001)["lifecycle"], "proposed");
  ASSERT_EQ((*us2001)["issues"].size(), 1u);
  EXPECT_EQ((*us2001)["issues"][0]["type"], "template");

  const Value* adr = report_of(map, "ADR-007");
  ASSERT_TRUE(adr);
  EXPECT_EQ((*adr)["has_drift"], false);
  EXPECT_EQ((*adr)["kind"], "adr");
  EXPECT_EQ(map["specs_with_drift"], 3);
}

TEST_F(AuditCli, SummaryFiltersAndStatusZero) {
  auto run = audit(scoped({"--lifecycle", "proposed"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Audit: project=shop (id=001) env=dev");
  EXPECT_NE(run.out.find("Specs audited: 1 \u00b7 with drift: 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n- US-2001        [low   ] story    lifecycle=proposed       template="), std::string::npos)
      << run.out;

  // A spec and a lifecycle: the spec is audited whatever its lifecycle; both are recorded.
  run = audit(scoped({"--spec", "ADR-007", "--lifecycle", "implemented", "-o", "one.json"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const Value map = json::parse(read_file(cwd / "one.json"));
  EXPECT_EQ(map["spec_filter"], "ADR-007");
  EXPECT_EQ(map["lifecycle_filter"], "implemented");
  EXPECT_EQ(map["total_specs_audited"], 1);

  // A relative code root is taken from the current folder and shown resolved.
  run = audit({"drift", "--project", "shop", "--code-root", "../repo", "--spec", "US-1042", "-o", "rel.json"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(json::parse(read_file(cwd / "rel.json"))["code_root"], fs::canonical(code).string());
}

TEST_F(AuditCli, RefusalsEndWithStatusTwo) {
  auto run = audit(scoped({"--spec", "US-9999", "-o", "never.json"}));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("Spec 'US-9999' not found in project=shop env=dev."), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(cwd / "never.json"));
  EXPECT_EQ(run.out, "");

  run = audit({"drift", "--env", "Prod"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("usage: kesto-audit drift"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kesto-audit drift: error: argument --env: Invalid environment 'Prod': must match "
                         "^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 chars, [a-z0-9-] only). "
                         "Standard environments: ('dev', 'col', 'pre', 'prd')."),
            std::string::npos)
      << run.err;

  // A report file that cannot be written is an error: status 1, and no line claims it was written.
  run = audit(scoped({"-o", "no-such-folder/drift.json"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no-such-folder"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(cwd / "no-such-folder"));

  EXPECT_EQ(audit({}).exit_code, 2);
  EXPECT_EQ(audit({"drift", "--lifecycle", "done"}).exit_code, 2);
  EXPECT_EQ(audit({"drift", "--reasoning-effort", "max"}).exit_code, 2);
  auto help = audit({"drift", "--help"}, {{"COLUMNS", "400"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Default for audit: medium"), std::string::npos) << help.out;

  // The deep pass with no token for the hosted runner: status 2, and nothing written.
  run = audit(scoped({"--deep", "-o", "deep.json"}));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("Deep audit runner not ready: "), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(cwd / "deep.json"));
  run = audit(scoped({"--agentic", "no-such-model-family-xyz"}));
  EXPECT_EQ(run.exit_code, 2) << run.err;
  // A bare --agentic means gpt-5-mini at effort medium; --reasoning-effort reaches the runner.
  run = audit(scoped({"--agentic"}));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("model='openai/gpt-5-mini'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("reasoning_effort='medium'"), std::string::npos) << run.err;
  run = audit(scoped({"--agentic", "", "--reasoning-effort", "high"}));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("model='openai/gpt-5-mini'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("reasoning_effort='high'"), std::string::npos) << run.err;
}

TEST_F(AuditCli, ABroadCodeRootIsABadArgumentNamedAsTheUserGaveIt) {
  struct Case {
    std::vector<std::string> args;
    process::Environment env;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"drift", "--project", "shop", "--code-root", "/"},
       {},
       "The code root / is the root of the file system; "
       "the audit scans only a project's working tree. Give --code-root the folder of the code to audit."},
      {{"drift", "--project", "shop", "--code-root", "/home/.."}, {}, "Give --code-root the folder"},
      {{"drift", "--project", "shop"},
       {{"KESTO_CODE_ROOT", "/home"}},
       "The code root /home is a home directory; "
       "the audit scans only a project's working tree. Set KESTO_CODE_ROOT to the folder of the code to audit."},
  };
  for (const auto& c : cases) {
    auto run = audit(c.args, c.env);
    EXPECT_EQ(run.exit_code, 2) << c.said << "\n" << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(AuditCli, DeepPassThroughTheAssistantProgram) {
  const fs::path prompt_copy = root / "prompt.txt";
  const fs::path assistant = root / "assistant.sh";
  write_file(assistant, "#!/bin/sh\ncat > '" + prompt_copy.string() +
                            "'\necho 'Verdict follows.'\n"
                            "echo '{\"severity\": \"high\", \"confidence\": \"medium\", \"aligned\": false, "
                            "\"summary\": \"Four wrong codes still open the locker.\", \"divergences\": "
                            "[{\"file\": \"src/lockers/pickup.py\", \"description\": \"No lock-out\", "
                            "\"evidence\": \"return code.isdigit()\"}]}'\n");
  ::chmod(assistant.c_str(), 0755);
  auto run = audit(scoped({"--spec", "US-1043", "--agentic", "copilot", "-o", "deep.json"}),
                   {{"KESTO_COPILOT_BIN", assistant.string()}, {"KESTO_COPILOT_ARGS", ""}});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("Using deep audit runner: CopilotRunner(binary="), std::string::npos) << run.err;
  const Value map = json::parse(read_file(cwd / "deep.json"));
  const Value& issues = map["reports"][0]["issues"];
  ASSERT_EQ(issues.size(), 2u) << issues.dump();
  EXPECT_EQ(issues[1]["type"], "behavior");
  EXPECT_EQ(issues[1]["severity"], "high");
  EXPECT_EQ(issues[1]["description"], "Four wrong codes still open the locker.");
  EXPECT_EQ(map["reports"][0]["severity"], "high");

  const std::string prompt = read_file(prompt_copy);
  EXPECT_NE(prompt.find("SPEC ID: US-1043"), std::string::npos);
  EXPECT_NE(prompt.find("### src/lockers/pickup.py\n```\n# US-1043\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("## Test Scenario \u2014 Error path\n```gherkin\n"), std::string::npos);
  EXPECT_EQ(prompt.find("PRIVATE-KEY-do-not-send"), std::string::npos);
  EXPECT_EQ(prompt.find("/etc/hostname"), std::string::npos);
}

}  // namespace
}  // namespace kesto::testing
