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
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::preingest::document_tools {

// A tool ran and failed, or the document could not be read; the message is for the user.
KESTO_ERROR_KIND(ConverterError, RuntimeError);

// The longest one tool may run on one document.
inline constexpr std::chrono::seconds TOOL_TIMEOUT{180};
// Archives: the most bytes one member and all members together may expand to, and the most
// members that are looked at.
inline constexpr std::uintmax_t ZIP_MEMBER_MAX_BYTES = 20u * 1024u * 1024u;
inline constexpr std::uintmax_t ZIP_TOTAL_MAX_BYTES = 100u * 1024u * 1024u;
inline constexpr std::size_t ZIP_MAX_MEMBERS = 1000;

// The Markdown of a document whose lower-cased extension is one of the document or diagram
// extensions of convert.hpp. Throws ImportError naming the missing program and how to install
// it; ConverterError (or another Error) when the conversion fails.
std::string to_markdown(const std::filesystem::path& path);

// Runs one tool with `home` as its HOME, TMPDIR and working directory, and returns its standard
// output. Throws ConverterError "'prog' timed out after N s" when `timeout` passes (the tool's
// process group is killed) and "'prog' failed (exit N): first line of its error output" for a
// non-zero exit.
std::string run_tool(const std::vector<std::string>& argv, const std::filesystem::path& home,
                     std::chrono::milliseconds timeout);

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
