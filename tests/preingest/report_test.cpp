// The staging report: flagging, counts, verdict and the exact bytes of its rendering.

#include <gtest/gtest.h>

#include "kesto/preingest/report.hpp"

namespace kesto {
namespace {

using preingest::FileResult;
using preingest::ReviewResult;
using preingest::StagingReport;

FileResult fr(const std::string& src, bool ok, double confidence, std::vector<std::string> warnings = {}) {
  return FileResult{"S/" + src, "T/" + src + ".md", ok, confidence, std::move(warnings)};
}

StagingReport three_results() {
  StagingReport r;
  r.source_dir = "S";
  r.staging_dir = "T";
  r.results = {fr("a.docx", true, 0.95), fr("b.pdf", true, 0.4, {"W1", "W2"}), fr("c.xlsx", false, 0, {"W3"})};
  return r;
}

TEST(StagingReport, RendersTheRunWithoutReview) {
  StagingReport r = three_results();
  r.errors = {{"S/d.msg", "M"}};
  r.skipped = {"S/e.bin"};
  EXPECT_EQ(r.total(), 3u);
  EXPECT_EQ(r.passed(), 1u);
  EXPECT_EQ(r.flagged(), 2u);
  EXPECT_TRUE(r.has_issues());
  EXPECT_EQ(r.render(),
            "## Pre-ingest conversion report\n"
            "- Source : S\n"
            "- Staging: T\n"
            "- Total  : 5 file(s)  |  OK: 1  |  Flagged: 2  |  Skipped: 1  |  Errors: 1\n"
            "\n"
            "### Still flagged (review before ingest)\n"
            "  - b.pdf  (confidence=0.40)  W1, W2\n"
            "  - c.xlsx  (confidence=0.00)  W3\n"
            "\n"
            "### Errors (could not convert)\n"
            "  - d.msg: M\n"
            "\n"
            "### Skipped (1 file(s) \u2014 unsupported extension)\n"
            "  - e.bin\n"
            "\n"
            "**\u26a0\ufe0f  Review required before ingest**");
}

TEST(StagingReport, RendersTheRunAfterReview) {
  StagingReport r = three_results();
  r.review_results = {ReviewResult{r.results[1], "fixed", true, 0.82, std::nullopt},
                      ReviewResult{r.results[2], "", false, 0.0, std::string("E")}};
  EXPECT_EQ(r.repaired(), 1u);
  EXPECT_EQ(r.still_flagged(), 1u);
  EXPECT_TRUE(r.has_issues());
  EXPECT_EQ(r.render(),
            "## Pre-ingest conversion report\n"
            "- Source : S\n"
            "- Staging: T\n"
            "- Total  : 3 file(s)  |  OK: 1  |  Repaired: 1  |  Flagged: 1  |  Skipped: 0  |  Errors: 0\n"
            "\n"
            "### Repaired by LLM review gate\n"
            "  - b.pdf  (confidence 0.40 \u2192 0.82)\n"
            "\n"
            "### Still flagged (review before ingest)\n"
            "  - c.xlsx  (confidence 0.00 \u2192 0.00) \u2014 E\n"
            "\n"
            "**\u26a0\ufe0f  Review required before ingest**");
}

TEST(StagingReport, ReadyWhenNothingNeedsAPerson) {
  struct Case {
    std::string name;
    StagingReport report;
    std::string totals;
  };
  StagingReport empty;
  empty.source_dir = "S";
  empty.staging_dir = "T";
  StagingReport one = empty;
  one.results = {fr("a.docx", true, 0.95)};
  StagingReport skipped_only = empty;
  skipped_only.skipped = {"S/x.exe", "S/y.bin"};
  StagingReport all_repaired = three_results();
  all_repaired.review_results = {ReviewResult{all_repaired.results[1], "x", true, 0.9, std::nullopt},
                                 ReviewResult{all_repaired.results[2], "y", true, 0.6, std::string()}};
  for (const Case& c : std::vector<Case>{
           {"empty", empty, "- Total  : 0 file(s)  |  OK: 0  |  Flagged: 0  |  Skipped: 0  |  Errors: 0"},
           {"one", one, "- Total  : 1 file(s)  |  OK: 1  |  Flagged: 0  |  Skipped: 0  |  Errors: 0"},
           {"skipped", skipped_only, "- Total  : 2 file(s)  |  OK: 0  |  Flagged: 0  |  Skipped: 2  |  Errors: 0"},
           {"repaired", all_repaired,
            "- Total  : 3 file(s)  |  OK: 1  |  Repaired: 2  |  Flagged: 0  |  Skipped: 0  |  Errors: 0"}}) {
    EXPECT_FALSE(c.report.has_issues()) << c.name;
    const std::string text = c.report.render();
    EXPECT_NE(text.find("\n" + c.totals + "\n"), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.substr(text.size() - std::string("\n\n**\u2705 Ready to ingest**").size()),
              "\n\n**\u2705 Ready to ingest**")
        << c.name;
    EXPECT_EQ(text.find("### Still flagged"), std::string::npos) << c.name;
  }
  EXPECT_NE(skipped_only.render().find("### Skipped (2 file(s) \u2014 unsupported extension)\n  - x.exe\n  - y.bin"),
            std::string::npos);
}

TEST(StagingReport, FlagsAtTheThresholdAndFailedFilesWhateverTheirScore) {
  EXPECT_FALSE(fr("a", true, 0.6).flagged());
  EXPECT_TRUE(fr("a", true, 0.59).flagged());
  EXPECT_TRUE(fr("a", false, 0.95).flagged());
  StagingReport r;
  r.results = {fr("failed.docx", false, 0.95), fr("low.pdf", true, 0.125)};
  EXPECT_EQ(r.passed(), 0u);
  EXPECT_EQ(r.flagged(), 2u);
  const std::string text = r.render();
  EXPECT_NE(text.find("  - failed.docx  (confidence=0.95)  low confidence\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - low.pdf  (confidence=0.12)  low confidence\n"), std::string::npos) << text;
}

TEST(StagingReport, OnlyErrorsStillNeedAPerson) {
  StagingReport r;
  r.errors = {{"S/a.docx", "boom"}};
  EXPECT_EQ(r.total(), 0u);
  EXPECT_TRUE(r.has_issues());
  EXPECT_NE(r.render().find("- Total  : 1 file(s)  |  OK: 0  |  Flagged: 0  |  Skipped: 0  |  Errors: 1"),
            std::string::npos);
}

TEST(StagingReport, AReviewedFileShowsOnlyThroughItsReviewLine) {
  StagingReport r = three_results();
  r.review_results = {ReviewResult{r.results[1], "x", false, 0.5, std::nullopt}};
  // c.xlsx went unreviewed, b.pdf stayed flagged after its review.
  EXPECT_EQ(r.still_flagged(), 2u);
  const std::string text = r.render();
  EXPECT_EQ(text.find("b.pdf  (confidence="), std::string::npos) << text;
  EXPECT_NE(text.find("  - c.xlsx  (confidence=0.00)  W3\n  - b.pdf  (confidence 0.40 \u2192 0.50)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("### Repaired"), std::string::npos);
  EXPECT_NE(text.find("|  Repaired: 0  |"), std::string::npos);
}

}  // namespace
}  // namespace kesto
