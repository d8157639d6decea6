#include "kesto/core/env_file.hpp"

#include <ctime>

#include "kesto/core/clock.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::env_file {

namespace {
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
}  // namespace

bool is_line_of_key(std::string_view line, std::string_view key) {
  if (key.empty() || line.size() <= key.size() || line[key.size()] != '=') return false;
  return text::ascii_upper(line.substr(0, key.size())) == text::ascii_upper(key);
}

std::optional<std::pair<std::string, std::string>> parse_key_line(std::string_view line) {
  if (line.empty() || !is_name_start(line[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < line.size() && is_name_char(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  return std::make_pair(std::string(line.substr(0, i)), std::string(line.substr(i + 1)));
}

std::vector<std::string> read_env(const std::filesystem::path& path) {
  if (!fs::is_regular_file(path)) return {};
  return text::splitlines(fs::read_utf8(path));
}

std::optional<std::string> value_in_files(const std::vector<std::filesystem::path>& files, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& file : files) {
    std::vector<std::string> lines;
    try {
      lines = read_env(file);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& line : lines) {
      if (is_line_of_key(line, key)) {
        found = line.substr(line.find('=') + 1);
        break;
      }
    }
  }
  return found;
}

std::optional<std::string> find_value(const std::vector<std::string>& lines, std::string_view key) {
  static const Regex key_line(R"((?s)([A-Z_][A-Z0-9_]*)=(.*))");
  for (const auto& line : lines) {
    std::string trimmed = text::strip(line);
    auto m = key_line.full_match_groups(trimmed);
    if (m && m->group(1) == key) return std::string(m->group(2));
  }
  return std::nullopt;
}

std::pair<std::vector<std::string>, std::optional<std::string>> update_or_append(const std::vector<std::string>& lines,
                                                                                 std::string_view key,
                                                                                 std::string_view value) {
  std::vector<std::string> out = lines;
  std::string new_line = std::string(key) + "=" + std::string(value);
  for (auto& line : out) {
    if (is_line_of_key(line, key)) {
      std::optional<std::string> old = line.substr(key.size() + 1);
      line = new_line;
      return {std::move(out), std::move(old)};
    }
  }
  if (!out.empty() && !text::is_blank(out.back())) out.emplace_back();
  out.push_back(new_line);
  return {std::move(out), std::nullopt};
}

std::string audit_comment(const std::optional<std::string>& old_value) {
  return "# changed via MCP at " + utc_timestamp() + " (was: " + (old_value ? *old_value : "<unset>") + ")";
}

std::vector<std::string> add_audit_comment(const std::vector<std::string>& lines, std::string_view key,
                                           const std::optional<std::string>& old_value) {
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  std::string comment = audit_comment(old_value);
  bool inserted = false;
  for (const auto& line : lines) {
    if (!inserted && is_line_of_key(line, key)) {
      out.push_back(comment);
      inserted = true;
    }
    out.push_back(line);
  }
  if (!inserted) out.push_back(comment);
  return out;
}

void atomic_write(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::string content = text::join(lines, "\n");
  if (content.empty() || content.back() != '\n') content.push_back('\n');
  fs::atomic_write_text(path, content, 0600);
}

std::optional<std::string> commit_change(const std::filesystem::path& path, std::string_view key,
                                         std::string_view value) {
  static const Regex plain_key("[A-Z_][A-Z0-9_]*");
  if (!plain_key.full_match(key)) {
    throw ValueError("Refusing env key " + quote(key) + ": it must be a plain variable name ([A-Z_][A-Z0-9_]*).");
  }
  if (text::has_line_break(value) || value.find('\0') != std::string_view::npos) {
    throw ValueError("Refusing value for " + std::string(key) + ": it must not contain line breaks or NUL characters.");
  }
  auto [updated, old_value] = update_or_append(read_env(path), key, value);
  atomic_write(path, add_audit_comment(updated, key, old_value));
  return old_value;
}

}  // namespace kesto::env_file
