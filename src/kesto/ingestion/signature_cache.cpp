#include "kesto/ingestion/signature_cache.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kesto/core/fs.hpp"
#include "kesto/core/tab_fields.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "kesto signature cache 1";
constexpr std::string_view kEnd = "end";
// Far above what a tree of a hundred thousand files needs; a larger file is no cache of ours.
constexpr std::uintmax_t kMaxCacheBytes = 256ULL << 20;

// Why a cache cannot be used.
struct Unusable {};

// The field's value, or the cache is unusable.
template <typename T>
T must(std::optional<T> value) {
  if (!value) throw Unusable{};
  return std::move(*value);
}

// A content signature as manifest.hpp writes it: "h:" and 40 lower-case hexadecimal digits.
std::string take_signature(std::string_view field) {
  if (field.size() != 42 || !field.starts_with("h:") ||
      field.find_first_not_of("0123456789abcdef", 2) != std::string_view::npos) {
    throw Unusable{};
  }
  return std::string(field);
}

SignatureCache parse_cache(std::string_view text) {
  // The last line ends with a line feed, after "end".
  if (!text.starts_with(kHeader) || !text.ends_with("\nend\n")) throw Unusable{};
  SignatureCache cache;
  std::vector<std::string_view> fields;
  std::size_t at = kHeader.size() + 1;
  const std::size_t stop = text.size() - kEnd.size() - 1;
  if (at > stop || text[at - 1] != '\n') throw Unusable{};
  bool taken = false;
  while (at < stop) {
    const std::size_t end = text.find('\n', at);
    tab_fields::split(text.substr(at, end - at), fields);
    at = end + 1;
    if (!taken) {
      if (fields.size() != 2 || fields[0] != "taken") throw Unusable{};
      cache.taken_ns = must(tab_fields::take_number<std::int64_t>(fields[1]));
      taken = true;
      continue;
    }
    if (fields.size() != 7 || fields[0] != "F") throw Unusable{};
    CachedSignature entry{must(preingest::take_stamp_fields(fields, 2)), take_signature(fields[6])};
    if (!cache.files.emplace(must(tab_fields::take_text(fields[1])), std::move(entry)).second) throw Unusable{};
  }
  if (!taken) throw Unusable{};
  return cache;
}

}  // namespace

stdfs::path signature_cache_file(const stdfs::path& record_file) {
  std::string name = record_file.filename().string();
  if (name.ends_with(".json")) name.erase(name.size() - 5);
  return record_file.parent_path() / (name + ".signatures");
}

SignatureCache load_signature_cache(const stdfs::path& path) {
  try {
    // A link in its place is no cache this program wrote.
    fs::CheckedRead read =
        fs::read_checked(path, {.max_bytes = kMaxCacheBytes, .refuse_links = true, .inside = std::nullopt});
    if (read.refusal != fs::ReadRefusal::none) return {};
    return parse_cache(read.bytes);
  } catch (const std::exception&) {
  } catch (const Unusable&) {
  }
  return {};
}

void save_signature_cache(const stdfs::path& path, const SignatureCache& cache) {
  std::vector<const std::pair<const std::string, CachedSignature>*> files;
  files.reserve(cache.files.size());
  for (const auto& entry : cache.files) files.push_back(&entry);
  // Sorted, so that one state always gives one text.
  std::sort(files.begin(), files.end(), [](auto a, auto b) { return a->first < b->first; });
  std::string out;
  out.reserve(128 * files.size() + 64);
  out += kHeader;
  out += "\ntaken\t";
  tab_fields::put_number(out, cache.taken_ns);
  out += '\n';
  for (const auto* entry : files) {
    out += "F\t";
    tab_fields::put_text(out, entry->first);
    preingest::put_stamp_fields(out, entry->second.stamp);
    out += '\t';
    out += entry->second.signature;
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  fs::replace_text_unflushed(path, out);
}

void remove_signature_cache(const stdfs::path& record_file) noexcept {
  try {
    std::error_code ec;
    stdfs::remove(signature_cache_file(record_file), ec);
  } catch (...) {
  }
}

}  // namespace kesto::ingestion
