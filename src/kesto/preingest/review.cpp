#include "kesto/preingest/review.hpp"

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/core/text.hpp"
#include "kesto/preingest/convert.hpp"

namespace kesto::preingest {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto");
}

ReviewResult kept(const FileResult& fr, std::string revised, std::string error) {
  return ReviewResult{fr, std::move(revised), false, fr.confidence, std::move(error)};
}

}  // namespace

const std::string& review_instructions() {
  static const std::string text = resources::read_text("kesto.preingest.prompts", "review_gate.md");
  return text;
}

std::string build_review_prompt(const FileResult& file_result, const std::string& md_text) {
  std::vector<std::string> items;
  for (const auto& w : file_result.warnings) items.push_back("- " + w);
  std::string block = text::join(items, "\n");
  if (block.empty()) block = "- general low confidence";
  return review_instructions() + "FILE: " + file_result.src.filename().string() + "\nCONVERSION WARNINGS:\n" + block +
         "\n\nCONTENT:\n" + md_text;
}

ReviewResult review_one(const FileResult& file_result, const LlmRunner& runner, bool overwrite) {
  const std::string name = file_result.src.filename().string();
  std::string staged;
  try {
    staged = fs::read_bytes(file_result.dest);
  } catch (const OSError& e) {
    return kept(file_result, "", std::string("could not read staging file: ") + e.what());
  }
  text::require_utf8(staged, file_result.dest.string());
  const std::string prompt = build_review_prompt(file_result, staged);

  std::string answer;
  try {
    answer = runner.run(prompt);
  } catch (const std::exception& e) {
    logger().warning("review gate failed for %s: %s \u2014 keeping original", name, e.what());
    return kept(file_result, staged, e.what());
  }
  if (text::is_blank(answer)) {
    logger().warning("review gate returned empty output for %s \u2014 keeping original", name);
    return kept(file_result, staged, "LLM returned empty output");
  }

  ConvertResult scored;
  scored.path = file_result.src;
  scored.md_text = answer;
  std::error_code ec;
  std::uintmax_t size = stdfs::file_size(file_result.src, ec);
  if (ec) {
    if (stdfs::exists(stdfs::symlink_status(file_result.src, ec))) {
      throw OSError("cannot read the size of " + file_result.src.string());
    }
    size = text::length(staged);
  }
  score_inplace(scored, size);
  bool repaired = scored.ok && scored.confidence >= FLAG_THRESHOLD;
  if (repaired) {
    logger().info("review gate repaired %s: confidence %.2f \u2192 %.2f", name, file_result.confidence,
                  scored.confidence);
  } else {
    logger().warning("review gate did not improve %s: confidence %.2f \u2192 %.2f (still flagged)", name,
                     file_result.confidence, scored.confidence);
  }
  std::optional<std::string> error;
  if (overwrite) {
    try {
      fs::atomic_write_text(file_result.dest, answer);
    } catch (const OSError& e) {
      logger().error("could not write revised staging file %s: %s", file_result.dest, e.what());
      // The staged file keeps the weak text, so the file must stay flagged.
      repaired = false;
      error = std::string("could not write revised staging file: ") + e.what();
    }
  }
  return ReviewResult{file_result, answer, repaired, scored.confidence, error};
}

std::vector<ReviewResult> review_flagged(const StagingReport& report, const LlmRunner& runner, bool overwrite) {
  std::vector<ReviewResult> out;
  for (const auto& fr : report.results) {
    if (fr.flagged()) out.push_back(review_one(fr, runner, overwrite));
  }
  return out;
}

}  // namespace kesto::preingest
