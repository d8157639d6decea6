#pragma once

// The review gate: each flagged file's staged Markdown, with the warnings of its conversion,
// goes to a language-model runner under standing instructions to repair it; the answer is
// re-scored with the converter's own scoring and written over the staged file. The gate sends
// the staged text whole to whatever runner it is handed: which runner may see the content is the
// caller's decision. Log lines go to the logger "kesto". One thread; files one after another,
// one runner call each, no retry.

#include <string>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/preingest/report.hpp"

namespace kesto::preingest {

// The instructions, the data file "review_gate.md" of "kesto.preingest.prompts", read once.
// Throws FileNotFoundError when it is missing.
const std::string& review_instructions();

// The prompt of one file: the instructions as read, "FILE: <name>", the warnings (or
// "- general low confidence"), then "CONTENT:" and the staged text whole.
std::string build_review_prompt(const FileResult& file_result, const std::string& md_text);

// One ReviewResult per flagged entry of report.results, in order; nothing is called, read or
// written when none is flagged. A file whose staged text cannot be read, whose runner call
// fails or whose answer is blank keeps its text and stays flagged, with the reason in `error`.
// A scored answer is written over the staged file when `overwrite` (repaired or not); when that
// write fails the file is not counted as repaired and `error` says why, so the report never
// calls a file ready whose staged text was not replaced. The report itself is not changed.
std::vector<ReviewResult> review_flagged(const StagingReport& report, const LlmRunner& runner, bool overwrite = true);

ReviewResult review_one(const FileResult& file_result, const LlmRunner& runner, bool overwrite);

}  // namespace kesto::preingest
