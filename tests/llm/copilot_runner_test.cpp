#include "kesto/llm/copilot_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kesto/llm/model_output.hpp"
#include "support/test_support.hpp"

namespace kesto::llm {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

// A stand-in for the assistant program; FAKE_MODE picks its behaviour.
std::string write_fake_program(const TempDir& dir) {
  auto path = dir / "fake-copilot";
  kesto::testing::write_file(path,
                             "#!/bin/sh\n"
                             "case \"$FAKE_MODE\" in\n"
                             "  args) for a in \"$@\"; do printf '[%s]' \"$a\"; done ;;\n"
                             "  fail) echo '   boom happened   ' >&2; exit 7 ;;\n"
                             "  longfail) head -c 2000 /dev/zero | tr '\\0' 'e' >&2; exit 1 ;;\n"
                             "  sleep) sleep 30 ;;\n"
                             "  json) cat >/dev/null; printf 'Result:\\n```json\\n{\"ok\": true}\\n```\\n' ;;\n"
                             "  *) cat ;;\n"
                             "esac\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CopilotRunnerError& e) {
    return e.what();
  }
  return "<no CopilotRunnerError>";
}

TEST(CopilotRunner, DefaultsFromTheEnvironment) {
  CleanKestoEnv clean;
  CopilotRunner defaults;
  EXPECT_EQ(defaults.binary(), "copilot");
  EXPECT_EQ(defaults.extra_args(), std::vector<std::string>{"--no-stream"});
  EXPECT_TRUE(defaults.use_stdin());
  EXPECT_EQ(defaults.timeout(), 180);
  EXPECT_EQ(defaults.describe(),
            "CopilotRunner(binary='copilot', extra_args=['--no-stream'], use_stdin=True, timeout=180s)");

  ScopedEnv bin("KESTO_COPILOT_BIN", std::string("/opt/tool"));
  ScopedEnv args("KESTO_COPILOT_ARGS", std::string("--model 'x y' -q"));
  ScopedEnv in("KESTO_COPILOT_STDIN", std::string("0"));
  ScopedEnv timeout("KESTO_COPILOT_TIMEOUT", std::string(" 30 "));
  CopilotRunner configured(std::string(""));
  EXPECT_EQ(configured.binary(), "/opt/tool");
  EXPECT_EQ(configured.extra_args(), (std::vector<std::string>{"--model", "x y", "-q"}));
  EXPECT_FALSE(configured.use_stdin());
  EXPECT_EQ(configured.timeout(), 30);

  CopilotRunner explicit_options(std::string("tool"), std::vector<std::string>{}, true, 5);
  EXPECT_EQ(explicit_options.binary(), "tool");
  EXPECT_TRUE(explicit_options.extra_args().empty());
  EXPECT_EQ(explicit_options.timeout(), 5);
}

TEST(CopilotRunner, EmptyArgsAndBadTimeout) {
  CleanKestoEnv clean;
  {
    ScopedEnv args("KESTO_COPILOT_ARGS", std::string(""));
    EXPECT_TRUE(CopilotRunner().extra_args().empty());
  }
  ScopedEnv timeout("KESTO_COPILOT_TIMEOUT", std::string("soon"));
  try {
    CopilotRunner runner;
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "not a whole number: 'soon'");
  }
}

class FakeCopilot : public ::testing::Test {
 protected:
  CleanKestoEnv clean;
  TempDir dir;
  std::string program = write_fake_program(dir);
};

TEST_F(FakeCopilot, PromptOnStdinAndOutputUnchanged) {
  CopilotRunner runner(program, std::vector<std::string>{}, true, 20);
  EXPECT_TRUE(runner.is_available());
  EXPECT_EQ(runner.run("  line one\n---\nline two\n\n"), "  line one\n---\nline two\n\n");
}

TEST_F(FakeCopilot, PromptAsLastArgument) {
  ScopedEnv mode("FAKE_MODE", std::string("args"));
  CopilotRunner runner(program, std::vector<std::string>{"--no-stream", "-p"}, false, 20);
  EXPECT_EQ(runner.run("the prompt"), "[--no-stream][-p][the prompt]");
}

TEST_F(FakeCopilot, NonZeroExit) {
  ScopedEnv mode("FAKE_MODE", std::string("fail"));
  CopilotRunner runner(program, std::vector<std::string>{}, true, 20);
  EXPECT_EQ(error_of([&] { runner.run("q"); }), "Copilot CLI exited with code 7: boom happened");
  ScopedEnv longer("FAKE_MODE", std::string("longfail"));
  EXPECT_EQ(error_of([&] { runner.run("q"); }), "Copilot CLI exited with code 1: " + std::string(500, 'e'));
}

TEST_F(FakeCopilot, TimeOut) {
  ScopedEnv mode("FAKE_MODE", std::string("sleep"));
  CopilotRunner runner(program, std::vector<std::string>{}, true, 1);
  EXPECT_EQ(error_of([&] { runner.run("q"); }), "Copilot CLI timed out after 1s");
}

TEST_F(FakeCopilot, RunJson) {
  ScopedEnv mode("FAKE_MODE", std::string("json"));
  CopilotRunner runner(program, std::vector<std::string>{}, true, 20);
  EXPECT_EQ(runner.run_json("q"), Value({{"ok", true}}));
}

TEST(CopilotRunner, MissingProgram) {
  CleanKestoEnv clean;
  CopilotRunner runner(std::string("kesto-no-such-assistant"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(runner.is_available());
  EXPECT_EQ(error_of([&] { runner.run("q"); }),
            "Copilot CLI not found: 'kesto-no-such-assistant'. Install it or set KESTO_COPILOT_BIN.");
}

}  // namespace
}  // namespace kesto::llm
