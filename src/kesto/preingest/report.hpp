#pragma once

// The outcome of one conversion run: one record per converted file, the files passed over and
// those that failed, the review results, the counts and verdict worked out from them, and the
// Markdown report that a person reads before the ingest. Nothing is cached: every count is
// computed afresh from the lists. Plain records; not shared between threads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesto::preingest {

// Below this confidence a converted file is flagged; a reviewed file at or above it is repaired.
inline constexpr double FLAG_THRESHOLD = 0.6;

struct FileResult {
  std::filesystem::path src;
  std::filesystem::path dest;
  bool ok = false;
  double confidence = 0.0;
  std::vector<std::string> warnings;

  // Needs a review: not ok, or a confidence below FLAG_THRESHOLD.
  bool flagged() const { return !ok || confidence < FLAG_THRESHOLD; }
};

struct ReviewResult {
  FileResult file_result;
  std::string revised_md;
  bool repaired = false;
  double new_confidence = 0.0;
  std::optional<std::string> error;
};

struct StagingReport {
  std::filesystem::path source_dir;
  std::filesystem::path staging_dir;
  std::vector<FileResult> results;
  std::vector<std::filesystem::path> skipped;
  // Why a skipped file was passed over, for the reasons other than its extension or an
  // excluded folder (its size, a link out of the folder); the report lists those apart.
  std::map<std::filesystem::path, std::string> skip_reasons;
  std::vector<std::pair<std::filesystem::path, std::string>> errors;
  std::vector<ReviewResult> review_results;
  // The SHA-256 of every file the run staged, by its path relative to staging_dir
  // ("/"-separated), as the conversion left it (before any review).
  std::map<std::string, std::string> staged_digests;
  // The files the run converted; the other results were unchanged since an earlier run, whose
  // outcome they repeat.
  std::size_t converted = 0;

  std::size_t total() const;
  // Ok and not flagged; passed() + flagged() == total().
  std::size_t passed() const;
  std::size_t flagged() const;
  std::size_t repaired() const;
  // Flagged results no review result names, plus review results not repaired.
  std::size_t still_flagged() const;
  // Errors, else files still flagged after a review, else flagged files. Skips never count.
  bool has_issues() const;
  // The Markdown report, its lines joined by line feeds, ending with the verdict's "**". Its Total
  // counts every file met (results, skipped and errors), so the figures after it add up to it.
  std::string render() const;
};

}  // namespace kesto::preingest
