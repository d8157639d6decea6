// The tree that `cmake --install` lays under a prefix, as a user gets it: the programs, the data
// folder they read beside them and ONNX Runtime, running from a working folder of their own with
// nothing of the build tree on their library path.

#include <gtest/gtest.h>
#include <algorithm>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "support/program_env.hpp"
#include "support/stdio_session.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Every kesto-* program of this build: the set the installed tree must hold.
std::vector<std::string> built_programs() {
  std::vector<std::string> programs;
  for (const auto& entry : stdfs::directory_iterator(KESTO_BIN_DIR)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("kesto-", 0) == 0 && entry.is_regular_file()) programs.push_back(name);
  }
  std::sort(programs.begin(), programs.end());
  return programs;
}

const std::vector<std::string> kPrograms = built_programs();

class InstalledTree : public ::testing::Test {
 protected:
  // One installation for the whole suite: it copies a few hundred megabytes.
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    process::RunOptions options;
    options.timeout = std::chrono::seconds(240);
    install_ = std::make_unique<process::RunResult>(
        process::run({KESTO_CMAKE_COMMAND, "--install", KESTO_BUILD_DIR, "--prefix", prefix().string()}, options));
  }
  static void TearDownTestSuite() {
    install_.reset();
    root_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(install_->exit_code, 0) << install_->out << install_->err;
    stdfs::create_directories(elsewhere);
  }

  static stdfs::path prefix() { return root_->path() / "opt" / "kesto"; }

  // Runs an installed program in a working folder outside both the prefix and the build tree.
  process::RunResult run_installed(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& input = "") {
    std::vector<std::string> argv{(prefix() / "bin" / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.env = testing::program_environment(user, home);
    options.cwd = elsewhere;
    options.timeout = std::chrono::seconds(120);
    if (!input.empty()) options.input = input;
    return process::run(argv, options);
  }

  TempDir work;
  stdfs::path user = work / "user";
  stdfs::path home = work / "kesto-home";
  stdfs::path elsewhere = work / "somewhere" / "else";

  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<process::RunResult> install_;
};

std::unique_ptr<TempDir> InstalledTree::root_;
std::unique_ptr<process::RunResult> InstalledTree::install_;

TEST_F(InstalledTree, HoldsTheProgramsTheirDataAndOnnxRuntimeUnderThePrefix) {
  std::set<std::string> installed;
  for (const auto& entry : stdfs::directory_iterator(prefix() / "bin"))
    installed.insert(entry.path().filename().string());
  std::set<std::string> expected(kPrograms.begin(), kPrograms.end());
  expected.insert("data");
  EXPECT_EQ(installed, expected) << "the programs and their data, no test or developer tool";

  EXPECT_TRUE(stdfs::is_regular_file(prefix() / "bin" / "data" / "tokenizers" / "cl100k_base.tiktoken"));
  EXPECT_TRUE(stdfs::is_directory(prefix() / "bin" / "data" / "templates"));
  const stdfs::path runtime = prefix() / "lib" / "libonnxruntime.so.1";
  ASSERT_TRUE(stdfs::is_regular_file(runtime));

  // Every library of every program resolves, and ONNX Runtime to the installed copy, not to the
  // one the programs were built with. The embedding programs cannot do without it.
  for (const auto& program : kPrograms) {
    process::RunResult linked = process::run({"ldd", (prefix() / "bin" / program).string()});
    ASSERT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_EQ(linked.out.find("not found"), std::string::npos) << program << ":\n" << linked.out;
    const std::string arrow = "libonnxruntime.so.1 => ";
    std::size_t at = linked.out.find(arrow);
    if (program == "kesto-ingest" || program == "kesto-server") {
      ASSERT_NE(at, std::string::npos) << program << ":\n" << linked.out;
    }
    if (at == std::string::npos) continue;
    at += arrow.size();
    const stdfs::path resolved = linked.out.substr(at, linked.out.find(" (", at) - at);
    EXPECT_EQ(stdfs::weakly_canonical(resolved), stdfs::canonical(runtime)) << program << ":\n" << linked.out;
  }
}

TEST_F(InstalledTree, IngestsAndServesFromAnotherWorkingFolder) {
  const stdfs::path specs = work / "corpus" / "specs";
  write_file(specs / "stories" / "US-1042-nightly-export.md",
             "---\nid: US-1042\ntitle: Nächtlicher Export der Buchungen\nepic: 12\nlifecycle: implemented\n"
             "created: 2026-03-02\nrelated_adrs: [ADR-007]\n---\n## User Story\nAs an operator I want the nightly "
             "CSV export of all bookings so that finance can reconcile the day before 06:00.\n\n"
             "## Acceptance Criteria\n- The export runs at 02:00 and writes one file per station.\n");
  write_file(specs / "adrs" / "ADR-007-rounding.md",
             "---\nid: ADR-007\ntitle: Round half to even on invoice lines\nlifecycle: implemented\n---\n"
             "## Decision\nEvery invoice line rounds half to even, so the nightly export (US-1042) sums exactly.\n");

  process::RunResult ingested = run_installed("kesto-ingest", {"specs", "--path", specs.string()});
  ASSERT_EQ(ingested.exit_code, 0) << ingested.out << ingested.err;
  EXPECT_TRUE(stdfs::is_directory(home / "data")) << "the store lies in the Kesto home, not in the working folder";

  process::RunResult served = run_installed(
      "kesto-server", {"--force-stdio"},
      testing::stdio_session("install-test", {testing::tool_call(2, "get_spec", Value{{"spec_id", "US-1042"}})},
                             "2025-06-18"));
  ASSERT_EQ(served.exit_code, 0) << served.out << served.err;

  auto replies = testing::replies_by_id(served.out);
  ASSERT_TRUE(replies.count(1)) << served.out << served.err;
  EXPECT_EQ(replies[1]["result"]["serverInfo"]["name"], "kesto");
  ASSERT_TRUE(replies.count(2)) << served.out << served.err;
  const Value& found = replies[2]["result"];
  EXPECT_FALSE(found["isError"].get<bool>()) << found.dump();
  EXPECT_EQ(found["structuredContent"]["match"], "exact") << found.dump();
  EXPECT_NE(found["structuredContent"]["hits"][0]["text"].get<std::string>().find("nightly CSV export"),
            std::string::npos)
      << found.dump();
  EXPECT_TRUE(stdfs::is_empty(elsewhere)) << "nothing is written into the working folder";
}

}  // namespace
}  // namespace kesto
