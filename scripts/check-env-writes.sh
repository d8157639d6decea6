#!/usr/bin/env bash
# Fails when a source file changes the process environment outside the program shell.
#
# The environment is written once, by kesto::run_program before a program's entry runs (through
# set_env of src/kesto/core/env.cpp); every other reader of it may then run on any thread. So a
# call of setenv, putenv or unsetenv anywhere but src/kesto/core/env.cpp, or of set_env anywhere
# but src/kesto/core/program.cpp, is refused. Lines that are wholly comments are skipped. The
# tests are not checked: their scoped-environment helper changes variables between cases,
# outside any server they run.
#
# Usage: scripts/check-env-writes.sh [ROOT]   (ROOT: the repository, default ".")
set -uo pipefail
root=${1:-.}
root=${root%/}
status=0
for folder in src programs tools bench; do
  [[ -d $root/$folder ]] || continue
  while IFS= read -r -d '' file; do
    relative=${file#"$root"/}
    awk -v file="$relative" '
      /^[[:space:]]*(\/\/|\*|\/\*)/ { next }
      {
        line = $0
        sub(/\/\/.*/, "", line)
        if (file != "src/kesto/core/env.cpp" && line ~ /(^|[^A-Za-z0-9_])(setenv|putenv|unsetenv)[[:space:]]*\(/) {
          printf "%s:%d: %s: changes the process environment; only the program shell may (core/env.cpp)\n", file, FNR, $0
          bad = 1
        }
        if (file != "src/kesto/core/program.cpp" && file !~ /^src\/kesto\/core\/env\.(cpp|hpp)$/ &&
            line ~ /(^|[^A-Za-z0-9_])set_env[[:space:]]*\(/) {
          printf "%s:%d: %s: changes the process environment; only the program shell may (core/program.cpp)\n", file, FNR, $0
          bad = 1
        }
      }
      END { exit bad }
    ' "$file" || status=1
  done < <(find "$root/$folder" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
done
exit $status
