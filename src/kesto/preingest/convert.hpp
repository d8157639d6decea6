#pragma once

// Conversion of one source document into Markdown, with an estimate of how faithful the
// Markdown is. Markdown and plain text pass through as they are; every other supported format
// goes through the document tools (document_tools.hpp). The score starts at 1.0 and a few cheap
// checks of the output lower it: output very small for the size of the source, table rows with
// irregular cell counts, three or more images without a description, and empty output.
//
// Stateless; the functions may be called from several threads at once.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::preingest {

// The conversion of one file. A converted record is built from path and md_text and then
// scored; a failure record has md_text "", confidence 0.0, ok false and exactly one warning.
struct ConvertResult {
  std::filesystem::path path;
  std::string md_text;
  double confidence = 1.0;
  std::vector<std::string> warnings;
  bool ok = true;
};

// The extension sets, lower case with their leading dot.
const std::set<std::string>& passthrough_exts();
const std::set<std::string>& document_exts();
const std::set<std::string>& visio_exts();
const std::set<std::string>& all_supported_exts();

// The final name component from its last "." on, when that dot is neither the first nor the
// last character of the name; "" otherwise (.gitignore, "notes.", README). Case kept.
std::string extension_of(const std::filesystem::path& path);
// As extension_of, of a file name (a final component).
std::string extension_of_name(std::string_view name);

// True when the lower-cased extension is supported or the path has none. Reads nothing.
bool is_supported(const std::filesystem::path& path);

// Converts and scores one file. Throws ValueError "Unsupported extension '.x' — supported: ..."
// for an extension in no set, and ImportError (first line "The 'tool' program is required to
// convert '.Ext' files.", second line how to install it) when the file needs a document tool
// that is not installed. Every other outcome, failures included, is a returned record.
ConvertResult convert_file(const std::filesystem::path& path);

// What convert_file gives for a file named `path` whose content is `bytes`, worked out in
// memory, for the kinds that need no document tool: Markdown, plain text, and files without an
// extension. None for every other kind, which needs the file itself.
std::optional<ConvertResult> convert_in_memory(const std::filesystem::path& path, std::string_view bytes);

// Scores `result` in place against a source of `original_size` bytes: replaces its warnings,
// sets its confidence (a multiple of 0.001 within 0..1) and, for empty output, ok false.
void score_inplace(ConvertResult& result, std::uintmax_t original_size);

}  // namespace kesto::preingest
