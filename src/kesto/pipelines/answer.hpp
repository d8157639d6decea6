#pragma once

// Cited answers: the hits of one retrieval query laid out as a numbered SOURCES block behind a
// fixed instruction and the question, handed to a language model in one call, and returned with
// the list of numbered sources so the inline citations [n] can be rendered or checked.
//
// Stateless; every function may run on any thread. Reads no settings and no file.

#include <string>
#include <utility>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::pipelines::answer {

// The instruction in front of every answer prompt (one line).
extern const char* const SYNTH_SYSTEM;

// The SOURCES block and the source entries {"n", "doc_id", "chunk_id"}, one per hit in hit
// order. Each entry of the block is "[n] (label)\n" and the hit's first `max_chars` characters
// (a negative count counts as 0); the label is the hit's doc_id, else its metadata "path" in
// text form when the key is there, else "?". Entries are separated by a blank line.
std::pair<std::string, Value> build_sources(const std::vector<Hit>& hits, long long max_chars = 900);

// SYNTH_SYSTEM, "\n\n---\n\nQUESTION: ", the question as given, "\n\nSOURCES:\n" and the block;
// with the source entries.
std::pair<std::string, Value> build_prompt(const std::string& question, const std::vector<Hit>& hits,
                                           long long max_chars = 900);

// {"answer", "sources", "grounded"}. No hits: {"answer": "No relevant sources found for this
// question.", "sources": [], "grounded": false} without touching the runner (which may then be
// null). Otherwise one runner->run call (ValueError for a null runner); the answer trimmed, "grounded" true. Whatever
// the runner throws passes unchanged.
Value synthesize(const std::string& question, const std::vector<Hit>& hits, const LlmRunner* runner,
                 long long max_chars = 900);

}  // namespace kesto::pipelines::answer
