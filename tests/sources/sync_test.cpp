#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/sync.hpp"
#include "sources_fixtures.hpp"
#include "support/test_support.hpp"

namespace kesto::sources {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::recorded_args;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> messages(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.from("kesto.sources")) out.push_back(r.message);
  return out;
}

bool has_line(const LogCapture& capture, LogLevel level, const std::string& message) {
  for (const auto& r : capture.from("kesto.sources")) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

class Sync : public kesto::testing::IsolatedHomeTest {
 protected:
  SourceBinding bind(const std::string& kind, Value config = Value::object()) {
    SourceBinding b{"alpha", kind};
    b.config = std::move(config);
    put_binding(store, b);
    return b;
  }
  std::optional<double> last_run(const std::string& kind) const { return get_binding(store, "alpha", kind)->last_run; }
  bool ingest_ran() const { return stdfs::exists(record.string() + ".args"); }
  std::string recorded_env() const { return read_file(record.string() + ".env"); }

  TempDir dir;
  stdfs::path store = dir / "store";
  stdfs::path record = dir / "ingest-record";
  stdfs::path ingest = kesto::testing::write_ingest_stub(dir / "kesto-ingest");
  ScopedEnv record_env{"STUB_RECORD", record.string()};
};

TEST_F(Sync, UnknownKind) {
  SourceBinding b = bind("jira");
  LogCapture capture;
  EXPECT_EQ(sync_binding(b, store, "dev", 600, ingest), 3);
  EXPECT_EQ(messages(capture), (std::vector<std::string>{"no connector for kind 'jira'"}));
  EXPECT_FALSE(ingest_ran());
  EXPECT_FALSE(last_run("jira").has_value());
}

TEST_F(Sync, CodeBindingIngestsTheFolderWhereItLies) {
  SourceBinding b = bind("code", Value{{"path", "rel//src/"}});
  ScopedEnv graph("KESTO_GRAPH_ENABLED", "1");
  ScopedEnv other_store("KESTO_PERSIST_DIR", "/elsewhere");
  LogCapture capture;
  double before = now_seconds();
  EXPECT_EQ(sync_binding(b, store, "prd", DEFAULT_SYNC_TIMEOUT, ingest), 0);
  double after = now_seconds();
  EXPECT_EQ(recorded_args(record),
            (std::vector<std::string>{"code", "--path=rel/src", "--project", "alpha", "--env", "prd"}));
  EXPECT_EQ(recorded_env(), "KESTO_PERSIST_DIR=" + store.string() + "\nKESTO_GRAPH_ENABLED=0\n");
  EXPECT_EQ(messages(capture), (std::vector<std::string>{
                                   "[code] launching (timeout 600s)",
                                   "[code] stub out",
                                   "[code] stub err",
                               }));
  EXPECT_TRUE(has_line(capture, LogLevel::warning, "[code] stub err"));
  std::optional<double> stamped = last_run("code");
  ASSERT_TRUE(stamped.has_value());
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);
}

TEST_F(Sync, CodeBindingPathsReachTheIngestAsOneArgument) {
  struct Case {
    Value config;
    std::string argument;
  };
  for (const Case& c : std::vector<Case>{
           {Value::object(), "--path=."},
           {Value{{"path", "-rf"}}, "--path=-rf"},
           {Value{{"path", "/abs/with space"}}, "--path=/abs/with space"},
       }) {
    SourceBinding b = bind("code", c.config);
    EXPECT_EQ(sync_binding(b, store, "dev", 600, ingest), 0);
    EXPECT_EQ(recorded_args(record).at(1), c.argument);
  }
}

TEST_F(Sync, FailedIngestLeavesTheLastRun) {
  SourceBinding b = bind("code", Value{{"path", "/src"}});
  set_last_run(store, "alpha", "code", 100.0);
  for (const char* code : {"1", "2", "9"}) {
    ScopedEnv exit_code("STUB_EXIT", code);
    EXPECT_EQ(sync_binding(b, store, "dev", 600, ingest), std::stoi(code));
    EXPECT_EQ(last_run("code"), 100.0);
  }
}

TEST_F(Sync, TimedOutIngest) {
  SourceBinding b = bind("code", Value{{"path", "/src"}});
  ScopedEnv slow("STUB_SLEEP", "5");
  LogCapture capture;
  EXPECT_EQ(sync_binding(b, store, "dev", 1, ingest), 124);
  EXPECT_EQ(messages(capture), (std::vector<std::string>{
                                   "[code] launching (timeout 1s)",
                                   "[code] timed out after 1s \u2014 killed",
                               }));
  EXPECT_FALSE(last_run("code").has_value());
}

TEST_F(Sync, MissingIngestProgram) {
  SourceBinding b = bind("code", Value{{"path", "/src"}});
  LogCapture capture;
  EXPECT_EQ(sync_binding(b, store, "dev", 600, dir / "no-such-ingest"), 127);
  EXPECT_EQ(messages(capture).back(),
            "[code] cannot launch (No such file or directory: '" + (dir / "no-such-ingest").string() + "')");
  EXPECT_FALSE(last_run("code").has_value());
}

TEST_F(Sync, DevopsWithoutExporterSkipsTheIngest) {
  SourceBinding b = bind("devops", Value{{"root_id", 7}});
  stdfs::path missing = dir / "export_devops.py";
  ScopedEnv exporter(DEVOPS_EXPORTER_ENV, missing.string());
  LogCapture capture;
  EXPECT_EQ(sync_binding(b, store, "dev", 600, ingest), 2);
  EXPECT_EQ(messages(capture), (std::vector<std::string>{
                                   "[devops] exporter not found at " + missing.string(),
                                   "[devops] export failed (rc=2); skipping ingest",
                               }));
  EXPECT_FALSE(ingest_ran());
  EXPECT_FALSE(last_run("devops").has_value());
}

class DevopsSync : public Sync {
 protected:
  void SetUp() override {
    if (!process::which("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  stdfs::path export_record = dir / "export-record.json";
  stdfs::path script = kesto::testing::write_exporter_stub(dir / "export_devops.py");
  ScopedEnv exporter{DEVOPS_EXPORTER_ENV, script.string()};
  ScopedEnv export_record_env{"STUB_EXPORT_RECORD", export_record.string()};
};

TEST_F(DevopsSync, ExportThenIngestOfTheMirror) {
  SourceBinding b = bind("devops", Value{{"root_id", 7}, {"org", "o"}, {"project", "p"}});
  ScopedEnv mirror("STUB_EXPORT_MIRROR", "1");
  LogCapture capture;
  EXPECT_EQ(sync_binding(b, store, "dev", DEFAULT_SYNC_TIMEOUT, ingest), 0);
  EXPECT_EQ(json::read_file(export_record)["KESTO_DEVOPS_EPIC_ID"], "7");
  EXPECT_TRUE(stdfs::is_directory(store / "devops_mirror" / "devops"));
  EXPECT_EQ(recorded_args(record),
            (std::vector<std::string>{"devops", "--path=" + (store / "devops_mirror" / "devops").string(), "--project",
                                      "alpha", "--env", "dev"}));
  EXPECT_EQ(messages(capture), (std::vector<std::string>{
                                   "[devops-export] launching (timeout 600s)",
                                   "[devops-export] exported",
                                   "[devops] launching (timeout 600s)",
                                   "[devops] stub out",
                                   "[devops] stub err",
                               }));
  EXPECT_TRUE(last_run("devops").has_value());
}

TEST_F(DevopsSync, FailedExportSkipsTheIngest) {
  SourceBinding b = bind("devops");
  ScopedEnv code("STUB_EXPORT_EXIT", "4");
  LogCapture capture;
  EXPECT_EQ(sync_binding(b, store, "dev", 600, ingest), 4);
  EXPECT_TRUE(has_line(capture, LogLevel::error, "[devops] export failed (rc=4); skipping ingest"));
  EXPECT_FALSE(ingest_ran());
  EXPECT_FALSE(last_run("devops").has_value());
}

// The same syncs against the real ingestion program, once it is built beside the tests'
// programs. These cases need no embedding model: each ends before anything is embedded.
class RealIngestSync : public DevopsSync {
 protected:
  void SetUp() override {
    DevopsSync::SetUp();
    if (IsSkipped()) return;
    if (::access(real.c_str(), X_OK) != 0) GTEST_SKIP() << "kesto-ingest is not built at " << real;
  }
  stdfs::path real = stdfs::path(KESTO_BIN_DIR) / "kesto-ingest";
};

TEST_F(RealIngestSync, NothingToIngestIsAFailure) {
  stdfs::create_directories(dir / "empty");
  SourceBinding b = bind("code", Value{{"path", (dir / "empty").string()}});
  EXPECT_EQ(sync_binding(b, store, "dev", 120, real), 1);
  EXPECT_FALSE(last_run("code").has_value());
}

TEST_F(RealIngestSync, RefusedArgumentsGiveTwo) {
  SourceBinding b{"Not A Slug", "code"};
  b.config = Value{{"path", dir.path().string()}};
  put_binding(store, b);
  LogCapture capture;
  EXPECT_EQ(sync_binding(b, store, "dev", 120, real), 2);
  EXPECT_FALSE(get_binding(store, "Not A Slug", "code")->last_run.has_value());
}

TEST_F(RealIngestSync, ExportWithoutMirrorFailsTheIngest) {
  SourceBinding b = bind("devops", Value{{"root_id", 7}});
  LogCapture capture;
  int rc = sync_binding(b, store, "dev", 120, real);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(capture.contains("[devops-export] exported"));
  EXPECT_TRUE(capture.contains("[devops] launching (timeout 120s)"));
  EXPECT_FALSE(last_run("devops").has_value());
}

}  // namespace
}  // namespace kesto::sources
