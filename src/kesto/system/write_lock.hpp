#pragma once

// The write lock of one project of a store: every program that changes what a project holds
// (kesto-ingest's axis runs, kesto-admin's rebuild-graph, reindex, flush, reset, drop-project,
// rollback and promote-memory, and the server's writing tools) holds it for the whole change,
// so that two writers never interleave: a rebuilt graph never swaps away what an ingest wrote
// meanwhile, and a reindex never drops what another run is storing.
//
// It is an advisory flock on "<store>/.locks/<project>.write.lock", taken on a descriptor of
// its own (not inherited by child processes), so it is released when its holder ends, however
// it ends. The holder writes who it is into the file (the command, its process id and when it
// took the lock), which is what a waiting writer reports. A command-line program waits for it
// and says what it waits for; the server, which must not block its caller, refuses instead
// (ProjectBusyError naming the holder).
//
// Any thread may take a lock; two holders in one process exclude each other as two processes
// do, except through hold_for_process, which keeps one lock per project for the rest of the
// process and takes it only once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kesto/core/errors.hpp"

namespace kesto::system {

// Another writer holds the project's lock; the message names it.
KESTO_ERROR_KIND(ProjectBusyError, RuntimeError);

class ProjectWriteLock {
 public:
  // "<store>/.locks/<project>.write.lock"; characters other than letters, digits, "-" and "_"
  // in the project's name are written as "%XX".
  static std::filesystem::path path_for(const std::filesystem::path& store, const std::string& project);

  // Takes the lock, waiting as long as another holds it; before it waits it calls `waiting`
  // once with the holder's description (see holder()). `command` is what this holder is, as
  // a waiter will read it ("kesto-admin rebuild-graph"). Throws OSError kinds when the lock
  // file cannot be made.
  static ProjectWriteLock acquire(const std::filesystem::path& store, const std::string& project,
                                  const std::string& command,
                                  const std::function<void(const std::string& holder)>& waiting = {});

  // Takes the lock when it is free; ProjectBusyError "project 'p' is being written by <holder>;
  // try again when it has finished" when another holds it.
  static ProjectWriteLock try_acquire(const std::filesystem::path& store, const std::string& project,
                                      const std::string& command);

  // The description of the current holder ("kesto-admin rebuild-graph (pid 4242, since
  // 2026-12-28T01:02:03Z)"), or no value when nobody holds the lock. Takes nothing.
  static std::optional<std::string> holder(const std::filesystem::path& store, const std::string& project);
  // ProjectBusyError, as try_acquire throws it, when another holds the lock; takes nothing.
  static void refuse_if_held(const std::filesystem::path& store, const std::string& project);

  // Takes the lock as acquire does, logging on the "kesto" logger what it waits for, and keeps
  // it until the process ends; a second call for the same store and project does nothing.
  static void hold_for_process(const std::filesystem::path& store, const std::string& project,
                               const std::string& command);

  ProjectWriteLock(ProjectWriteLock&& other) noexcept;
  ProjectWriteLock& operator=(ProjectWriteLock&& other) noexcept;
  ProjectWriteLock(const ProjectWriteLock&) = delete;
  ProjectWriteLock& operator=(const ProjectWriteLock&) = delete;
  ~ProjectWriteLock();

 private:
  explicit ProjectWriteLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kesto::system
