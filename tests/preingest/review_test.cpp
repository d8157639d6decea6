// The review gate with a fake runner: what it sends, how it scores and writes the answers, and
// how each failure keeps the staged text.

#include <gtest/gtest.h>

#include <functional>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/preingest/review.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using preingest::FileResult;
using preingest::ReviewResult;
using preingest::StagingReport;
using testing::read_file;
using testing::write_file;

class FakeRunner : public LlmRunner {
 public:
  std::function<std::string(const std::string&)> answer;
  mutable std::vector<std::string> prompts;
  bool is_available() const override { return true; }
  std::string describe() const override { return "fake runner"; }
  std::string run(const std::string& prompt) const override {
    prompts.push_back(prompt);
    return answer(prompt);
  }
  std::optional<Value> run_json(const std::string&) const override { return std::nullopt; }
};

// A table of consistent rows, long enough not to count as sparse for a small source.
const std::string kGood =
    "# ADR-007: Retry budget\n\n| Attempt | Delay |\n| --- | --- |\n| 1 | 200 ms |\n| 2 | 800 ms |\n| 3 | 3.2 s |\n";

class ReviewGate : public ::testing::Test {
 protected:
  testing::TempDir dir;
  StagingReport report;

  FileResult staged(const std::string& name, bool ok, double confidence, std::vector<std::string> warnings,
                    std::optional<std::string> text) {
    write_file(dir / "raw" / name, "source bytes of " + name);
    FileResult fr{dir / "raw" / name, dir / "staged" / (stdfs::path(name).stem().string() + ".md"), ok, confidence,
                  std::move(warnings)};
    if (text) write_file(fr.dest, *text);
    return fr;
  }
};

TEST_F(ReviewGate, NothingFlaggedCallsNothing) {
  report.results = {staged("a.docx", true, 0.95, {}, "# fine"), staged("b.docx", true, 0.6, {}, "# fine")};
  FakeRunner runner;
  runner.answer = [](const std::string&) -> std::string { throw std::logic_error("must not be called"); };
  EXPECT_TRUE(preingest::review_flagged(report, runner).empty());
  EXPECT_TRUE(runner.prompts.empty());
}

TEST_F(ReviewGate, PromptLayout) {
  FileResult two = staged("scan.pdf", true, 0.4, {"W1", "W2"}, "staged text\n");
  FileResult none = staged("plain.pdf", true, 0.5, {}, "other");
  const std::string& head = preingest::review_instructions();
  ASSERT_GE(head.size(), 4u);
  EXPECT_EQ(head.substr(head.size() - 5), "\n---\n");
  EXPECT_EQ(head.find("\n---\n"), head.size() - 5) << "only the last line may split system from user part";
  EXPECT_EQ(preingest::build_review_prompt(two, "staged text\n"),
            head + "FILE: scan.pdf\nCONVERSION WARNINGS:\n- W1\n- W2\n\nCONTENT:\nstaged text\n");
  EXPECT_EQ(preingest::build_review_prompt(none, "other"),
            head + "FILE: plain.pdf\nCONVERSION WARNINGS:\n- general low confidence\n\nCONTENT:\nother");
}

TEST_F(ReviewGate, ScoresWritesAndJudgesEachAnswer) {
  FileResult repaired = staged("a.pdf", true, 0.4, {"very sparse"}, "weak a");
  FileResult still = staged("b.pdf", true, 0.3, {}, "weak b");
  FileResult skipped = staged("c.pdf", true, 0.9, {}, "good c");
  report.results = {repaired, skipped, still};
  FakeRunner runner;
  runner.answer = [](const std::string& prompt) -> std::string {
    if (prompt.find("FILE: a.pdf") != std::string::npos) return "\n" + kGood + "  ";
    return "![](1) ![](2) ![](3) ![](4) ![](5) x\n|a|\n|a|\n|a|b|c|d|\n|a|b|c|d|e|f|\n";
  };
  LogCapture logs;
  auto results = preingest::review_flagged(report, runner);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].file_result.src, repaired.src);
  EXPECT_TRUE(results[0].repaired);
  EXPECT_EQ(results[0].new_confidence, 1.0);
  EXPECT_EQ(results[0].revised_md, "\n" + kGood + "  ") << "the answer is kept untrimmed";
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(read_file(repaired.dest), "\n" + kGood + "  ");

  EXPECT_FALSE(results[1].repaired);
  EXPECT_LT(results[1].new_confidence, 0.6);
  EXPECT_FALSE(results[1].error);
  EXPECT_EQ(read_file(still.dest).substr(0, 6), "![](1)") << "an answer that is not better still replaces the file";
  EXPECT_EQ(read_file(skipped.dest), "good c");
  EXPECT_TRUE(logs.contains("review gate repaired a.pdf: confidence 0.40 \u2192 1.00"));
  EXPECT_TRUE(logs.contains("review gate did not improve b.pdf: confidence 0.30 \u2192 0.45 (still flagged)")) << [&] {
    std::string all;
    for (const auto& r : logs.records()) all += r.message + "\n";
    return all;
  }();
}

TEST_F(ReviewGate, FailuresKeepTheStagedText) {
  FileResult never_written = staged("failed.docx", false, 0.0, {"conversion produced empty output"}, std::nullopt);
  FileResult throws = staged("throws.pdf", true, 0.4, {}, "weak throws");
  FileResult blank = staged("blank.pdf", true, 0.4, {}, "weak blank");
  report.results = {never_written, throws, blank};
  FakeRunner runner;
  runner.answer = [](const std::string& prompt) -> std::string {
    if (prompt.find("FILE: throws.pdf") != std::string::npos) throw std::runtime_error("model unreachable");
    return " \n\n  \t";
  };
  LogCapture logs;
  auto results = preingest::review_flagged(report, runner);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(runner.prompts.size(), 2u) << "no call for a file that was never staged";

  EXPECT_EQ(results[0].revised_md, "");
  ASSERT_TRUE(results[0].error);
  EXPECT_EQ(results[0].error->rfind("could not read staging file: ", 0), 0u) << *results[0].error;

  EXPECT_EQ(results[1].revised_md, "weak throws");
  EXPECT_EQ(results[1].error, std::optional<std::string>("model unreachable"));
  EXPECT_EQ(results[1].new_confidence, 0.4);
  EXPECT_TRUE(logs.contains("review gate failed for throws.pdf: model unreachable \u2014 keeping original"));

  EXPECT_EQ(results[2].error, std::optional<std::string>("LLM returned empty output"));
  EXPECT_EQ(results[2].revised_md, "weak blank");
  EXPECT_TRUE(logs.contains("review gate returned empty output for blank.pdf \u2014 keeping original"));
  EXPECT_EQ(read_file(throws.dest), "weak throws");
  EXPECT_EQ(read_file(blank.dest), "weak blank");
  for (const auto& r : results) EXPECT_FALSE(r.repaired);
}

TEST_F(ReviewGate, WithoutOverwriteNothingChangesAndADeletedSourceUsesTheStagedLength) {
  FileResult fr = staged("gone.pdf", true, 0.4, {}, std::string(100, 'w'));
  stdfs::remove(fr.src);
  report.results = {fr};
  FakeRunner runner;
  // 1 byte against the 100 characters of the staged text is sparse; against a source file of
  // any size it would be so too, so use an answer of exactly 2 % of 100.
  runner.answer = [](const std::string&) { return std::string("ab"); };
  auto results = preingest::review_flagged(report, runner, false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].new_confidence, 1.0);
  EXPECT_TRUE(results[0].repaired);
  EXPECT_EQ(read_file(fr.dest), std::string(100, 'w'));

  // One byte is 1 % of the staged 100 characters: sparse, so not a repair. Held against a length
  // of 0 or 1 (a fallback that lost the staged text) it would look whole.
  runner.answer = [](const std::string&) { return std::string("a"); };
  results = preingest::review_flagged(report, runner, false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_DOUBLE_EQ(results[0].new_confidence, 0.55);
  EXPECT_FALSE(results[0].repaired);
  EXPECT_EQ(read_file(fr.dest), std::string(100, 'w'));
}

TEST_F(ReviewGate, AFailedWriteIsNoRepair) {
  FileResult fr = staged("a.pdf", true, 0.4, {}, "weak");
  report.results = {fr};
  FakeRunner runner;
  // The staged folder is replaced by a plain file while the model answers, so the write fails.
  runner.answer = [&](const std::string&) {
    stdfs::remove_all(fr.dest.parent_path());
    write_file(fr.dest.parent_path(), "in the way");
    return kGood;
  };
  LogCapture logs;
  auto results = preingest::review_flagged(report, runner);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].repaired);
  ASSERT_TRUE(results[0].error);
  EXPECT_EQ(results[0].error->rfind("could not write revised staging file: ", 0), 0u) << *results[0].error;
  EXPECT_EQ(results[0].new_confidence, 1.0);
  EXPECT_TRUE(logs.contains("could not write revised staging file " + fr.dest.string() + ": "));
  StagingReport after = report;
  after.review_results = results;
  EXPECT_TRUE(after.has_issues());
  EXPECT_EQ(after.still_flagged(), 1u);
}

}  // namespace
}  // namespace kesto
