#pragma once

// Token-counted chunking: documents become the chunks a retrieval pipeline embeds and stores.
// A chunk's size is counted in cl100k_base tokens. Prose is cut preferably at Markdown headings
// of levels two to four, then at paragraph breaks, line breaks, sentence ends, spaces and, as
// the last resort, between characters; source code of seven languages is cut at its symbol
// boundaries first.
//
// A chunk's id is its document's id, "::chunk-" and its index within the document, so chunking
// an unchanged document again gives the same ids.
//
// Nothing here keeps state between calls; every function may be called from several threads
// at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/chunking/text_splitter.hpp"
#include "kesto/core/models.hpp"

namespace kesto::chunking {

// The languages that have a code splitter of their own.
enum class Language { CSHARP, TS, JS, PYTHON, JAVA, COBOL, HTML };

// The identifier's name ("CSHARP", "TS", ...).
const char* language_name(Language language);

// The size and overlap of pieces, in tokens. Both are given by the caller; there are no
// defaults.
struct ChunkSizes {
  long long chunk_size;
  long long chunk_overlap;
};

// The prose separators, in the order they are tried: "\n## ", "\n### ", "\n#### ", "\n\n",
// "\n", ". ", " " and the empty separator.
const std::vector<std::string>& prose_separators();

// From a lower-case language label, as a document's metadata carries it, to its code
// splitter's language, in table order: csharp, typescript, javascript, python, java, cobol,
// html.
const std::vector<std::pair<std::string, Language>>& language_map();

// The code splitter's language for a label that is already lower-case, or nullptr when the
// label has no code splitter (those documents are cut as prose).
const Language* find_language(std::string_view label);

// The separators of a language's code splitter, coarsest symbol boundaries first, ending with
// line breaks, spaces and the empty separator.
const std::vector<std::string>& separators_for_language(Language language);

// The number of cl100k_base tokens of the text. Throws as BytePairEncoding::cl100k_base() does
// when the encoding cannot be loaded.
std::size_t count_tokens(std::string_view text);

// A prose splitter measuring in cl100k_base tokens, with its own copy of the prose separators.
// Loads the encoding first: throws as count_tokens does, and ValueError for sizes that
// RecursiveTextSplitter refuses.
RecursiveTextSplitter build_splitter(const ChunkSizes& sizes);

// A code splitter for the language, measuring in cl100k_base tokens. Throws as build_splitter.
RecursiveTextSplitter build_code_splitter(Language language, const ChunkSizes& sizes);

// "<doc_id>::chunk-<index>", the index zero-filled to at least four digits.
std::string chunk_id(std::string_view doc_id, std::size_t index);

// The chunks of every document, the first document's in piece order, then the second's, and
// so on. A document's splitter is chosen by its "language" metadata (its text form, lower-
// cased, not trimmed): a label of language_map() picks that code splitter, anything else (or
// no label) the prose splitter. Each chunk's metadata is a copy of the document's with
// "chunk_index" set to the piece's index (counted from 0 in each document); the documents are
// not changed. Throws what build_splitter throws, before looking at any document.
std::vector<Chunk> chunk_documents(const std::vector<Document>& documents, const ChunkSizes& sizes);

}  // namespace kesto::chunking
