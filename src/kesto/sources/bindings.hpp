#pragma once

// Source bindings: a project's links to outside sources (a DevOps board, a local code folder),
// each with its schedule, kept in sources.json in the store directory. A binding never holds a
// secret. Every operation reads the file afresh; changes rewrite it whole.
//
// Changes are serialised, within the process and with other processes (each holds the file's
// lock, fs::FileLock, from its read to its write), so no change is lost; the file is replaced
// atomically, so a reader sees the old or the new file, never a part of one. A file that cannot be read
// is never rewritten: reads treat it as empty, changes are refused until it is repaired.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/value.hpp"

namespace kesto::sources {

struct SourceBinding {
  std::string project;
  std::string kind;  // "devops" or "code"
  Value config = Value::object();
  std::int64_t interval = 3600;  // seconds; 0 or less: manual only
  bool enabled = true;
  std::string location = "cloud";                 // "cloud" or "local"
  std::optional<double> last_run = std::nullopt;  // seconds since the epoch; none: never synced

  // project + "::" + kind.
  std::string key() const;
  // Whether the binding should sync at `now` (seconds since the epoch): enabled, a positive
  // interval, and never run, run at least `interval` seconds ago, or last_run_ahead.
  bool is_due(double now) const;
  // Whether the last run lies more than one interval after `now`: no clock that still reads
  // `now` wrote it (the clock was set back since), so waiting for it would stall the binding.
  bool last_run_ahead(double now) const;
};

// The path of sources.json in the store directory.
std::filesystem::path bindings_path(const std::filesystem::path& persist_dir);

// Every stored binding in the file's order. A missing file gives none silently; an unreadable
// or malformed file gives none with the warning "sources.json unreadable at <path> — treating as
// empty" on kesto.sources. Records that do not fit a binding are left out.
std::vector<SourceBinding> load_bindings(const std::filesystem::path& persist_dir);

// The binding of project::kind (the last such record in the file), or none.
std::optional<SourceBinding> get_binding(const std::filesystem::path& persist_dir, const std::string& project,
                                         const std::string& kind);

// Inserts or replaces the binding of its key and rewrites the file (creating the store
// directory). A binding without a last run keeps the stored one, which is also written into
// `binding`. Write errors reach the caller.
//
// This and the two changes below throw RuntimeError (naming the file, which is left untouched)
// when sources.json exists but cannot be read or parsed.
void put_binding(const std::filesystem::path& persist_dir, SourceBinding& binding);

// Removes the binding of project::kind; false (nothing written) when there is none.
bool remove_binding(const std::filesystem::path& persist_dir, const std::string& project, const std::string& kind);

// Stamps the last run of project::kind; does nothing when there is no such binding.
void set_last_run(const std::filesystem::path& persist_dir, const std::string& project, const std::string& kind,
                  double ts);

}  // namespace kesto::sources
