#!/usr/bin/env bash
# Checks an installed tree as `make release` lays it: every program of programs/ is in <prefix>/bin
# and starts (its --help ends with 0, run from / with a home of its own, so it finds its data
# and libraries from where it is installed and writes nothing of the user's), and bin/ holds no
# test, benchmark or developer tool. Prints one line per program, then the count.
# Usage: scripts/release-check.sh <prefix> [source root]
set -uo pipefail
prefix=$(cd "${1:?usage: release-check.sh <prefix> [source root]}" && pwd)
root=$(cd "${2:-$(dirname "$0")/..}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expected=()
for source in "$root"/programs/kesto-*.cpp; do expected+=("$(basename "$source" .cpp)"); done
(( ${#expected[@]} > 0 )) || { echo "release: no programs found under $root/programs"; exit 2; }

failures=0
for program in "${expected[@]}"; do
  if [[ ! -x $prefix/bin/$program ]]; then
    echo "release: $program is not installed in $prefix/bin"
    failures=$((failures + 1))
    continue
  fi
  if (cd / && HOME=$scratch KESTO_HOME=$scratch/kesto "$prefix/bin/$program" --help >"$scratch/out" 2>&1); then
    echo "release: $program starts"
  else
    echo "release: $program does not start: $(head -c 400 "$scratch/out")"
    failures=$((failures + 1))
  fi
done
for entry in "$prefix"/bin/*; do
  name=$(basename "$entry")
  [[ $name == data ]] && continue
  [[ " ${expected[*]} " == *" $name "* ]] && continue
  echo "release: $prefix/bin holds $name, which is no program of the release"
  failures=$((failures + 1))
done
if (( failures > 0 )); then
  echo "release: $failures problem(s)"
  exit 1
fi
echo "release: all ${#expected[@]} programs start"
