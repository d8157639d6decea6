#pragma once

// Line-keeping edits of env files: change the value of one key and leave every other line
// (comments, blank lines, order, other keys) as it was, with an audit comment above the
// changed key, written atomically.
//
// The format is plain KEY=value lines: no quoting, no "export", no inline comments.
//
// Which line of a key counts is one rule for the whole system, shared by the settings loader,
// this editor and the first-start record of the store location: the line of a key is the first
// line that begins, at its very first character, with the key's name (letters compared without
// regard to case) immediately followed by "=". Indented lines, "export" lines and commented-out
// lines never count. find_value alone reads more leniently (see there).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::env_file {

// Whether `line` is the line of `key` by the rule above.
bool is_line_of_key(std::string_view line, std::string_view key);

// The key and value of a line that begins with a variable name ([A-Za-z_][A-Za-z0-9_]*) and
// "="; no value for any other line. The value is everything after the first "=", verbatim.
std::optional<std::pair<std::string, std::string>> parse_key_line(std::string_view line);

// The file's lines (split at every Unicode line break, breaks dropped); an empty list when
// the path is not an existing regular file. Throws UnicodeDecodeError for bytes that are not
// UTF-8 and OSError when an existing file cannot be read.
std::vector<std::string> read_env(const std::filesystem::path& path);

// The value of the first line that, trimmed, reads KEY=value with a key of capital letters,
// digits and underscores (not starting with a digit) equal to `key`; no value otherwise.
std::optional<std::string> find_value(const std::vector<std::string>& lines, std::string_view key);

// The value of `key` as a chain of env files gives it, the files in increasing priority: the text
// after "=" on the line of the key (the rule above) of the last file that has one; none when no
// file has one. A file that cannot be read or decoded counts as having none.
std::optional<std::string> value_in_files(const std::vector<std::filesystem::path>& files, std::string_view key);

// Replaces the first line of `key` with "key=value", or appends it (after an empty line when
// the last line holds anything but white space). Returns the new lines and the old value
// (no value when the key had no line).
std::pair<std::vector<std::string>, std::optional<std::string>> update_or_append(const std::vector<std::string>& lines,
                                                                                 std::string_view key,
                                                                                 std::string_view value);

// The audit comment "# changed via MCP at <UTC time> (was: <old value or <unset>>)".
std::string audit_comment(const std::optional<std::string>& old_value);

// Inserts the audit comment directly above the first line of `key`, or as the last line when
// there is none.
std::vector<std::string> add_audit_comment(const std::vector<std::string>& lines, std::string_view key,
                                           const std::optional<std::string>& old_value);

// Joins the lines with "\n", ends the text with one "\n", and replaces the file atomically
// (fs::atomic_write_text; a new env file is created readable by its owner only).
void atomic_write(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Sets `key` to `value` in the env file at `path` (created with its parents when missing),
// with the audit comment above it, and returns the old value (no value when the key had no
// line). The whole file is rewritten even when the value is unchanged.
// Throws ValueError when the key is not a plain variable name ([A-Z_][A-Z0-9_]*) or the value
// holds a line break or NUL, so that no call can plant extra lines; read and write errors as
// read_env and fs::atomic_write_text. Callers serialise edits of one file.
std::optional<std::string> commit_change(const std::filesystem::path& path, std::string_view key,
                                         std::string_view value);

}  // namespace kesto::env_file
