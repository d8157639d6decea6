#!/usr/bin/env bash
# Runs scripts/check-env-writes.sh on small planted trees and checks its verdict and the lines it
# names. Usage: scripts/check-env-writes-test.sh
set -uo pipefail
script=$(cd "$(dirname "$0")" && pwd)/check-env-writes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The one writer and a shell that calls it, a reader, comments naming the calls, a test helper.
plant_clean_tree() {
  local t=$1
  mkdir -p "$t"/src/kesto/{core,server} "$t/programs" "$t/tests/support"
  printf '%s\n' '#include <cstdlib>' 'void set_env(const char* n, const char* v) { ::setenv(n, v, 1); }' \
    >"$t/src/kesto/core/env.cpp"
  printf '%s\n' '// set_env(name, value) is for the shell only' 'void set_env(const char* n, const char* v);' \
    >"$t/src/kesto/core/env.hpp"
  printf '%s\n' 'void run() { set_env("ORT_DISABLE_TELEMETRY", "1"); }' >"$t/src/kesto/core/program.cpp"
  printf '%s\n' '// Never ::setenv() here: other threads read the environment.' \
    'const char* p = std::getenv("KESTO_PROJECT");  // not unsetenv(...)' 'int my_setenv_count = 0;' \
    'void reset_env(const char*);' >"$t/src/kesto/server/tools.cpp"
  printf '%s\n' 'int main() { return run_program(); }' >"$t/programs/kesto-server.cpp"
  printf '%s\n' 'ScopedEnv::~ScopedEnv() { ::unsetenv(name_.c_str()); }' >"$t/tests/support/scoped_env.cpp"
}

check() {
  local name=$1 want_rc=$2 want_out=$3 out rc
  out=$(bash "$script" "$work/$name" 2>/dev/null)
  rc=$?
  if [[ $rc != "$want_rc" || $out != "$want_out" ]]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    printf '  got:\n    %s\n  want:\n    %s\n' "$out" "$want_out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

cases=(
  "clean" "" 0 ""

  "setenv_in_a_tool"
  'src/kesto/server/tools.cpp|  ::setenv(key.c_str(), value.c_str(), 1);'
  1 'src/kesto/server/tools.cpp:5:   ::setenv(key.c_str(), value.c_str(), 1);: changes the process environment; only the program shell may (core/env.cpp)'

  "putenv_and_unsetenv_in_a_program"
  $'programs/kesto-server.cpp|static char kv[] = "A=B"; int x = putenv(kv);\nprograms/kesto-server.cpp|void f() { unsetenv ("KESTO_HOME"); }'
  1 $'programs/kesto-server.cpp:2: static char kv[] = "A=B"; int x = putenv(kv);: changes the process environment; only the program shell may (core/env.cpp)\nprograms/kesto-server.cpp:3: void f() { unsetenv ("KESTO_HOME"); }: changes the process environment; only the program shell may (core/env.cpp)'

  "set_env_outside_the_shell"
  'src/kesto/server/tools.cpp|  set_env("KESTO_PROJECT", slug);  // after threads started'
  1 'src/kesto/server/tools.cpp:5:   set_env("KESTO_PROJECT", slug);  // after threads started: changes the process environment; only the program shell may (core/program.cpp)'

  "setenv_in_the_shell_itself"
  'src/kesto/core/program.cpp|void early() { setenv("A", "1", 1); }'
  1 'src/kesto/core/program.cpp:2: void early() { setenv("A", "1", 1); }: changes the process environment; only the program shell may (core/env.cpp)'
)

# shellcheck source=scripts/planted-cases.sh
source "$(dirname "$0")/planted-cases.sh"
run_planted_cases

((failures == 0))
