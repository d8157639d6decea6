#include "kesto/sources/bindings.hpp"

#include <map>
#include <mutex>
#include <set>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"

namespace kesto::sources {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto.sources");
}

std::mutex& change_lock() {
  static std::mutex lock;
  return lock;
}

// Whether there is anything at the path for read_file to read (a dangling link counts).
bool has_entry(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Held across a change's read, edit and write: the threads of this process, then the file's
// lock against other processes.
struct ChangeGuard {
  explicit ChangeGuard(const stdfs::path& persist_dir) : file(bindings_path(persist_dir)) {}
  std::lock_guard<std::mutex> threads{change_lock()};
  fs::FileLock file;
};

struct FileState {
  std::vector<SourceBinding> bindings;
  bool unreadable = false;
};

std::optional<SourceBinding> from_value(const Value& v) {
  static const std::set<std::string> fields{"project", "kind", "config", "interval", "enabled", "location", "last_run"};
  if (!v.is_object() || !v.contains("project") || !v.contains("kind")) return std::nullopt;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!fields.count(it.key())) return std::nullopt;
  }
  // A member of the wrong JSON kind makes the record unusable; it is left out like the others.
  try {
    SourceBinding b;
    b.project = v["project"].get<std::string>();
    b.kind = v["kind"].get<std::string>();
    if (v.contains("config")) {
      if (!v["config"].is_object()) return std::nullopt;
      b.config = v["config"];
    }
    if (v.contains("interval")) b.interval = v["interval"].get<std::int64_t>();
    if (v.contains("enabled")) b.enabled = v["enabled"].get<bool>();
    if (v.contains("location")) b.location = v["location"].get<std::string>();
    if (v.contains("last_run") && !v["last_run"].is_null()) b.last_run = v["last_run"].get<double>();
    return b;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Value to_value(const SourceBinding& b) {
  Value v = Value::object();
  v["project"] = b.project;
  v["kind"] = b.kind;
  v["config"] = b.config;
  v["interval"] = b.interval;
  v["enabled"] = b.enabled;
  v["location"] = b.location;
  v["last_run"] = b.last_run ? Value(*b.last_run) : Value();
  return v;
}

FileState read_file(const stdfs::path& persist_dir) {
  FileState state;
  stdfs::path path = bindings_path(persist_dir);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return state;
  Value doc;
  try {
    doc = json::parse(fs::read_utf8(path));
  } catch (const kesto::Error&) {
    logger().warning("sources.json unreadable at %s \u2014 treating as empty", path);
    state.unreadable = true;
    return state;
  }
  if (!doc.is_object()) {
    logger().warning("sources.json unreadable at %s \u2014 treating as empty", path);
    state.unreadable = true;
    return state;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (auto b = from_value(it.value())) state.bindings.push_back(std::move(*b));
  }
  return state;
}

std::map<std::string, SourceBinding> keyed(const std::vector<SourceBinding>& bindings) {
  std::map<std::string, SourceBinding> out;
  for (const auto& b : bindings) out.insert_or_assign(b.key(), b);
  return out;
}

// A change starts from what the file holds; when that could not be read, starting from nothing
// would write every stored binding away, so the change is refused and the file kept as it is.
void refuse_if_unreadable(const stdfs::path& persist_dir, const FileState& state) {
  if (!state.unreadable) return;
  throw RuntimeError("bindings not changed: " + bindings_path(persist_dir).string() +
                     " is unreadable and was left untouched; repair or remove it first");
}

void save(const stdfs::path& persist_dir, const std::map<std::string, SourceBinding>& bindings) {
  Value doc = Value::object();
  for (const auto& [key, binding] : bindings) doc[key] = to_value(binding);
  json::write_state_file(bindings_path(persist_dir), doc);
}

}  // namespace

std::string SourceBinding::key() const {
  return project + "::" + kind;
}

bool SourceBinding::is_due(double now) const {
  if (!enabled || interval <= 0) return false;
  if (!last_run) return true;
  return now >= *last_run + static_cast<double>(interval) || last_run_ahead(now);
}

bool SourceBinding::last_run_ahead(double now) const {
  return last_run && interval > 0 && *last_run > now + static_cast<double>(interval);
}

stdfs::path bindings_path(const stdfs::path& persist_dir) {
  return persist_dir / "sources.json";
}

std::vector<SourceBinding> load_bindings(const stdfs::path& persist_dir) {
  return read_file(persist_dir).bindings;
}

std::optional<SourceBinding> get_binding(const stdfs::path& persist_dir, const std::string& project,
                                         const std::string& kind) {
  auto map = keyed(load_bindings(persist_dir));
  auto it = map.find(project + "::" + kind);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void put_binding(const stdfs::path& persist_dir, SourceBinding& binding) {
  ChangeGuard guard(persist_dir);
  FileState state = read_file(persist_dir);
  refuse_if_unreadable(persist_dir, state);
  auto map = keyed(state.bindings);
  if (auto it = map.find(binding.key()); it != map.end() && !binding.last_run) binding.last_run = it->second.last_run;
  map.insert_or_assign(binding.key(), binding);
  save(persist_dir, map);
}

bool remove_binding(const stdfs::path& persist_dir, const std::string& project, const std::string& kind) {
  // Without a file there is nothing to remove, and no lock file is left in a folder that may
  // not be a store.
  if (!has_entry(bindings_path(persist_dir))) return false;
  ChangeGuard guard(persist_dir);
  FileState state = read_file(persist_dir);
  refuse_if_unreadable(persist_dir, state);
  auto map = keyed(state.bindings);
  if (!map.erase(project + "::" + kind)) return false;
  save(persist_dir, map);
  return true;
}

void set_last_run(const stdfs::path& persist_dir, const std::string& project, const std::string& kind, double ts) {
  if (!has_entry(bindings_path(persist_dir))) return;
  ChangeGuard guard(persist_dir);
  FileState state = read_file(persist_dir);
  refuse_if_unreadable(persist_dir, state);
  auto map = keyed(state.bindings);
  auto it = map.find(project + "::" + kind);
  if (it == map.end()) return;
  it->second.last_run = ts;
  save(persist_dir, map);
}

}  // namespace kesto::sources
