#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/sources/connectors.hpp"
#include "sources_fixtures.hpp"
#include "support/test_support.hpp"

namespace kesto::sources {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;
using kesto::testing::write_file;

std::vector<std::pair<LogLevel, std::string>> lines_of(const LogCapture& capture) {
  std::vector<std::pair<LogLevel, std::string>> out;
  for (const auto& r : capture.from("kesto.sources")) out.emplace_back(r.level, r.message);
  return out;
}

using Lines = std::vector<std::pair<LogLevel, std::string>>;

TEST(Connectors, Registry) {
  EXPECT_EQ(known_kinds(), (std::vector<std::string>{"code", "devops"}));
  EXPECT_EQ(get_connector("jira"), nullptr);
  EXPECT_EQ(get_connector(""), nullptr);
  for (const std::string kind : {"code", "devops"}) {
    const SourceConnector* connector = get_connector(kind);
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(connector->kind(), kind);
    EXPECT_EQ(connector->axis(), kind);
    EXPECT_EQ(get_connector(kind), connector);  // one shared instance
  }
}

TEST(Connectors, CredentialVariableNames) {
  struct Case {
    std::string project, variable;
  };
  for (const Case& c : std::vector<Case>{
           {"my-proj", "AZURE_DEVOPS_PAT_MY_PROJ"},
           {"a--b", "AZURE_DEVOPS_PAT_A_B"},
           {"-x-", "AZURE_DEVOPS_PAT_X"},
           {"", "AZURE_DEVOPS_PAT_"},
           {"---", "AZURE_DEVOPS_PAT_"},
           {"web.v2 app", "AZURE_DEVOPS_PAT_WEB_V2_APP"},
           {"caf\xc3\xa9-1", "AZURE_DEVOPS_PAT_CAF_1"},
       }) {
    EXPECT_EQ(get_connector("devops")->pat_env(c.project), c.variable) << c.project;
    EXPECT_EQ(DEVOPS_PAT_PREFIX + credential_slug(c.project), c.variable) << c.project;
    EXPECT_EQ(get_connector("code")->pat_env(c.project), "") << c.project;
  }
}

TEST(Connectors, IngestPaths) {
  EXPECT_EQ(get_connector("devops")->ingest_path("/store", Value{{"path", "/ignored"}}),
            stdfs::path("/store/devops_mirror/devops"));
  struct Case {
    Value config;
    std::string folder;
  };
  for (const Case& c : std::vector<Case>{
           {Value::object(), "."},
           {Value{{"path", ""}}, "."},
           {Value{{"path", "."}}, "."},
           {Value{{"path", "./src//a/./b/"}}, "src/a/b"},
           {Value{{"path", "../up/./x"}}, "../up/x"},
           {Value{{"path", "/abs//p/"}}, "/abs/p"},
           {Value{{"path", "///r"}}, "/r"},
           {Value{{"path", "/"}}, "/"},
           {Value{{"path", "-rf"}}, "-rf"},
       }) {
    EXPECT_EQ(get_connector("code")->ingest_path("/store", c.config).string(), c.folder) << c.config.dump();
  }
}

TEST(Connectors, CodeExportStartsNothing) {
  LogCapture capture;
  EXPECT_EQ(get_connector("code")->export_source(Value::object(), "/store", "alpha", 600), 0);
  EXPECT_TRUE(capture.records().empty());
}

TEST(RunChild, LogsStdoutThenStderrLineByLine) {
  LogCapture capture;
  int rc = run_child({"/bin/sh", "-c", "printf 'e1\\r\\ne2' >&2; printf 'a\\n\\nb\\rc\\n'; exit 3"}, "job", 10);
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(lines_of(capture), (Lines{
                                   {LogLevel::info, "[job] launching (timeout 10s)"},
                                   {LogLevel::info, "[job] a"},
                                   {LogLevel::info, "[job] "},
                                   {LogLevel::info, "[job] b"},
                                   {LogLevel::info, "[job] c"},
                                   {LogLevel::warning, "[job] e1"},
                                   {LogLevel::warning, "[job] e2"},
                               }));
}

TEST(RunChild, QuietChildrenAndInvalidUtf8) {
  {
    LogCapture capture;
    EXPECT_EQ(run_child({"/bin/sh", "-c", "exit 0"}, "quiet", 5), 0);
    EXPECT_EQ(lines_of(capture), (Lines{{LogLevel::info, "[quiet] launching (timeout 5s)"}}));
  }
  LogCapture capture;
  EXPECT_EQ(run_child({"/bin/sh", "-c", "printf 'ok\\377\\n'"}, "bytes", 5), 0);
  EXPECT_EQ(lines_of(capture).back(), (std::pair<LogLevel, std::string>{LogLevel::info, "[bytes] ok\xef\xbf\xbd"}));
}

TEST(RunChild, EnvironmentIsTheGivenOne) {
  TempDir dir;
  process::Environment env{{"PATH", "/usr/bin:/bin"}, {"ONLY_THIS", "yes"}};
  LogCapture capture;
  EXPECT_EQ(run_child({"/bin/sh", "-c", "echo \"$ONLY_THIS ${HOME:-nohome}\""}, "env", 5, env), 0);
  EXPECT_TRUE(capture.contains("[env] yes nohome"));
}

TEST(RunChild, TimeOutMissingProgramAndSignals) {
  {
    LogCapture capture;
    EXPECT_EQ(run_child({"/bin/sh", "-c", "echo early; echo late >&2; sleep 5"}, "slow", 1), 124);
    EXPECT_EQ(lines_of(capture), (Lines{
                                     {LogLevel::info, "[slow] launching (timeout 1s)"},
                                     {LogLevel::error, "[slow] timed out after 1s \u2014 killed"},
                                 }));
  }
  {
    LogCapture capture;
    EXPECT_EQ(run_child({"/nonexistent/prog", "x"}, "gone", 5), 127);
    EXPECT_EQ(lines_of(capture).back(),
              (std::pair<LogLevel, std::string>{
                  LogLevel::error, "[gone] cannot launch (No such file or directory: '/nonexistent/prog')"}));
  }
  EXPECT_EQ(run_child({"/bin/sh", "-c", "kill -TERM $$"}, "signal", 5), -15);
}

TEST(RunChild, OtherStartFailuresAreRaised) {
  TempDir dir;
  stdfs::path script = dir / "not-executable";
  write_file(script, "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0644);
  EXPECT_THROW(run_child({script.string()}, "perm", 5), PermissionError);
}

class DevopsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::which("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  Value recorded() const { return json::read_file(record); }

  kesto::testing::CleanKestoEnv clean;
  TempDir dir;
  stdfs::path store = dir / "store";
  stdfs::path record = dir / "export-record.json";
  stdfs::path script = kesto::testing::write_exporter_stub(dir / "export_devops.py");
  ScopedEnv exporter{DEVOPS_EXPORTER_ENV, script.string()};
  ScopedEnv record_env{"STUB_EXPORT_RECORD", record.string()};
};

TEST_F(DevopsExport, MissingScript) {
  for (const std::optional<std::string>& configured :
       {std::optional<std::string>(), std::optional<std::string>((dir / "nope.py").string())}) {
    ScopedEnv path(DEVOPS_EXPORTER_ENV, configured);
    std::string expected = configured.value_or(DEFAULT_DEVOPS_EXPORTER);
    if (stdfs::exists(expected)) continue;  // an exporter is installed on this machine
    LogCapture capture;
    EXPECT_EQ(get_connector("devops")->export_source(Value::object(), store, "alpha", 600), 2);
    EXPECT_EQ(lines_of(capture), (Lines{{LogLevel::error, "[devops] exporter not found at " + expected}}));
  }
  EXPECT_FALSE(stdfs::exists(record));
}

TEST_F(DevopsExport, ScriptGetsTheBindingAndInheritsTheCredential) {
  ScopedEnv org("KESTO_DEVOPS_ORG", "env-org");
  ScopedEnv project("KESTO_DEVOPS_PROJECT", "env-project");
  ScopedEnv pat("AZURE_DEVOPS_PAT_ALPHA", "secret");
  LogCapture capture;
  Value config{{"org", "https://dev.example/org"}, {"project", "Board"}, {"root_id", 42}};
  EXPECT_EQ(get_connector("devops")->export_source(config, store, "alpha", 600), 0);
  EXPECT_EQ(recorded(), (Value{{"KESTO_PROJECT", "alpha"},
                               {"KESTO_PERSIST_DIR", store.string()},
                               {"KESTO_DEVOPS_ORG", "https://dev.example/org"},
                               {"KESTO_DEVOPS_PROJECT", "Board"},
                               {"KESTO_DEVOPS_EPIC_ID", "42"},
                               {"AZURE_DEVOPS_PAT_ALPHA", "secret"},
                               {"lock", nullptr}}));
  EXPECT_EQ(lines_of(capture), (Lines{
                                   {LogLevel::info, "[devops-export] launching (timeout 600s)"},
                                   {LogLevel::info, "[devops-export] exported"},
                               }));
  EXPECT_FALSE(capture.contains("secret"));
}

TEST_F(DevopsExport, MissingConfigEntriesFallBack) {
  ScopedEnv org("KESTO_DEVOPS_ORG", "env-org");
  EXPECT_EQ(get_connector("devops")->export_source(Value::object(), store, "alpha", 600), 0);
  Value env = recorded();
  EXPECT_EQ(env["KESTO_DEVOPS_ORG"], "env-org");
  EXPECT_EQ(env["KESTO_DEVOPS_PROJECT"], "");
  EXPECT_EQ(env["KESTO_DEVOPS_EPIC_ID"], "");
}

TEST_F(DevopsExport, ExitCodeOfTheScript) {
  ScopedEnv code("STUB_EXPORT_EXIT", "5");
  EXPECT_EQ(get_connector("devops")->export_source(Value::object(), store, "alpha", 600), 5);
}

}  // namespace
}  // namespace kesto::sources
