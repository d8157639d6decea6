#!/usr/bin/env bash
# Runs scripts/check-threads.sh on small planted trees that use the annotated mutexes of
# src/kesto/core/mutex.hpp, and checks its verdict and the lock misuses it names.
# Usage: scripts/check-threads-test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/check-threads.sh
header=$here/../src/kesto/core/mutex.hpp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A library of two sources that keep the locking rules and one that uses no annotated mutex,
# and a tool outside the library that breaks them.
plant_clean_tree() {
  local t=$1
  mkdir -p "$t"/src/kesto/{core,mcp,server} "$t/tools"
  cp "$header" "$t/src/kesto/core/mutex.hpp"
  cat >"$t/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
file(GLOB_RECURSE sources ${CMAKE_CURRENT_SOURCE_DIR}/src/kesto/*.cpp)
add_library(kesto STATIC ${sources})
target_include_directories(kesto PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(kesto PRIVATE -Wall -Wextra)
# A definition the compile commands quote, which the check must pass on unchanged.
target_compile_definitions(kesto PRIVATE "PLANTED_NAME=\"a \\\\ b\"")
add_executable(tool tools/tool.cpp)
target_link_libraries(tool PRIVATE kesto)
EOF
  cat >"$t/src/kesto/mcp/book.hpp" <<'EOF'
#pragma once
#include <map>
#include <string>
#include "kesto/core/mutex.hpp"
struct Book {
  kesto::Mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> sessions KESTO_GUARDED_BY(mutex);
  int admitted KESTO_GUARDED_BY(mutex) = 0;
};
EOF
  # Annotated through its header only.
  cat >"$t/src/kesto/mcp/book.cpp" <<'EOF'
#include "kesto/mcp/book.hpp"
int admitted_locked(const Book& b) KESTO_REQUIRES(b.mutex) { return b.admitted; }
static_assert(sizeof(PLANTED_NAME) == 6, PLANTED_NAME);
void admit(Book& b, const std::string& id) {
  kesto::MutexLock lock(b.mutex);
  b.sessions[id] = ++b.admitted;
  b.changed.notify_all();
}
int wait_for_one(Book& b) {
  kesto::MutexLock lock(b.mutex);
  while (b.sessions.empty()) lock.wait(b.changed);
  lock.unlock();
  lock.lock();
  return admitted_locked(b);
}
EOF
  cat >"$t/src/kesto/server/state.cpp" <<'EOF'
#include <string>
#include "kesto/core/mutex.hpp"
struct State {
  mutable kesto::SharedMutex mutex;
  std::string settings KESTO_GUARDED_BY(mutex);
  std::string read() const KESTO_EXCLUDES(mutex) {
    kesto::ReaderLock lock(mutex);
    return settings;
  }
  void publish(std::string s) {
    kesto::WriterLock lock(mutex);
    settings = std::move(s);
  }
};
EOF
  # Uses no annotated mutex: not compiled, so even a source clang cannot read passes.
  printf '%s\n' '#include "kesto/core/text.hpp"' 'int words() { return not_declared_anywhere(); }' \
    >"$t/src/kesto/core/text.cpp"
  printf '%s\n' '#pragma once' >"$t/src/kesto/core/text.hpp"
  cat >"$t/tools/tool.cpp" <<'EOF'
#include "kesto/core/mutex.hpp"
struct Count {
  kesto::Mutex mutex;
  int n KESTO_GUARDED_BY(mutex) = 0;
};
int main() {
  Count c;
  return c.n;
}
EOF
}

check() {
  local name=$1 want_rc=$2 want_out=$3 out rc
  out=$(JOBS=2 bash "$script" "$work/$name-build" "$work/$name" 2>&1)
  rc=$?
  # Each misuse as "file:line: message", without the column and the flag's name.
  local named
  named=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: error: ' <<<"$out" | sed -E "s|^$work/$name/||; s|^([^:]+:[0-9]+):[0-9]+: error: |\\1: |; s| \\[-W[^]]*\\]$||" | sort)
  if [[ $rc != "$want_rc" || $named != "$want_out" ]]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    printf '  got:\n%s\n  want:\n%s\n  output:\n%s\n' "$named" "$want_out" "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

cases=(
  # The tool's unguarded read is outside the library, and an unused variable is no lock misuse.
  "clean" 'src/kesto/mcp/book.cpp|int unused_warning() { int spare; return 0; }' 0 ""

  "read_without_the_lock"
  'src/kesto/mcp/book.cpp|int count(const Book& b) { return static_cast<int>(b.sessions.size()); }'
  1 "src/kesto/mcp/book.cpp:16: reading variable 'sessions' requires holding mutex 'b.mutex'"

  "call_without_the_required_lock"
  'src/kesto/mcp/book.cpp|int peek(const Book& b) { return admitted_locked(b); }'
  1 "src/kesto/mcp/book.cpp:16: calling function 'admitted_locked' requires holding mutex 'b.mutex' exclusively"

  "lock_left_held"
  $'src/kesto/mcp/book.cpp|void forget(Book& b, const std::string& id) {\nsrc/kesto/mcp/book.cpp|  b.mutex.lock();\nsrc/kesto/mcp/book.cpp|  b.sessions.erase(id);\nsrc/kesto/mcp/book.cpp|}'
  1 "src/kesto/mcp/book.cpp:19: mutex 'b.mutex' is still held at the end of function"

  "write_under_a_reader_lock_and_a_lock_taken_twice"
  $'src/kesto/server/state.cpp|void reset(State& s) {\nsrc/kesto/server/state.cpp|  kesto::ReaderLock lock(s.mutex);\nsrc/kesto/server/state.cpp|  s.settings = std::string();\nsrc/kesto/server/state.cpp|  s.read();\nsrc/kesto/server/state.cpp|}'
  1 $'src/kesto/server/state.cpp:17: writing variable \'settings\' requires holding shared mutex \'s.mutex\' exclusively\nsrc/kesto/server/state.cpp:18: cannot call function \'read\' while shared mutex \'s.mutex\' is held'
)

# shellcheck source=scripts/planted-cases.sh
source "$(dirname "$0")/planted-cases.sh"
run_planted_cases

((failures == 0))
