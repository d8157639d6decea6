#pragma once

// The limits every corpus loader applies before a file becomes a document: a cap on its size,
// and the refusal of binary content behind a text extension. A refused file is reported by
// DocumentSkipped, so that the ingest records its signature and leaves it alone until it
// changes.
//
// The cap is one value for the whole process, set from the settings when the system is built;
// reading and setting it are thread safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kesto/core/errors.hpp"

namespace kesto::ingestion {

// A corpus file the loaders refuse to index: larger than the document cap, or binary. what()
// names the file and says why ("... is 5242880 bytes, over the document cap of 4194304 bytes").
KESTO_ERROR_KIND(DocumentSkipped, ValueError);

// The default of the document cap: far above any real spec, bug record or work item.
inline constexpr std::uintmax_t DEFAULT_MAX_DOCUMENT_BYTES = std::uintmax_t{4} << 20;

// The largest file, in bytes, that a loader reads; a value of 0 is taken as 1.
std::uintmax_t max_document_bytes();
void set_max_document_bytes(std::uintmax_t bytes);

// Why `bytes` are binary rather than text: "it holds NUL bytes", or "more than a quarter of its
// bytes are not UTF-8"
// (not part of a valid UTF-8 sequence); no value for text.
// Text in a legacy single-byte code page, mostly ASCII, counts as text.
std::optional<std::string> binary_reason(std::string_view bytes);

// The bytes of a corpus file, refused before reading when its size is over the document cap,
// checked and read through one descriptor (fs::read_checked), so that at most the cap plus one
// byte is read. Throws DocumentSkipped (naming `path` and its size) for a file over the cap,
// for one that is no regular file, for one that lies outside `inside` (when given) as opened,
// or for binary content, and the read's OSError kinds when it cannot be read.
std::string read_document_bytes(const std::filesystem::path& path,
                                const std::optional<std::filesystem::path>& inside = std::nullopt);

}  // namespace kesto::ingestion
