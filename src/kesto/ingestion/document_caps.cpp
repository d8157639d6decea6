#include "kesto/ingestion/document_caps.hpp"

#include <atomic>
#include <system_error>

#include "kesto/core/fs.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

std::atomic<std::uintmax_t>& cap() {
  static std::atomic<std::uintmax_t> value{DEFAULT_MAX_DOCUMENT_BYTES};
  return value;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    length = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    length = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    length = 4;
  else
    return 0;
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (b0 == 0xE0 && b1 < 0xA0) return 0;
  if (b0 == 0xED && b1 > 0x9F) return 0;
  if (b0 == 0xF0 && b1 < 0x90) return 0;
  if (b0 == 0xF4 && b1 > 0x8F) return 0;
  return length;
}

DocumentSkipped over_cap(const stdfs::path& path, std::uintmax_t size, std::uintmax_t limit) {
  return DocumentSkipped(path.string() + " is " + std::to_string(size) + " bytes, over the document cap of " +
                         std::to_string(limit) + " bytes (KESTO_MAX_DOCUMENT_BYTES)");
}

}  // namespace

std::uintmax_t max_document_bytes() {
  return cap().load(std::memory_order_relaxed);
}

void set_max_document_bytes(std::uintmax_t bytes) {
  cap().store(bytes == 0 ? 1 : bytes, std::memory_order_relaxed);
}

std::optional<std::string> binary_reason(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return "it holds NUL bytes";
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = utf8_sequence_length(bytes.substr(i));
    if (length == 0) {
      ++invalid;
      length = 1;
    }
    i += length;
  }
  if (invalid * 4 > bytes.size()) return "more than a quarter of its bytes are not UTF-8";
  return std::nullopt;
}

std::string read_document_bytes(const stdfs::path& path, const std::optional<stdfs::path>& inside) {
  const std::uintmax_t limit = max_document_bytes();
  // One descriptor is checked and read: a file swapped for a link, or grown, after the folder
  // was listed is refused rather than read in its stead.
  fs::CheckedRead read =
      fs::read_checked(path, fs::ReadCheck{.max_bytes = limit, .refuse_links = false, .inside = inside});
  switch (read.refusal) {
    case fs::ReadRefusal::none:
      break;
    case fs::ReadRefusal::too_large:
      throw over_cap(path, read.size, limit);
    case fs::ReadRefusal::outside:
      throw DocumentSkipped(path.string() + " leads outside " +
                            (inside ? inside->string() : std::string("its folder")));
    case fs::ReadRefusal::link:
    case fs::ReadRefusal::not_regular:
      throw DocumentSkipped(path.string() + " is not a regular file");
  }
  std::string bytes = std::move(read.bytes);
  if (auto reason = binary_reason(bytes)) {
    throw DocumentSkipped(path.string() + " is not text: " + *reason + " (" + std::to_string(bytes.size()) + " bytes)");
  }
  return bytes;
}

}  // namespace kesto::ingestion
