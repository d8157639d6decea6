#pragma once

// Code summaries: for each code document a language model writes a short natural-language
// summary, in a chosen language, of what the file does. Each summary is a document of its own
// on the code axis, embedded beside the code it describes, so questions in prose (in any
// language) find code.

#include <string>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"

namespace kesto::ingestion {

// The instruction text of every summary prompt; "{language}" stands for the summary language.
extern const char* const CODE_SUMMARY_SYSTEM;

// The prompt for one file: the instructions in `language`, a separator line, "FILE: <path>" and
// the code in a bare fence.
std::string code_summary_prompt(const std::string& language, const std::string& path, const std::string& code);

// One summary document per code document whose summary came back non-blank, in input order:
// id "<code id>#summary", the answer trimmed as text, metadata kind "code_summary", language
// (the code document's, "code" when it has none), summary_language, path and source_file (its
// `path` metadata, else its id). At most `max_chars` characters of each text are sent (a
// negative count counts as 0). One runner->run call per document; a failed call, any other
// error and a blank answer each skip that document with a warning, and a closing INFO line
// counts the summaries. Never throws for a document's failure.
std::vector<Document> summarize_code_docs(const std::vector<Document>& docs, const LlmRunner& runner,
                                          const std::string& language = "English", long long max_chars = 8000);

}  // namespace kesto::ingestion
