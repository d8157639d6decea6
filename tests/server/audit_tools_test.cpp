// The spec audit tools over a project that the real kesto-ingest filled: the cheap report of one
// spec or of every implemented spec, the deep check through a scripted assistant program or in
// its absence, and the refusals that name the spec; and the user guide's answer in that store,
// where it was never seeded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <httplib.h>

#include <chrono>
#include <thread>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/mcp/http.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/state.hpp"
#include "mcp/http_harness.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const std::string kIngest = KESTO_BIN_DIR "/kesto-ingest";
const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

class AuditTools : public testing::IsolatedHomeTest {
 protected:
  fs::path home = work.path() / "kesto-home";
  fs::path store = home / "data";
  fs::path code = work.path() / "repo";
  ServerState state;
  std::unique_ptr<mcp::McpServer> mcp;

  void SetUp() override {
    const fs::path specs = work.path() / "specs";
    write_file(specs / "stories/US-1042-reserve.md",
               "---\nid: US-1042\ntitle: Réserver un casier\nlifecycle: implemented\n"
               "related_files: [src/lockers/reserve.py, src/lockers/gone.py]\n---\n## User Story\nAs a courier I "
               "reserve the smallest free locker.\n\n## Acceptance Criteria\n- Smallest free locker first.\n");
    write_file(specs / "stories/US-1043-pickup.md",
               "---\nid: US-1043\ntitle: Pickup code\nlifecycle: implemented\nrelated_files: [src/lockers/pickup.py]\n"
               "---\n## Acceptance Summary\nThree wrong codes lock the keypad for 5 minutes.\n");
    write_file(specs / "adrs/ADR-007-store.md",
               "---\nid: ADR-007\ntitle: Reservations in SQLite\nlifecycle: as-is\n---\n## Context\nOffline "
               "stations.\n\n## Decision\nSQLite per station.\n\n## Consequences\nSync when online.\n");
    write_file(code / "src/lockers/reserve.py", "# US-1042\ndef reserve(size): ...\n");
    write_file(code / "src/lockers/pickup.py", "# US-1043\ndef open_locker(code): return True\n");
    write_file(code / "docs/runbook.md", "See US-1043.\n");

    process::RunOptions options;
    options.env = testing::program_environment(user.path(), home);
    options.cwd = work.path();
    options.timeout = std::chrono::milliseconds(120000);
    auto run =
        process::run({kIngest, "specs", "--path", specs.string(), "--project", "shop", "--full", "--yes"}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    serve_code_root(code);
  }

  // Serves the ingested project with `code_root` as the settings' code root.
  void serve_code_root(const fs::path& code_root) {
    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", "shop"},
                                                      {"environment", "dev"},
                                                      {"embed_model", kModel},
                                                      {"code_embed_model", kModel},
                                                      {"rerank_enabled", false},
                                                      {"query_expansion_enabled", false},
                                                      {"query_cache_ttl", 0},
                                                      {"code_root", code_root.string()}};
    const Settings settings = Settings::build(SettingsSources{values, std::vector<fs::path>{}});
    state.set_settings(settings);
    state.set_system(state.build(settings));
    state.set_local_transport(true);
    mcp = make_server(state);
  }

  Value call(const std::string& tool, Value arguments, const mcp::RequestContext& local = {}) {
    Value result = mcp->tools().call(tool, arguments, local);
    EXPECT_FALSE(result["isError"].get<bool>()) << tool << ": " << result.dump();
    return result["structuredContent"];
  }
};

TEST_F(AuditTools, CheapReportOfOneSpec) {
  Value report = call("audit_spec", Value{{"spec_id", "US-1042"}});
  EXPECT_EQ(report["spec_id"], "US-1042");
  EXPECT_EQ(report["severity"], "high");
  EXPECT_EQ(report["has_drift"], true);
  // The story keeps its kind through staging, so its template is checked as well.
  ASSERT_EQ(report["issues"].size(), 2u) << report;
  EXPECT_EQ(report["issues"][0]["description"],
            "Spec US-1042 is `implemented` but 1 of 2 declared files are missing from the working tree.");
  EXPECT_EQ(report["kind"], "story");
  EXPECT_EQ(report["issues"][1]["type"], "template");

  Value missing = call("audit_spec", Value{{"spec_id", "US-9999"}});
  EXPECT_EQ(missing, (Value{{"error", "Spec US-9999 not found in the active project's specs collection."},
                            {"spec_id", "US-9999"}}));
  Value behavior_missing = call("audit_spec_behavior", Value{{"spec_id", "US-9999"}});
  EXPECT_EQ(behavior_missing["error"], "Spec US-9999 not found in the active project's specs collection.");
}

TEST_F(AuditTools, ImplementedSpecsSweep) {
  Value sweep = call("audit_implemented_specs", Value::object());
  EXPECT_EQ(sweep["project"], "shop");
  EXPECT_EQ(sweep["environment"], "dev");
  EXPECT_EQ(sweep["total_audited"], 2);
  EXPECT_EQ(sweep["with_drift"], 2);
  std::vector<std::string> ids;
  for (const auto& r : sweep["reports"]) ids.push_back(r["spec_id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"US-1042", "US-1043"}));
}

TEST_F(AuditTools, ResultsNameTheRootTheyScanned) {
  const std::string root = fs::canonical(code).string();
  EXPECT_EQ(call("audit_spec", Value{{"spec_id", "US-1043"}})["code_root"], root);
  EXPECT_EQ(call("audit_implemented_specs", Value::object())["code_root"], root);
}

// A code root that is the whole disk or a home directory is refused before anything is read,
// with a message that names the setting to change.
TEST_F(AuditTools, ABroadCodeRootIsRefusedAtOnce) {
  for (const fs::path& broad : {fs::path("/"), fs::path("/root"), fs::path("/home"), user.path()}) {
    serve_code_root(broad);
    for (const char* tool : {"audit_spec", "audit_implemented_specs"}) {
      Value result = mcp->tools().call(tool, Value{{"spec_id", "US-1043"}}, mcp::RequestContext{});
      EXPECT_EQ(result["isError"], true) << broad << " " << tool;
      const std::string text = result["content"][0]["text"];
      EXPECT_NE(text.find("KESTO_CODE_ROOT"), std::string::npos) << text;
      EXPECT_NE(text.find(fs::weakly_canonical(broad).string()), std::string::npos) << text;
    }
  }
}

// With the code root above Kesto's own folders, the store and the staging copies of the specs
// are not taken for code that mentions them.
TEST_F(AuditTools, KestoOwnFoldersAreNotPartOfTheCodeTree) {
  testing::ScopedEnv kesto_home("KESTO_HOME", home.string());
  serve_code_root(work.path());
  Value report = call("audit_spec", Value{{"spec_id", "US-1043"}});
  std::vector<std::string> under;
  for (const auto& issue : report["issues"]) {
    if (issue["type"] == "coverage_under") {
      for (const auto& path : issue["details"]["under_claimed"]) under.push_back(path);
    }
  }
  EXPECT_EQ(under, (std::vector<std::string>{"repo/docs/runbook.md", "repo/src/lockers/pickup.py",
                                             "specs/stories/US-1043-pickup.md"}));
}

TEST_F(AuditTools, ACancelledCallStopsItsScan) {
  std::stop_source source;
  source.request_stop();
  mcp::RequestContext cancelled;
  cancelled.stop = source.get_token();
  for (const char* tool : {"audit_spec", "audit_implemented_specs"}) {
    Value result = mcp->tools().call(tool, Value{{"spec_id", "US-1043"}}, cancelled);
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find("cancelled"), std::string::npos) << result;
  }
}

// Over Streamable HTTP, a client that starts the scan of a large code tree and closes its
// connection, with no cancellation and no DELETE of its session, stops the scan: the call ends
// as cancelled instead of reading the rest of the tree for no one.
TEST_F(AuditTools, AScanStopsWhenItsClientHangsUp) {
  for (int folder = 0; folder < 3000; ++folder) {
    const fs::path dir = code / "vendor" / ("pkg" + std::to_string(folder));
    for (int file = 0; file < 3; ++file) {
      write_file(dir / ("mod" + std::to_string(file) + ".py"),
                 "# Lagerbestand für Filiale " + std::to_string(folder) + "\ndef stock():\n    return 0\n");
    }
  }
  LogCapture log(LogLevel::debug);
  mcp::HttpOptions options;
  options.access_log = true;
  mcp::StreamableHttpServer http(*mcp, options);
  const int port = http.bind("127.0.0.1", 0);
  std::thread serving([&] { http.run(); });
  auto answered_posts = [&] {
    std::size_t n = 0;
    for (const auto& record : log.records()) n += record.message.find("\"POST /mcp\"") != std::string::npos;
    return n;
  };

  httplib::Client client("127.0.0.1", port);
  const std::string init = json::dump(mcp::testing::initialize_request());
  auto opened = client.Post("/mcp", init, "application/json");
  ASSERT_TRUE(opened && opened->status == 200);
  const std::string session = opened->get_header_value("Mcp-Session-Id");
  client.Post("/mcp", {{"Mcp-Session-Id", session}}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
              "application/json");
  const std::size_t before = answered_posts();

  const std::string body = json::dump(mcp::testing::call_request(2, "audit_spec", Value{{"spec_id", "US-1043"}}));
  {
    mcp::testing::RawConnection hanging_up(port);
    ASSERT_TRUE(hanging_up.valid());
    ASSERT_TRUE(hanging_up.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + session +
                                "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  // The call has ended once its request is in the access log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answered_posts() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http.stop();
  serving.join();
  ASSERT_GT(answered_posts(), before) << "the call never ended";
  // Cancelled mid-scan, or dropped before it started when the hang-up was seen first.
  EXPECT_TRUE(log.contains("the scan was cancelled by its client") || log.contains("dropped unrun"));
}

// The server of a store where the user guide was never seeded: its empty answer names the command
// that seeds it.
TEST_F(AuditTools, TheUserGuideBeforeItIsSeededSaysHowToSeedIt) {
  Value docs = call("kesto_docs", Value{{"question", "how do I ingest specs?"}});
  EXPECT_EQ(docs["hits"], Value::array());
  EXPECT_NE(docs["hint"].get<std::string>().find("run `kesto-admin seed-help`"), std::string::npos) << docs;
}

TEST_F(AuditTools, DeepCheckWithoutARunnerAddsOneFinding) {
  testing::ScopedEnv bin("KESTO_COPILOT_BIN", std::string("kesto-no-such-assistant"));
  Value report = call("audit_spec", Value{{"spec_id", "US-1043"}, {"deep", true}, {"model", "copilot"}});
  const Value& issues = report["issues"];
  ASSERT_FALSE(issues.empty());
  const Value& last = issues.back();
  EXPECT_EQ(last["type"], "behavior");
  EXPECT_EQ(last["severity"], "low");
  EXPECT_NE(last["description"].get<std::string>().find("kesto-no-such-assistant"), std::string::npos);

  Value alone = call("audit_spec_behavior", Value{{"spec_id", "US-1043"}, {"model", "copilot"}});
  EXPECT_EQ(alone["has_drift"], true);
  EXPECT_EQ(alone["severity"], "low");
  ASSERT_EQ(alone["issues"].size(), 1u);

  Value refused = call("audit_spec", Value{{"spec_id", "US-1043"}, {"deep", true}, {"model", "no-such-family-xyz"}});
  EXPECT_EQ(refused["spec_id"], "US-1043");
  EXPECT_TRUE(refused["error"].is_string());
}

TEST_F(AuditTools, DeepCheckThroughTheAssistantProgram) {
  const fs::path assistant = work.path() / "assistant.sh";
  write_file(assistant,
             "#!/bin/sh\ncat > /dev/null\necho '{\"severity\": \"high\", \"confidence\": \"high\", \"aligned\": false, "
             "\"summary\": \"Wrong codes never lock the keypad.\"}'\n");
  ::chmod(assistant.c_str(), 0755);
  testing::ScopedEnv bin("KESTO_COPILOT_BIN", assistant.string());
  testing::ScopedEnv args("KESTO_COPILOT_ARGS", std::string(""));

  Value report = call("audit_spec", Value{{"spec_id", "US-1043"}, {"deep", true}, {"model", "copilot"}});
  EXPECT_EQ(report["severity"], "high");
  EXPECT_EQ(report["issues"].back()["description"], "Wrong codes never lock the keypad.");
  EXPECT_EQ(report["issues"][0]["type"], "coverage_under");  // docs/runbook.md names it, undeclared

  Value alone = call("audit_spec_behavior", Value{{"spec_id", "US-1043"}, {"model", "copilot"}});
  EXPECT_EQ(alone["spec_id"], "US-1043");
  EXPECT_EQ(alone["severity"], "high");
  ASSERT_EQ(alone["issues"].size(), 1u);
  EXPECT_EQ(alone["issues"][0]["details"]["confidence"], "high");

  // A spec that is not implemented is not sent: no finding.
  Value adr = call("audit_spec_behavior", Value{{"spec_id", "ADR-007"}, {"model", "copilot"}});
  EXPECT_EQ(adr["has_drift"], false);
  EXPECT_EQ(adr["severity"], "none");
}

}  // namespace
}  // namespace kesto::server
