#pragma once

// The document tools behind the conversion of every format that is not Markdown or plain text:
// real programs from Debian packages, run as argument lists (never through a shell), each with
// a time-out that kills its whole process group, inside a private temporary folder that is
// removed afterwards, and (for LibreOffice) a private profile with macros disabled. Data files
// (CSV, JSON, JSON Lines, XML) and mail are read in process; archives through libarchive.
//
//   .docx .html .htm       pandoc to GitHub-flavoured Markdown (tables kept)
//   .pdf                   pdftotext -layout
//   .xlsx .xls             LibreOffice headless to CSV per sheet, one "## Sheet" table each
//   .pptx .ppt .vsd .vsdx  LibreOffice headless to PDF, then pdftotext -layout
//   .csv .json .jsonl .xml in process
//   .zip                   libarchive; members converted under sanitised names, size-capped
//   .eml (.msg)            headers, text body and the list of attachments (msgconvert for .msg)
//   images                 exiftool metadata
//
// Thread safe: every call has its own temporary folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/process.hpp"

namespace kesto::preingest::document_tools {

// A tool ran and failed, or the document could not be read; the message is for the user.
KESTO_ERROR_KIND(ConverterError, RuntimeError);
// The tool is there but cannot start: it cannot be executed (exit 126 or 127, or no program at
// all), or it is a Perl script whose modules are not installed ("Can't locate ... in @INC").
KESTO_ERROR_KIND(ToolCannotStart, ConverterError);

// The caps of converting one document, so that a hostile or broken file cannot take the
// machine: the largest file handed to a converter, and the memory and time each tool gets.
struct ConversionLimits {
  std::uintmax_t max_file_bytes = 20u * 1024u * 1024u;
  std::uint64_t tool_memory_bytes = 2048ull * 1024u * 1024u;
  std::chrono::seconds tool_seconds{120};
};
// Settings that change the limits: a file's largest size in bytes, a tool's address space in
// MiB and its wall-clock and processor time in seconds.
inline constexpr const char* MAX_BYTES_ENV = "KESTO_CONVERT_MAX_BYTES";
inline constexpr const char* TOOL_MEMORY_ENV = "KESTO_CONVERT_TOOL_MEMORY_MB";
inline constexpr const char* TOOL_SECONDS_ENV = "KESTO_CONVERT_TOOL_SECONDS";

// The limits of this moment: each setting when it holds a whole number of at least 1, else its
// default. Reads the process environment at each call.
ConversionLimits conversion_limits();

// The deepest nesting of arrays and objects a .json document may have; a deeper one is refused.
inline constexpr int MAX_JSON_DEPTH = 256;
// The deepest nesting of MIME parts and attached messages read in a mail.
inline constexpr int MAX_MAIL_DEPTH = 8;
// Archives: the most bytes one member and all members together may expand to, and the most
// members that are looked at.
inline constexpr std::uintmax_t ZIP_MEMBER_MAX_BYTES = 20u * 1024u * 1024u;
inline constexpr std::uintmax_t ZIP_TOTAL_MAX_BYTES = 100u * 1024u * 1024u;
inline constexpr std::size_t ZIP_MAX_MEMBERS = 1000;

// The Markdown of a document whose lower-cased extension is one of the document or diagram
// extensions of convert.hpp, converted within conversion_limits(). Throws ImportError naming
// the missing program and how to install it; ConverterError when the file is larger than the
// cap ("file too large: N bytes, the conversion cap is M bytes (KESTO_CONVERT_MAX_BYTES)"), when
// a .json nests deeper than MAX_JSON_DEPTH, or (another Error) when the conversion fails.
std::string to_markdown(const std::filesystem::path& path);

// Runs one tool with `home` as its HOME, TMPDIR and working directory and the given resource
// limits, and returns its standard output. Throws ConverterError "'prog' timed out after N s"
// when `timeout` passes (the tool's process group is killed), "'prog' used up its processor
// time limit of N s" when the processor-time limit ended it, "'prog' was killed by signal
// SIGx" for another signal, and "'prog' failed (exit N): first line of its error output" for a
// non-zero exit; ToolCannotStart (same message) when the tool cannot start at all.
std::string run_tool(const std::vector<std::string>& argv, const std::filesystem::path& home,
                     std::chrono::milliseconds timeout, const process::ResourceLimits& limits = {});

// Bytes as text: UTF-8 without one leading byte-order mark when valid, else ISO-8859-1 (each
// byte its own character); CR LF and lone CR become LF.
std::string decode_text(std::string_view bytes);

// A pipe table of CSV text (RFC 4180 quoting): the first record is the header, shorter records
// are padded, "|" in a cell is escaped and line breaks become "<br>". "" for no records.
std::string csv_to_table(std::string_view csv);

// The Markdown of a mail message (RFC 5322 with MIME): the subject as heading, the From, To,
// Cc and Date headers, the plain-text body (the HTML body stripped of tags when there is no
// plain one) and a list of the attachments.
std::string mail_to_markdown(std::string_view raw);

// A member path of an archive made safe to show and to write below a folder: "", "." and ".."
// parts and any root are dropped, so "../evil.txt" becomes "evil.txt"; "" when nothing is left.
std::string sanitise_member_name(std::string_view name);

}  // namespace kesto::preingest::document_tools
