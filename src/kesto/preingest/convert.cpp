#include "kesto/preingest/convert.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/text.hpp"
#include "kesto/preingest/document_tools.hpp"

namespace kesto::preingest {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t BINARY_PROBE_BYTES = 8192;
constexpr double SPARSE_RATIO = 0.02;
constexpr double SPARSE_PENALTY = 0.45;
constexpr std::size_t MIN_TABLE_ROWS = 4;
constexpr double BROKEN_SHARE = 0.2;
constexpr double TABLE_PENALTY_MAX = 0.35;
constexpr double TABLE_PENALTY_RATE = 0.7;
constexpr std::size_t MIN_BARE_IMAGES = 3;
constexpr double IMAGE_PENALTY_EACH = 0.04;
constexpr double IMAGE_PENALTY_MAX = 0.2;

ConvertResult failure(const stdfs::path& path, std::string warning) {
  ConvertResult r;
  r.path = path;
  r.md_text = "";
  r.confidence = 0.0;
  r.warnings = {std::move(warning)};
  r.ok = false;
  return r;
}

std::string system_text(int err) {
  return std::strerror(err);
}

// Reads the whole file, or the system's reason it cannot be read.
bool read_all(const stdfs::path& path, std::string& out, std::string& why, std::size_t limit = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = system_text(errno);
    return false;
  }
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) {
    why = system_text(EISDIR);
    return false;
  }
  if (limit > 0) {
    out.resize(limit);
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<std::size_t>(in.gcount()));
  } else {
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (in.bad()) {
    why = system_text(errno ? errno : EIO);
    return false;
  }
  return true;
}

std::uintmax_t size_of(const stdfs::path& path) {
  std::error_code ec;
  auto size = stdfs::file_size(path, ec);
  if (ec) throw OSError("cannot read the size of " + path.string() + ": " + ec.message());
  return size;
}

ConvertResult passthrough(const stdfs::path& path) {
  std::string bytes;
  std::string why;
  if (!read_all(path, bytes, why)) return failure(path, "read error: " + why);
  ConvertResult r;
  r.path = path;
  r.md_text = document_tools::decode_text(bytes);
  score_inplace(r, size_of(path));
  return r;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Whether a member of a zipped office document holds the document's text (rather than styles,
// themes, fonts, pictures or metadata).
bool office_text_part(std::string_view ext, std::string_view name) {
  auto xml_under = [&](std::string_view folder) {
    return name.starts_with(folder) && name.ends_with(".xml") && name.find("/_rels/") == std::string_view::npos;
  };
  if (ext == ".docx") {
    for (std::string_view part :
         {"word/document", "word/header", "word/footer", "word/footnotes", "word/endnotes", "word/comments"}) {
      if (name.starts_with(part) && name.ends_with(".xml")) return true;
    }
    return false;
  }
  if (ext == ".pptx") return xml_under("ppt/slides/") || xml_under("ppt/notesSlides/");
  if (ext == ".xlsx") return name == "xl/sharedStrings.xml" || xml_under("xl/worksheets/");
  return false;
}

// The size the extracted text is judged against. For a zipped office document it is the
// uncompressed size of its text parts: the zip's bytes are mostly compressed styles, fonts and
// pictures, against which a whole page of text looks "very sparse". Any other file, and an
// office file whose parts cannot be read, is judged against its size on disk.
std::uintmax_t scoring_size(const stdfs::path& path) {
  const std::string ext = text::lower(extension_of(path));
  const std::uintmax_t on_disk = size_of(path);
  if (ext != ".docx" && ext != ".pptx" && ext != ".xlsx") return on_disk;
  std::unique_ptr<archive, ArchiveCloser> ar(archive_read_new());
  archive_read_support_format_zip(ar.get());
  if (archive_read_open_filename(ar.get(), path.c_str(), 65536) != ARCHIVE_OK) return on_disk;
  // Text parts are read only to count their bytes, and no further than a cap.
  constexpr std::uintmax_t counted_cap = 256ull * 1024 * 1024;
  std::uintmax_t text_bytes = 0;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(ar.get(), &entry) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !office_text_part(ext, name)) continue;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(ar.get(), buf, sizeof buf)) > 0) {
      text_bytes += static_cast<std::uintmax_t>(n);
      if (text_bytes > counted_cap) return text_bytes;
    }
    if (n < 0) return on_disk;
  }
  return text_bytes > 0 ? text_bytes : on_disk;
}

ConvertResult with_tools(const stdfs::path& path) {
  ConvertResult r;
  r.path = path;
  try {
    r.md_text = document_tools::to_markdown(path);
  } catch (const ImportError&) {
    throw;
  } catch (const std::exception& e) {
    return failure(path, std::string("converter error: ") + e.what());
  }
  score_inplace(r, scoring_size(path));
  return r;
}

// Python's "{:.1%}".
std::string percent(double ratio) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", ratio * 100.0);
  return buf;
}

// Rounded to the nearest multiple of 0.001 on the exact binary value, ties to even.
double round3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return std::strtod(buf, nullptr);
}

}  // namespace

const std::set<std::string>& passthrough_exts() {
  static const std::set<std::string> s{".md", ".markdown", ".txt", ".rst"};
  return s;
}

const std::set<std::string>& document_exts() {
  static const std::set<std::string> s{".docx",  ".pptx", ".ppt",  ".xlsx", ".xls", ".pdf",  ".csv", ".json",
                                       ".jsonl", ".xml",  ".html", ".htm",  ".zip", ".eml",  ".msg", ".bmp",
                                       ".gif",   ".jpeg", ".jpg",  ".png",  ".tif", ".tiff", ".webp"};
  return s;
}

const std::set<std::string>& visio_exts() {
  static const std::set<std::string> s{".vsd", ".vsdx"};
  return s;
}

const std::set<std::string>& all_supported_exts() {
  static const std::set<std::string> s = [] {
    std::set<std::string> all = passthrough_exts();
    all.insert(document_exts().begin(), document_exts().end());
    all.insert(visio_exts().begin(), visio_exts().end());
    return all;
  }();
  return s;
}

std::string extension_of_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

std::string extension_of(const stdfs::path& path) {
  return extension_of_name(path.filename().native());
}

bool is_supported(const stdfs::path& path) {
  std::string ext = text::lower(extension_of(path));
  return ext.empty() || all_supported_exts().count(ext) > 0;
}

ConvertResult convert_file(const stdfs::path& path) {
  const std::string ext = text::lower(extension_of(path));
  if (passthrough_exts().count(ext)) return passthrough(path);
  if (ext.empty()) {
    std::string head;
    std::string why;
    if (!read_all(path, head, why, BINARY_PROBE_BYTES)) return failure(path, "read error: " + why);
    if (head.find('\0') != std::string::npos) return failure(path, "binary file \u2014 skipping");
    return passthrough(path);
  }
  if (document_exts().count(ext) || visio_exts().count(ext)) return with_tools(path);
  std::vector<std::string> all(all_supported_exts().begin(), all_supported_exts().end());
  throw ValueError("Unsupported extension '" + ext + "' \u2014 supported: " + text::join(all, ", "));
}

std::optional<ConvertResult> convert_in_memory(const stdfs::path& path, std::string_view bytes) {
  const std::string ext = text::lower(extension_of(path));
  if (ext.empty()) {
    if (bytes.substr(0, BINARY_PROBE_BYTES).find('\0') != std::string_view::npos) {
      return failure(path, "binary file \u2014 skipping");
    }
  } else if (!passthrough_exts().count(ext)) {
    return std::nullopt;
  }
  ConvertResult r;
  r.path = path;
  r.md_text = document_tools::decode_text(bytes);
  score_inplace(r, bytes.size());
  return r;
}

void score_inplace(ConvertResult& result, std::uintmax_t original_size) {
  const std::string& md = result.md_text;
  if (text::is_blank(md)) {
    result.confidence = 0.0;
    result.warnings = {"conversion produced empty output"};
    result.ok = false;
    return;
  }
  double score = 1.0;
  std::vector<std::string> warnings;

  if (!passthrough_exts().count(text::lower(extension_of(result.path)))) {
    double ratio = static_cast<double>(md.size()) / static_cast<double>(std::max<std::uintmax_t>(original_size, 1));
    if (ratio < SPARSE_RATIO) {
      score -= SPARSE_PENALTY;
      warnings.push_back("very sparse extraction (output is " + percent(ratio) + " of source size)");
    }
  }

  // Table rows of the whole document, pooled: lines that begin and end with "|" with something
  // between; separator rows (only blanks, "-", ":" and "|" inside) are left out.
  std::vector<std::size_t> cell_counts;
  std::size_t start = 0;
  while (start <= md.size()) {
    std::size_t end = md.find('\n', start);
    if (end == std::string::npos) end = md.size();
    std::string_view line(md.data() + start, end - start);
    if (line.size() >= 3 && line.front() == '|' && line.back() == '|') {
      std::string_view inner = line.substr(1, line.size() - 2);
      bool separator = inner.find_first_not_of("-: |") == std::string_view::npos;
      if (!separator) cell_counts.push_back(static_cast<std::size_t>(std::count(inner.begin(), inner.end(), '|')) + 1);
    }
    start = end + 1;
  }
  if (cell_counts.size() >= MIN_TABLE_ROWS) {
    std::map<std::size_t, std::size_t> freq;
    for (auto c : cell_counts) ++freq[c];
    std::size_t mode = 0;
    std::size_t best = 0;
    for (const auto& [count, n] : freq) {
      if (n > best) {
        best = n;
        mode = count;
      }
    }
    std::size_t broken = 0;
    for (auto c : cell_counts) {
      if ((c > mode ? c - mode : mode - c) > 1) ++broken;
    }
    double share = static_cast<double>(broken) / static_cast<double>(cell_counts.size());
    if (share > BROKEN_SHARE) {
      score -= std::min(TABLE_PENALTY_MAX, share * TABLE_PENALTY_RATE);
      warnings.push_back("likely broken table layout (" + std::to_string(broken) + "/" +
                         std::to_string(cell_counts.size()) + " rows have irregular cell count)");
    }
  }

  std::size_t bare_images = 0;
  for (std::size_t pos = md.find("![]("); pos != std::string::npos; pos = md.find("![](", pos + 4)) ++bare_images;
  if (bare_images >= MIN_BARE_IMAGES) {
    score -= std::min(IMAGE_PENALTY_MAX, IMAGE_PENALTY_EACH * static_cast<double>(bare_images));
    warnings.push_back(std::to_string(bare_images) + " image(s) have no alt text / description");
  }

  result.confidence = std::clamp(round3(score), 0.0, 1.0);
  result.warnings = std::move(warnings);
}

}  // namespace kesto::preingest
