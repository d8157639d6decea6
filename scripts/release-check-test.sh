#!/usr/bin/env bash
# The release recipe: the Release configuration declares no test, benchmark or developer tool,
# and scripts/release-check.sh passes on the installed tree of this build and fails on planted
# trees (a program missing, one that does not start, a stray tool).
# Usage: scripts/release-check-test.sh <build dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: release-check-test.sh <build dir>}" && pwd)
check=$root/scripts/release-check.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The Release configuration as the Makefile makes it: its targets are the library, the
# programs and nothing that serves only tests or benchmarks.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
flags=$(sed -n 's/^release: deps$//; /cmake -S . -B $(RELEASE_BUILD)/ { s/.*-DCMAKE_BUILD_TYPE=Release \(.*\) $(WERROR).*/\1/p }' "$root/Makefile")
[[ $flags == *BUILD_TESTING=OFF* && $flags == *KESTO_BUILD_BENCH=OFF* ]] || fail "the release recipe's flags are '$flags'"
# shellcheck disable=SC2086 # the recipe's flags, one a word
if cmake -S "$root" -B "$scratch/release" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release $flags \
  -DKESTO_ORT_DIR="$root/.cache/onnxruntime" >"$scratch/configure.log" 2>&1; then
  targets=$(cmake --build "$scratch/release" --target help 2>/dev/null)
  for program in "$root"/programs/kesto-*.cpp; do
    name=$(basename "$program" .cpp)
    grep -q -- "$name" <<<"$targets" || fail "the release builds no $name"
  done
  for stray in _tests _bench mcp-toy-server show-settings; do
    if grep -q -- "$stray" <<<"$targets"; then fail "the release configuration builds $(grep -- "$stray" <<<"$targets" | head -3 | tr '\n' ' ')"; fi
  done
else
  fail "the release configuration failed: $(tail -c 600 "$scratch/configure.log")"
fi

# The installed tree of this build passes.
if cmake --install "$build" --prefix "$scratch/stage" >"$scratch/install.log" 2>&1; then
  out=$(bash "$check" "$scratch/stage" "$root" 2>&1)
  [[ $? == 0 && $out == *"release: all 9 programs start"* ]] || fail "the installed tree: $out"
else
  fail "install failed: $(tail -c 600 "$scratch/install.log")"
fi

# Planted trees: a missing program, one that does not start, a stray tool.
plant() {
  rm -rf "$scratch/planted" && mkdir -p "$scratch/planted/bin/data"
  for source in "$root"/programs/kesto-*.cpp; do
    printf '#!/bin/sh\nexit 0\n' >"$scratch/planted/bin/$(basename "$source" .cpp)"
    chmod +x "$scratch/planted/bin/$(basename "$source" .cpp)"
  done
}
while IFS='|' read -r what change said; do
  plant
  eval "$change"
  out=$(bash "$check" "$scratch/planted" "$root" 2>&1)
  rc=$?
  [[ $rc == 1 && $out == *"$said"* ]] || fail "$what: status $rc, $out"
done <<'CASES'
a missing program|rm "$scratch/planted/bin/kesto-eval"|kesto-eval is not installed
a program that does not start|printf '#!/bin/sh\necho "libonnxruntime.so.1: cannot open shared object file" >&2\nexit 127\n' >"$scratch/planted/bin/kesto-boot"|kesto-boot does not start: libonnxruntime.so.1
a stray tool|cp "$scratch/planted/bin/kesto-eval" "$scratch/planted/bin/mcp-toy-server"|holds mcp-toy-server
CASES
plant
out=$(bash "$check" "$scratch/planted" "$root" 2>&1) || fail "a whole planted tree: $out"

(( failures == 0 )) && echo "release check: all checks passed"
exit $(( failures > 0 ))
