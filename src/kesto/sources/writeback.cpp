#include "kesto/sources/writeback.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "kesto/core/clock.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::sources::writeback {

namespace stdfs = std::filesystem;

namespace {
constexpr const char* kIdPattern = "^[A-Za-z0-9._-]{1,64}$";

const Regex& id_rule() {
  static const Regex rule("[A-Za-z0-9._-]{1,64}");
  return rule;
}

void check_id(const std::string& id) {
  if (!id_rule().full_match(id)) throw ValueError("invalid id " + quote(id) + ": must match " + kIdPattern);
}

bool is_writeback_axis(const std::string& axis) {
  return std::find(WRITEBACK_AXES.begin(), WRITEBACK_AXES.end(), axis) != WRITEBACK_AXES.end();
}
}  // namespace

bool matches_id_rule(const std::string& text) {
  return id_rule().full_match(text);
}

std::optional<Axis> writeback_target(std::string_view writeback_axis) {
  if (std::find(WRITEBACK_AXES.begin(), WRITEBACK_AXES.end(), writeback_axis) == WRITEBACK_AXES.end())
    return std::nullopt;
  // The bugs axis keeps its write-back records under its collection's default name.
  return writeback_axis == WRITEBACK_AXES[1] ? Axis::bugs : parse_axis(writeback_axis);
}

stdfs::path pending_dir(const stdfs::path& persist_dir, const std::string& axis) {
  return persist_dir / "write_back" / "pending" / axis;
}

stdfs::path promoted_dir(const stdfs::path& persist_dir, const std::string& axis) {
  return persist_dir / "write_back" / "promoted" / axis;
}

Value build_record(const std::optional<std::string>& doc_id, const std::optional<std::string>& title,
                   const std::optional<std::string>& body, const std::optional<std::string>& author,
                   const std::optional<Value>& metadata) {
  std::string id = doc_id.value_or("");
  check_id(id);
  std::string text = body.value_or("");
  if (text::is_blank(text)) throw ValueError("body must be non-empty");
  Value record = Value::object();
  record["id"] = id;
  record["title"] = title.value_or("");
  record["body"] = text;
  record["metadata"] = metadata && metadata->is_object() ? *metadata : Value::object();
  Value provenance = Value::object();
  provenance["source"] = "agent";
  provenance["author"] = author && !author->empty() ? *author : "unknown";
  provenance["recorded_at"] = utc_timestamp();
  record["provenance"] = std::move(provenance);
  return record;
}

void record_staged_scope(Value& record, const StagedScope& scope) {
  if (!record.contains("provenance") || !record["provenance"].is_object()) record["provenance"] = Value::object();
  record["provenance"]["project"] = scope.project;
  record["provenance"]["environment"] = scope.environment;
}

std::optional<StagedScope> staged_scope(const Value& record) {
  if (!record.is_object() || !record.contains("provenance") || !record["provenance"].is_object()) return std::nullopt;
  const Value& provenance = record["provenance"];
  if (!provenance.contains("project") || !provenance["project"].is_string()) return std::nullopt;
  StagedScope scope{provenance["project"].get<std::string>(), ""};
  if (scope.project.empty()) return std::nullopt;
  if (provenance.contains("environment") && provenance["environment"].is_string()) {
    scope.environment = provenance["environment"].get<std::string>();
  }
  return scope;
}

std::string record_text(const Value& record) {
  return json::dump(record, json::Style{.indent = 2, .ensure_ascii = false});
}

stdfs::path write_pending(const stdfs::path& persist_dir, const std::string& axis, const Value& record) {
  if (!is_writeback_axis(axis)) {
    throw ValueError("axis " + quote(axis) + " must be one of ('specs', 'bug_memory', 'devops')");
  }
  if (!record.is_object() || !record.contains("id")) throw KeyError("'id'");
  // The id names the file, so a record that did not come from build_record must not reach
  // outside the axis folder through it.
  std::string id = str(record["id"]);
  check_id(id);
  stdfs::path target = pending_dir(persist_dir, axis) / (id + ".json");
  fs::atomic_write_text(target, record_text(record));
  return target;
}

std::vector<std::pair<stdfs::path, Value>> iter_pending(const stdfs::path& persist_dir, const std::string& axis) {
  std::vector<std::pair<stdfs::path, Value>> out;
  stdfs::path dir = pending_dir(persist_dir, axis);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return out;
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& file : files) out.emplace_back(file, json::read_file(file));
  return out;
}

void archive_promoted(const stdfs::path& persist_dir, const std::string& axis, const stdfs::path& path) {
  stdfs::path dir = promoted_dir(persist_dir, axis);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) raise_os_error(ec.value(), dir.string());
  if (std::rename(path.c_str(), (dir / path.filename()).c_str()) != 0) raise_os_error(errno, path.string());
}

}  // namespace kesto::sources::writeback
