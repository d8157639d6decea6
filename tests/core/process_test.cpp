#include "kesto/core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace kesto::process {
namespace {

using namespace std::chrono_literals;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

RunResult sh(const std::string& script, RunOptions options = {}) {
  return run({"/bin/sh", "-c", script}, options);
}

TEST(ProcessRun, PassesInputAndCapturesBothOutputs) {
  RunOptions options;
  options.input = "hello\nworld";
  auto result = sh("cat; echo to-err >&2; exit 0", options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "hello\nworld");
  EXPECT_EQ(result.err, "to-err\n");
}

TEST(ProcessRun, LargeOutputsOnBothStreamsWhileInputIsWritten) {
  // The child writes megabytes to both streams before and while it reads: a reader that
  // drained one pipe at a time would block forever here.
  RunOptions options;
  options.input = std::string(3 * 1024 * 1024, 'x');
  auto result = sh("head -c 2000000 /dev/zero >&2; head -c 2000000 /dev/zero; wc -c", options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err.size(), 2000000u);
  ASSERT_GE(result.out.size(), 2000000u);
  EXPECT_NE(result.out.substr(2000000).find("3145728"), std::string::npos);
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotHurtUs) {
  RunOptions options;
  options.input = std::string(8 * 1024 * 1024, 'y');
  auto result = sh("exec 0<&-; echo done", options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "done\n");
}

TEST(ProcessRun, NoInputMeansEmptyStdin) {
  auto result = sh("cat; echo end");
  EXPECT_EQ(result.out, "end\n");
}

TEST(ProcessRun, ExitStatusAndSignal) {
  auto failed = sh("echo oops >&2; exit 3");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.err, "oops\n");
  auto killed = sh("kill -TERM $$");
  EXPECT_EQ(killed.exit_code, -SIGTERM);
}

TEST(ProcessRun, ResourceLimitsBindTheChildAlone) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  TempDir dir;
  RunOptions options;
  options.limits.address_space_bytes = 512ull << 20;
  options.limits.cpu_time = std::chrono::seconds(30);
  options.input = "from the parent\n";
  options.cwd = dir.path();
  options.env = Environment{{"PATH", "/usr/bin:/bin"}, {"GREETING", "hej"}};
  // Everything a child gets without limits it still gets: input, directory, environment, a
  // process group of its own and default signal actions.
  auto limited =
      sh("ulimit -v; ulimit -t; read line; echo \"$line\"; pwd -P; echo \"$GREETING\"; "
         "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group; kill -PIPE $$",
         options);
  EXPECT_EQ(limited.exit_code, -SIGPIPE) << limited.err;
  EXPECT_EQ(limited.out,
            "524288\n30\nfrom the parent\n" + std::filesystem::canonical(dir.path()).string() + "\nhej\nown-group\n");
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur) << "the limit leaked into this process";

  // A child that allocates past its address space fails instead of taking the machine.
  RunOptions small;
  small.limits.address_space_bytes = 256ull << 20;
  auto greedy = run({"python3", "-c", "b = bytearray(1024 * 1024 * 1024)"}, small);
  EXPECT_NE(greedy.exit_code, 0);
  EXPECT_NE(greedy.err.find("MemoryError"), std::string::npos) << greedy.err;

  // Processor time: SIGXCPU at the limit.
  RunOptions busy;
  busy.limits.cpu_time = std::chrono::seconds(1);
  busy.timeout = std::chrono::seconds(60);
  auto spun = sh("while :; do :; done", busy);
  EXPECT_TRUE(spun.exit_code == -SIGXCPU || spun.exit_code == -SIGKILL) << spun.exit_code;
  EXPECT_EQ(signal_name(SIGXCPU), "SIGXCPU");
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");

  // A program that cannot be started is refused as without limits.
  kesto::testing::write_file(dir / "script.sh", "#!/bin/sh\necho hi\n");
  EXPECT_THROW(run({(dir / "script.sh").string()}, busy), PermissionError);
  EXPECT_THROW(run({"/nonexistent/dir/prog"}, busy), FileNotFoundError);
}

TEST(ProcessRun, ExplicitEnvironmentIsTheWholeEnvironment) {
  ScopedEnv leaked("KESTO_PROCESS_TEST_LEAK", std::string("visible"));
  RunOptions options;
  options.env = Environment{{"PATH", "/usr/bin:/bin"}, {"GREETING", "ciao"}};
  auto result = sh("echo \"$GREETING/${KESTO_PROCESS_TEST_LEAK:-unset}\"", options);
  EXPECT_EQ(result.out, "ciao/unset\n");

  auto inherited = sh("echo \"$KESTO_PROCESS_TEST_LEAK\"");
  EXPECT_EQ(inherited.out, "visible\n");
}

TEST(ProcessRun, WorkingDirectory) {
  TempDir dir;
  RunOptions options;
  options.cwd = dir.path();
  auto result = sh("pwd -P", options);
  EXPECT_EQ(result.out, std::filesystem::canonical(dir.path()).string() + "\n");
  options.cwd = dir / "missing";
  try {
    sh("true", options);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

TEST(ProcessRun, LineSinksSeeEveryLine) {
  std::vector<std::string> out_lines, err_lines;
  RunOptions options;
  options.on_stdout_line = [&](std::string_view l) { out_lines.emplace_back(l); };
  options.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  auto result = sh("printf 'a\\n\\nb\\nlast'; printf 'e1\\n' >&2", options);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "", "b", "last"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"e1"}));
  EXPECT_EQ(result.out, "a\n\nb\nlast");
}

TEST(ProcessRun, TimeoutKillsTheChildAndItsGroupAndKeepsPartialOutput) {
  TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  RunOptions options;
  options.timeout = 300ms;
  try {
    sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait", options);
    FAIL() << "expected a time-out";
  } catch (const TimeoutExpired& e) {
    EXPECT_EQ(e.out(), "started\n");
    EXPECT_NE(std::string(e.what()).find("timed out after 0.3 seconds"), std::string::npos) << e.what();
  }
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with the group; it may linger briefly as a zombie of init.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z") != std::string::npos)
      gone = true;
    else
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessRun, TimeoutAlsoCoversAChildThatClosedItsOutputs) {
  RunOptions options;
  options.timeout = 200ms;
  EXPECT_THROW(sh("exec >/dev/null 2>&1; sleep 30", options), TimeoutExpired);
}

TEST(ProcessRun, MissingProgram) {
  try {
    run({"kesto-no-such-program-here"});
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory: 'kesto-no-such-program-here'");
  }
  EXPECT_THROW(run({"/nonexistent/dir/prog"}), FileNotFoundError);
  EXPECT_THROW(run({}), ValueError);
}

TEST(ProcessRun, NotExecutableIsAPermissionError) {
  TempDir dir;
  kesto::testing::write_file(dir / "script.sh", "#!/bin/sh\necho hi\n");
  EXPECT_THROW(run({(dir / "script.sh").string()}), PermissionError);
}

TEST(ProcessWhich, FindsExecutablesOnTheGivenPath) {
  TempDir dir;
  auto tool = dir / "mytool";
  kesto::testing::write_file(tool, "#!/bin/sh\necho hi\n");
  ::chmod(tool.c_str(), 0755);
  kesto::testing::write_file(dir / "plain", "not executable");
  EXPECT_EQ(which("mytool", "/nonexistent:" + dir.path().string()), tool);
  EXPECT_EQ(which("plain", dir.path().string()), std::nullopt);
  EXPECT_EQ(which("mytool", "/nonexistent"), std::nullopt);
  EXPECT_EQ(which(tool.string()), tool);
  EXPECT_TRUE(which("sh").has_value());
}

TEST(ProcessSibling, FindsTheRunningProgramsNeighbours) {
  auto dir = executable_dir();
  EXPECT_EQ(sibling_executable("core_tests"), dir / "core_tests");
  EXPECT_EQ(sibling_executable("kesto-surely-missing"), std::nullopt);
  EXPECT_EQ(sibling_executable("../core_tests"), std::nullopt);
}

TEST(ShellSplit, Table) {
  struct Case {
    std::string input;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"--no-stream", {"--no-stream"}},
      {"  a   b\tc\nd ", {"a", "b", "c", "d"}},
      {"--model 'gpt 5' -x", {"--model", "gpt 5", "-x"}},
      {"\"a \\\"b\\\" \\$c\"", {"a \"b\" \\$c"}},
      {"a\\ b c", {"a b", "c"}},
      {"'' x", {"", "x"}},
      {"pre'mid'\"post\"", {"premidpost"}},
      {"'it'\\''s'", {"it's"}},
      {"# not a comment", {"#", "not", "a", "comment"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.input), c.words) << c.input;
}

TEST(ShellSplit, UnbalancedInput) {
  for (const char* bad : {"'open", "\"open", "trailing\\"}) EXPECT_THROW(shell_split(bad), ValueError) << bad;
  try {
    shell_split("'x");
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No closing quotation");
  }
}

TEST(ShellJoin, RoundTrips) {
  std::vector<std::string> argv{"copilot", "--no-stream", "a b", "", "it's", "$HOME"};
  EXPECT_EQ(shell_split(shell_join(argv)), argv);
  EXPECT_EQ(shell_join({"copilot", "--no-stream"}), "copilot --no-stream");
}

}  // namespace
}  // namespace kesto::process
