#!/usr/bin/env bash
# Runs clang's thread-safety analysis over the sources of the library (src/kesto/) that use its
# annotated mutexes (src/kesto/core/mutex.hpp), and fails on what it finds: a member read or
# written without the mutex that guards it, a function called without (or with) a lock it
# requires held (or free), a lock left held. Nothing is built: each source is compiled for its
# diagnostics only, with the flags the library's CMake build gives it. Lock misuse fails the
# check; clang's other warnings fail nothing, as the GCC build judges those. Prints the
# diagnostics of every source that fails.
# Usage: scripts/check-threads.sh [build-dir] [source-root]
#   build-dir    where the clang configuration lives (default: <source-root>/build-threads)
#   source-root  the tree to check (default: this repository)
# JOBS sets how many sources are compiled at once (default: every core).
set -euo pipefail
root=$(cd "${2:-$(dirname "$0")/..}" && pwd)
dir=${1:-$root/build-threads}
jobs=${JOBS:-$(nproc)}
flags="-fsyntax-only -Wthread-safety -Werror=thread-safety"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if ! cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DBUILD_TESTING=OFF -DKESTO_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >"$dir.configure.log" 2>&1; then
  cat "$dir.configure.log" >&2
  echo "check-threads: configuring $root with clang failed" >&2
  exit 2
fi
rm -f "$dir.configure.log"

# Only a file that includes core/mutex.hpp, itself or through other headers of the library, can
# break its rules: the rest are not compiled. Every include of the library is spelled
# "kesto/...", relative to src/.
declare -A includes annotated=([kesto/core/mutex.hpp]=1)
while IFS= read -r -d '' file; do
  includes[$file]=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(kesto\/[^"]*\)".*/\1/p' \
    "$root/src/$file" | tr '\n' ' ')
done < <(cd "$root/src" && find kesto \( -name '*.hpp' -o -name '*.cpp' \) -print0)
grown=1
while ((grown)); do
  grown=0
  for file in "${!includes[@]}"; do
    [[ -n ${annotated[$file]:-} ]] && continue
    for included in ${includes[$file]}; do
      if [[ -n ${annotated[$included]:-} ]]; then
        annotated[$file]=1
        grown=1
        break
      fi
    done
  done
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One shell script per library source that uses the annotations: its compile command, made a
# syntax-only check.
n=0 skipped=0
while IFS= read -r -d '' directory && IFS= read -r -d '' command && IFS= read -r -d '' file; do
  if [[ -z ${annotated[${file#"$root"/src/}]:-} ]]; then
    skipped=$((skipped + 1))
    continue
  fi
  n=$((n + 1))
  printf 'cd %q && %s %s\n' "$directory" "$command" "$flags" >"$work/$n.sh"
done < <(jq -j --arg src "$root/src/kesto/" \
  '.[] | select(.file | startswith($src)) | .directory, "\u0000", .command, "\u0000", .file, "\u0000"' \
  "$dir/compile_commands.json")
total=$n
if ((total + skipped == 0)); then
  echo "check-threads: no library sources in $dir/compile_commands.json" >&2
  exit 2
fi

if ((total)); then
  find "$work" -name '*.sh' -print0 |
    xargs -0 -P "$jobs" -I{} bash -c 'bash "$1" >"${1%.sh}.out" 2>&1 || touch "${1%.sh}.failed"' _ {}
fi

failed=0
for mark in "$work"/*.failed; do
  [[ -e $mark ]] || continue
  failed=$((failed + 1))
  cat "${mark%.failed}.out"
done
unused="$skipped that include no annotated mutex were not compiled"
if ((failed)); then
  echo "check-threads: $failed of $total library sources fail the thread-safety analysis ($unused)"
  exit 1
fi
echo "check-threads: $total library sources pass the thread-safety analysis ($unused)"
