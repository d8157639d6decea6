#include "kesto/preingest/conversion_record.hpp"

#include <sys/vfs.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/tab_fields.hpp"
#include "kesto/core/value.hpp"
#include "kesto/preingest/document_tools.hpp"

namespace kesto::preingest {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "kesto conversion record 1";
constexpr std::string_view kEnd = "end";

Logger logger() {
  return get_logger("kesto");
}

std::int64_t ns_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

using tab_fields::put_number;
using tab_fields::put_text;

// Why a record cannot be read.
struct Unreadable {};

std::string take_text(std::string_view field) {
  std::optional<std::string> text = tab_fields::take_text(field);
  if (!text) throw Unreadable{};
  return std::move(*text);
}

template <typename T>
T take_number(std::string_view field) {
  const std::optional<T> value = tab_fields::take_number<T>(field);
  if (!value) throw Unreadable{};
  return *value;
}

std::string take_digest(std::string_view field) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (field.size() != 64 || !std::all_of(field.begin(), field.end(), hex)) throw Unreadable{};
  return std::string(field);
}

FileStamp take_stamp(const std::vector<std::string_view>& fields) {
  const std::optional<FileStamp> stamp = take_stamp_fields(fields, 2);
  if (!stamp) throw Unreadable{};
  return *stamp;
}

// The lines of `text`; after a final line feed, an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  tab_fields::split(line, out);
  return out;
}

ConversionRecord parse_record(std::string_view text, const std::string& settings, bool& other_settings) {
  ConversionRecord record;
  std::vector<std::string_view> lines = lines_of(text);
  // The last line ends with a line feed: an empty piece follows it.
  if (lines.size() < 5 || !lines.back().empty() || lines[0] != kHeader || lines[lines.size() - 2] != kEnd) {
    throw Unreadable{};
  }
  const auto settings_line = fields_of(lines[1]);
  const auto taken_line = fields_of(lines[2]);
  if (settings_line.size() != 2 || settings_line[0] != "settings" || taken_line.size() != 2 ||
      taken_line[0] != "taken") {
    throw Unreadable{};
  }
  if (take_text(settings_line[1]) != settings) {
    other_settings = true;
    return record;
  }
  record.taken_ns = take_number<std::int64_t>(taken_line[1]);
  std::size_t sources = 0;
  for (std::size_t i = 3; i + 2 < lines.size(); ++i) sources += lines[i].starts_with("S\t") ? 1 : 0;
  record.sources.reserve(sources);
  record.staged.reserve(lines.size() - 5 - sources);
  std::vector<std::string_view> fields;
  for (std::size_t i = 3; i + 2 < lines.size(); ++i) {
    tab_fields::split(lines[i], fields);
    if (fields.size() == 7 && fields[0] == "T") {
      record.staged.emplace(take_text(fields[1]), StagedRecord{take_stamp(fields), take_digest(fields[6])});
    } else if (fields.size() >= 10 && fields[0] == "S") {
      SourceRecord source{take_stamp(fields), take_digest(fields[6]), false, 0.0, {}, {}};
      if (fields[7] != "0" && fields[7] != "1") throw Unreadable{};
      source.ok = fields[7] == "1";
      source.confidence = take_number<double>(fields[8]);
      if (fields[9] != "-") source.md_sha256 = take_digest(fields[9]);
      for (std::size_t w = 10; w < fields.size(); ++w) source.warnings.push_back(take_text(fields[w]));
      record.sources.emplace(take_text(fields[1]), std::move(source));
    } else {
      throw Unreadable{};
    }
  }
  return record;
}

}  // namespace

void put_stamp_fields(std::string& out, const FileStamp& stamp) {
  for (const std::int64_t n : {static_cast<std::int64_t>(stamp.size), stamp.mtime_ns, stamp.ctime_ns}) {
    out += '\t';
    tab_fields::put_number(out, n);
  }
  out += '\t';
  tab_fields::put_number(out, stamp.ino);
}

std::optional<FileStamp> take_stamp_fields(const std::vector<std::string_view>& fields, std::size_t first) {
  if (fields.size() < first + 4) return std::nullopt;
  const auto size = tab_fields::take_number<std::int64_t>(fields[first]);
  const auto mtime_ns = tab_fields::take_number<std::int64_t>(fields[first + 1]);
  const auto ctime_ns = tab_fields::take_number<std::int64_t>(fields[first + 2]);
  const auto ino = tab_fields::take_number<std::uint64_t>(fields[first + 3]);
  if (!size || *size < 0 || !mtime_ns || !ctime_ns || !ino) return std::nullopt;
  return FileStamp{static_cast<std::uintmax_t>(*size), *mtime_ns, *ctime_ns, *ino};
}

bool FileStamp::same_as(const FileStamp& now) const {
  return size == now.size && mtime_ns == now.mtime_ns && ctime_ns == now.ctime_ns && ino == now.ino;
}

bool FileStamp::trusted(std::int64_t taken_ns, std::int64_t margin_ns) const {
  return std::max(mtime_ns, ctime_ns) <= taken_ns - margin_ns;
}

std::int64_t racy_margin_ns(const stdfs::path& path) {
  struct statfs fs_info {};
  if (::statfs(path.c_str(), &fs_info) != 0) return RACY_MARGIN_NS;
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0x794C7630UL:  // overlayfs
    case 0xF2F52010UL:  // F2FS
    case 0x2FC12FC1UL:  // ZFS
      return FINE_RACY_MARGIN_NS;
    default:
      return RACY_MARGIN_NS;
  }
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uintmax_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

stdfs::path conversion_record_path(const std::string& project, const std::string& axis, const std::string& key,
                                   const std::optional<std::string>& staging) {
  return paths::staging_root(staging) / project / (axis + "." + key + ".converted");
}

std::string conversion_settings() {
  const document_tools::ConversionLimits limits = document_tools::conversion_limits();
  Value settings = Value::object();
  settings["converter"] = CONVERTER_REVISION;
  settings["max_file_bytes"] = limits.max_file_bytes;
  settings["tool_memory_bytes"] = limits.tool_memory_bytes;
  settings["tool_seconds"] = static_cast<std::int64_t>(limits.tool_seconds.count());
  return json::dump(settings, json::message_style());
}

ConversionRecord load_conversion_record(const stdfs::path& path, const std::string& settings) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return {};
  try {
    bool other_settings = false;
    ConversionRecord record = parse_record(fs::read_bytes(path), settings, other_settings);
    if (other_settings) logger().info("conversion settings changed since the last run \u2014 converting every file");
    return record;
  } catch (const std::exception&) {
  } catch (const Unreadable&) {
  }
  logger().warning("conversion record unreadable at %s \u2014 converting every file", path);
  return {};
}

void save_conversion_record(const stdfs::path& path, const ConversionRecord& record, const std::string& settings) {
  std::string out;
  out.reserve(256 * (record.sources.size() + record.staged.size()) + 256);
  out += kHeader;
  out += "\nsettings\t";
  put_text(out, settings);
  out += "\ntaken\t";
  put_number(out, record.taken_ns);
  out += '\n';
  // Sorted, so that one state always gives one text.
  std::vector<const std::pair<const std::string, SourceRecord>*> sources;
  for (const auto& entry : record.sources) sources.push_back(&entry);
  std::sort(sources.begin(), sources.end(), [](auto a, auto b) { return a->first < b->first; });
  for (const auto* entry : sources) {
    const SourceRecord& s = entry->second;
    out += "S\t";
    put_text(out, entry->first);
    put_stamp_fields(out, s.stamp);
    out += '\t';
    out += s.sha256;
    out += s.ok ? "\t1\t" : "\t0\t";
    put_number(out, s.confidence);
    out += '\t';
    out += s.md_sha256.empty() ? std::string("-") : s.md_sha256;
    for (const auto& warning : s.warnings) {
      out += '\t';
      put_text(out, warning);
    }
    out += '\n';
  }
  std::vector<const std::pair<const std::string, StagedRecord>*> staged;
  for (const auto& entry : record.staged) staged.push_back(&entry);
  std::sort(staged.begin(), staged.end(), [](auto a, auto b) { return a->first < b->first; });
  for (const auto* entry : staged) {
    out += "T\t";
    put_text(out, entry->first);
    put_stamp_fields(out, entry->second.stamp);
    out += '\t';
    out += entry->second.sha256;
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  stdfs::create_directories(path.parent_path());
  fs::atomic_write_text(path, out);
}

}  // namespace kesto::preingest
