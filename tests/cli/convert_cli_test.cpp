// kesto-convert end to end: the real binary for its flows, outputs and exit codes, and the
// command in process with a fake runner for the review gate.

#include <gtest/gtest.h>

#include "kesto/cli/convert_cli.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/preingest/source_index.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kConvert = KESTO_BIN_DIR "/kesto-convert";
const stdfs::path kDocs = stdfs::path(KESTO_TEST_FIXTURES) / "preingest";

class ConvertCli : public ::testing::Test {
 protected:
  testing::TempDir root;
  stdfs::path home = root / "home";
  stdfs::path staging = home / "staging";
  stdfs::path raw = root / "raw";
  process::Environment env;

  void SetUp() override {
    stdfs::create_directories(home);
    stdfs::create_directories(raw);
    stdfs::create_directories(root / "work");
    const char* path = std::getenv("PATH");
    env = {{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", (root / "user").string()}, {"KESTO_HOME", home.string()}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
  }

  process::RunResult convert(std::vector<std::string> args, const process::Environment& extra = {}) {
    args.insert(args.begin(), kConvert);
    process::RunOptions options;
    options.env = env;
    for (const auto& [k, v] : extra) (*options.env)[k] = v;
    options.cwd = root / "work";
    options.timeout = std::chrono::milliseconds(240000);
    return process::run(args, options);
  }

  std::vector<std::string> base(const std::string& axis = "specs") { return {"--axis", axis, "--project", "payments"}; }
  std::vector<std::string> with_src(const stdfs::path& src, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--src", src.string(), "--axis", "specs", "--project", "payments"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  stdfs::path axis_dir() { return staging / "payments" / "specs"; }
  std::string key_of(const stdfs::path& src) {
    testing::ScopedEnv h("KESTO_HOME", home.string());
    return preingest::source_index::source_key(src);
  }
};

TEST_F(ConvertCli, RefusesBadArgumentsWithExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--project", "payments"}, "the following arguments are required: --axis"},
           {{"--axis", "specs"}, "the following arguments are required: --project"},
           {{"--axis", "wiki", "--project", "payments"}, "argument --axis: invalid choice: 'wiki'"},
           {{"--axis", "code", "--project", "../data", "--clean"},
            "argument --project: Invalid project slug '../data'"},
           {{"--axis", "code", "--project", "Payments"}, "Invalid project slug 'Payments'"},
           {{"--axis", "specs", "--project", "payments", "--fail-threshold", "many"},
            "argument --fail-threshold: invalid int value: 'many'"},
           {{"--axis", "specs", "--project", "payments", "--agentic"}, "argument --agentic: expected one argument"},
           {{"--axis", "specs", "--project", "payments", "--frobnicate"}, "unrecognized arguments: --frobnicate"}}) {
    auto r = convert(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find("usage: kesto-convert"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto help = convert({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Convert a source directory to Markdown staging for kesto-ingest."), std::string::npos);
}

TEST_F(ConvertCli, AProjectThatLeavesTheStagingTreeDeletesNothing) {
  write_file(home / "data" / "code" / "keep.md", "the store's own file");
  auto r = convert({"--axis", "code", "--project", "../data", "--clean"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(read_file(home / "data" / "code" / "keep.md"), "the store's own file");
  auto p = convert({"--axis", "code", "--project", "../data", "--prune-orphans"});
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_TRUE(stdfs::exists(home / "data" / "code" / "keep.md"));
}

TEST_F(ConvertCli, ConvertsReportsRegistersAndShowsTheStatus) {
  auto empty = convert(base("bugs"));
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_NE(empty.err.find("ERROR --src is required unless --status or --dry-run is set"), std::string::npos);
  auto none = convert({"--status", "--axis", "specs", "--project", "payments"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "No sources staged for 'specs' under " + axis_dir().string() + "\n");

  write_file(raw / "ADR-007-retry-budget.md", "# ADR-007\n\nCaptures retry three times (BUG-2291).\n");
  write_file(raw / "guide" / "runbook.txt", "Replay the capture_pending queue after a fix of US-1042.\n");
  write_file(raw / "logo.exe", "MZ");
  auto r = convert(with_src(raw));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string key = key_of(raw);
  const stdfs::path sub = axis_dir() / key;
  const stdfs::path manifest = staging / "payments" / ("specs." + key + ".manifest.json");
  const stdfs::path index = staging / "payments" / "specs.sources.json";
  EXPECT_EQ(r.out, "## Pre-ingest conversion report\n- Source : " + raw.string() + "\n- Staging: " + sub.string() +
                       "\n- Total  : 3 file(s)  |  OK: 2  |  Flagged: 0  |  Skipped: 1  |  Errors: 0\n\n"
                       "### Skipped (1 file(s) \u2014 unsupported extension)\n  - logo.exe\n\n"
                       "**\u2705 Ready to ingest**\n\nStaging manifest saved: " +
                       manifest.string() + "\nSource registered as '" + key + "' in " + index.string() + "\n");
  EXPECT_NE(r.err.find("INFO Staging '" + raw.string() + "' -> " + sub.string()), std::string::npos) << r.err;
  EXPECT_TRUE(stdfs::exists(sub / "guide" / "runbook.md"));
  Value entry = json::read_file(index)["sources"][key];
  EXPECT_EQ(entry["file_count"], 2);
  EXPECT_EQ(entry["path"], raw.string());

  auto status = convert({"--status", "--axis", "specs", "--project", "payments", "--src", raw.string(), "--clean"});
  EXPECT_EQ(status.exit_code, 0);
  const std::string last = entry["last_convert"].get<std::string>();
  EXPECT_EQ(status.out, "Staging: " + axis_dir().string() + "\n  " + key + "\n    source      : " + raw.string() +
                            "\n    last convert: " + last + "\n    staged files: 2\n");
  EXPECT_TRUE(stdfs::exists(sub)) << "--status deletes nothing";
}

TEST_F(ConvertCli, StatusPruneAndWipeOfOrphans) {
  write_file(raw / "a.md", "# A ADR-007\n");
  ASSERT_EQ(convert(with_src(raw)).exit_code, 0);
  const std::string key = key_of(raw);
  for (int i = 0; i < 11; ++i) write_file(axis_dir() / ("old-" + std::to_string(10 + i)) / "x.md", "residue");
  write_file(axis_dir() / (key + "-file"), "a top-level file");
  write_file(axis_dir() / "zz-plain.md", "flat layout residue");
  auto status = convert({"--status", "--axis", "specs", "--project", "payments"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("\n  13 orphan entr(ies) belonging to no registered source:\n    old-10\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("    old-19\n    \u2026 and 3 more\n  These are NOT ingested. Remove them with "
                            "--prune-orphans.\n"),
            std::string::npos)
      << status.out;

  auto prune = convert({"--prune-orphans", "--clean", "--axis", "specs", "--project", "payments"});
  EXPECT_EQ(prune.exit_code, 0);
  EXPECT_EQ(prune.out, "Pruned 13 orphan entr(ies) from " + axis_dir().string() + "\n");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(axis_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{key});

  auto wipe = convert({"--clean", "--axis", "specs", "--project", "payments"});
  EXPECT_EQ(wipe.exit_code, 0);
  EXPECT_EQ(wipe.out, "Wiped staging for 'specs': " + axis_dir().string() + "\n");
  EXPECT_FALSE(stdfs::exists(axis_dir()));
  EXPECT_EQ(read_file(staging / "payments" / "specs.sources.json"), "{\n  \"sources\": {},\n  \"version\": 1\n}");
  EXPECT_TRUE(stdfs::exists(staging / "payments" / ("specs." + key + ".manifest.json")));
  EXPECT_EQ(convert({"--clean", "--axis", "code", "--project", "fresh"}).exit_code, 0);
  EXPECT_TRUE(stdfs::exists(staging / "fresh" / "code.sources.json"));
}

TEST_F(ConvertCli, ASecondSourceNeverTouchesTheFirst) {
  const stdfs::path other = root / "other";
  write_file(raw / "a.md", "# A from the first source\n");
  write_file(other / "b.md", "# B from the second source\n");
  ASSERT_EQ(convert(with_src(raw)).exit_code, 0);
  write_file(axis_dir() / "residue.md", "flat layout residue");
  // --clean with --src rebuilds only that source; --prune-orphans with --src prunes, then converts.
  auto r = convert({"--src", other.string(), "--axis", "specs", "--project", "payments", "--clean", "--prune-orphans"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("Pruned 1 orphan entr(ies) from " + axis_dir().string() + "\n## Pre-ingest conversion report", 0), 0u)
      << r.out;
  EXPECT_EQ(read_file(axis_dir() / key_of(raw) / "a.md"), "# A from the first source\n");
  EXPECT_EQ(read_file(axis_dir() / key_of(other) / "b.md"), "# B from the second source\n");
  EXPECT_FALSE(stdfs::exists(axis_dir() / "residue.md"));
  Value sources = json::read_file(staging / "payments" / "specs.sources.json")["sources"];
  EXPECT_EQ(sources.size(), 2u);
}

TEST_F(ConvertCli, DryRunListsWithoutWriting) {
  write_file(raw / "a.docx", "x");
  write_file(raw / ".git" / "notes.md", "x");
  write_file(raw / "b.exe", "x");
  auto r = convert({"--dry-run", "--src", raw.string(), "--axis", "specs", "--project", "payments"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "  would convert: .git/notes.md\n  would convert: a.docx\n  would skip:    b.exe (ext not supported)\n\n"
            "Dry-run: 2 would be converted, 1 skipped.\n");
  EXPECT_FALSE(stdfs::exists(staging));
  auto bad = convert({"--dry-run", "--axis", "specs", "--project", "payments"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("ERROR --src must be a valid directory in --dry-run mode"), std::string::npos);
  auto gone = convert(with_src(root / "nowhere"));
  EXPECT_EQ(gone.exit_code, 2);
  EXPECT_NE(gone.err.find("ERROR source directory not found: " + (root / "nowhere").string()), std::string::npos);
}

TEST_F(ConvertCli, ExitCodesFollowTheReportAndTheThreshold) {
  for (int i = 0; i < 3; ++i) write_file(raw / ("empty-" + std::to_string(i) + ".md"), "");
  write_file(raw / "fine.md", "# Fine\n");
  struct Case {
    std::vector<std::string> extra;
    int code;
  };
  for (const Case& c : std::vector<Case>{{{}, 1},
                                         {{"--fail-threshold", "3"}, 1},
                                         {{"--fail-threshold", "2"}, 2},
                                         {{"--fail-threshold", "0"}, 2},
                                         {{"--fail-threshold", "-5"}, 1},
                                         {{"--env", "prd"}, 1}}) {
    auto r = convert(with_src(raw, c.extra));
    EXPECT_EQ(r.exit_code, c.code) << (c.extra.empty() ? "" : c.extra.back());
    EXPECT_NE(r.out.find("**\u26a0\ufe0f  Review required before ingest**"), std::string::npos);
    EXPECT_NE(r.out.find("Source registered as"), std::string::npos) << "the index is written before the threshold";
    if (c.code == 2) {
      EXPECT_NE(r.err.find("ERROR Threshold exceeded: 3 file(s) still flagged (--fail-threshold " + c.extra[1] +
                           ") \u2014 ingest blocked. Review the report above before ingesting."),
                std::string::npos)
          << r.err;
    }
  }
}

TEST_F(ConvertCli, NothingConvertedRemovesTheStaleManifest) {
  write_file(raw / "a.md", "# A\n");
  ASSERT_EQ(convert(with_src(raw)).exit_code, 0);
  const std::string key = key_of(raw);
  const stdfs::path manifest = staging / "payments" / ("specs." + key + ".manifest.json");
  ASSERT_TRUE(stdfs::exists(manifest));
  stdfs::remove(raw / "a.md");
  auto r = convert(with_src(raw));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("Staging manifest saved"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(manifest));
  auto status = convert({"--status", "--axis", "specs", "--project", "payments"});
  EXPECT_NE(status.out.find("    staged files: 0\n"), std::string::npos) << status.out;
}

TEST_F(ConvertCli, AMissingToolStopsTheRunWithExitTwo) {
  stdfs::copy_file(kDocs / "spec.docx", raw / "spec.docx");
  testing::TempDir empty;
  auto r = convert(with_src(raw), {{"PATH", empty.path().string()}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("ERROR The 'pandoc' program is required to convert '.docx' files.\nInstall it with "
                       "scripts/install-deps.sh"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(stdfs::exists(staging / "payments" / "specs.sources.json"));
}

TEST_F(ConvertCli, StagingOptionMovesTheWholeTree) {
  write_file(raw / "a.md", "# A\n");
  auto r = convert(with_src(raw, {"--staging", "rel-stage"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const stdfs::path moved = root / "work" / "rel-stage" / "payments";
  EXPECT_TRUE(stdfs::exists(moved / "specs.sources.json"));
  EXPECT_TRUE(stdfs::is_directory(moved / "specs"));
  EXPECT_FALSE(stdfs::exists(staging));
}

// ---- the review gate, in process with a fake runner --------------------------------------

class FakeRunner : public LlmRunner {
 public:
  explicit FakeRunner(std::string answer) : answer_(std::move(answer)) {}
  bool is_available() const override { return false; }
  std::string describe() const override { return "fake runner for tests"; }
  std::string run(const std::string&) const override { return answer_; }
  std::optional<Value> run_json(const std::string&) const override { return std::nullopt; }

 private:
  std::string answer_;
};

class ConvertReview : public testing::IsolatedHomeTest {
 protected:
  stdfs::path raw = work.path() / "raw";
  testing::ScopedEnv staging_{"KESTO_STAGING_DIR", (work.path() / "st").string()};
  std::vector<std::string> calls;

  void SetUp() override {
    write_file(raw / "fine.md", "# Fine ADR-007\n");
    write_file(raw / "weak.md",
               "# Weak\n![](a.png) ![](b.png) ![](c.png) ![](d.png) ![](e.png)\n|a|\n|a|\n|a|b|c|d|\n|a|b|c|d|e|f|\n");
  }

  std::pair<int, std::string> run(const std::vector<std::string>& extra, cli::RunnerFactory factory) {
    std::vector<std::string> args{"--src", raw.string(), "--axis", "specs", "--project", "payments"};
    args.insert(args.end(), extra.begin(), extra.end());
    ::testing::internal::CaptureStdout();
    int code = cli::run_convert(args, factory);
    return {code, ::testing::internal::GetCapturedStdout()};
  }

  cli::RunnerFactory answering(const std::string& answer) {
    return [this, answer](const std::string& value, const Settings&) -> std::unique_ptr<LlmRunner> {
      calls.push_back(value);
      return std::make_unique<FakeRunner>(answer);
    };
  }
};

TEST_F(ConvertReview, ARepairedFileMakesTheRunReady) {
  auto [code, out] = run({"--agentic", "gpt"}, answering("# Weak\n\nThe repaired text of the weak document.\n"));
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(calls, std::vector<std::string>{"gpt"});
  EXPECT_NE(out.find("- Total  : 2 file(s)  |  OK: 1  |  Repaired: 1  |  Flagged: 0  |  Skipped: 0  |  Errors: 0\n\n"
                     "### Repaired by LLM review gate\n  - weak.md  (confidence 0.45 \u2192 1.00)\n\n"
                     "**\u2705 Ready to ingest**"),
            std::string::npos)
      << out;
  const std::string key = preingest::source_index::source_key(raw);
  EXPECT_EQ(read_file(work.path() / "st" / "payments" / "specs" / key / "weak.md"),
            "# Weak\n\nThe repaired text of the weak document.\n");
}

TEST_F(ConvertReview, AnAnswerThatDoesNotHelpKeepsTheFileFlagged) {
  auto [code, out] = run({"--agentic", "copilot", "--fail-threshold", "0"}, answering("   "));
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("  - weak.md  (confidence 0.45 \u2192 0.45) \u2014 LLM returned empty output"), std::string::npos)
      << out;
}

TEST_F(ConvertReview, NoRunnerIsBuiltWhenNothingIsFlagged) {
  stdfs::remove(raw / "weak.md");
  auto [code, out] = run({"--agentic", "copilot"}, answering("x"));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ConvertReview, ARunnerThatCannotBeBuiltStopsBeforeTheReport) {
  cli::RunnerFactory failing = [](const std::string&, const Settings&) -> std::unique_ptr<LlmRunner> {
    throw std::runtime_error("Unknown model alias 'nonsense'");
  };
  LogCapture logs;
  auto [code, out] = run({"--agentic", "nonsense"}, failing);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(logs.contains("could not build LLM runner (nonsense): Unknown model alias 'nonsense'"));
  EXPECT_FALSE(stdfs::exists(work.path() / "st" / "payments" / "specs.sources.json"));
}

}  // namespace
}  // namespace kesto
