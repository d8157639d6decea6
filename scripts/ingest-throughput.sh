#!/usr/bin/env bash
# Code-axis ingest throughput: generates a source tree of N files (default 2000) and times
# `kesto-ingest code --full` over it in a fresh home, embedding included, with the bundled
# small local model. Prints files per second and chunks per second, and the CPU time the run
# took (user + system) beside its wall time: CPU over wall is how many cores it kept busy.
# Then the spec re-runs below: first staging of a generated Markdown tree, and a no-op re-run
# of `kesto-ingest specs --path` beside `find` + a digest of the same tree.
#   usage: scripts/ingest-throughput.sh [build dir] [files]
set -euo pipefail
build=${1:-build}
files=${2:-2000}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
work="$build/ingest-throughput"
rm -rf "$work"
mkdir -p "$work/tree/pkg" "$work/home"
work=$(cd "$work" && pwd)
for ((i = 0; i < files; i++)); do
  d=$((i % 20))
  mkdir -p "$work/tree/pkg/m$d"
  {
    echo "import os"
    echo "from pkg.m$(((d + 1) % 20)) import helper_$(((i + 1) % files))"
    echo
    for ((f = 0; f < 6; f++)); do
      echo "def helper_${i}_$f(values):"
      echo "    \"\"\"Sums the values of group $f after dropping the outliers of file $i.\"\"\""
      echo "    kept = [v for v in values if abs(v) < $((f + 10)) * 1000]"
      echo "    return sum(kept) / max(len(kept), 1)"
      echo
    done
  } > "$work/tree/pkg/m$d/mod_$i.py"
done
model="$here/tests/fixtures/models/tiny-bert"
export KESTO_HOME="$work/home" KESTO_EMBED_MODEL="$model" KESTO_CODE_EMBED_MODEL="$model"
export KESTO_RERANK_ENABLED=0 KESTO_QUERY_EXPANSION_ENABLED=0 KESTO_GRAPH_AGENTIC_MODEL=
start=$(date +%s.%N)
/usr/bin/time -f '%U %S' -o "$work/cpu" "$bin/kesto-ingest" code --full --path "$work/tree" 2> "$work/ingest.log"
end=$(date +%s.%N)
read -r user sys < "$work/cpu"
chunks=$(awk '/^ingest: [0-9]+ doc\(s\), [0-9]+ chunk\(s\)$/ { n += $4 } END { print n + 0 }' "$work/ingest.log")
awk -v f="$files" -v c="$chunks" -v s="$start" -v e="$end" -v u="$user" -v y="$sys" 'BEGIN {
  t = e - s
  printf "code ingest: %d files, %d chunks in %.2f s: %.1f files/s, %.1f chunks/s (embedding included)\n", f, c, t, f / t, c / t
  printf "cpu: %.2f s user + %.2f s system = %.2f s, %.2f x the wall time\n", u, y, u + y, (u + y) / t
}'

# Spec re-runs: a generated tree of small Markdown files (5000 unless KESTO_BENCH_SPEC_FILES is
# set) staged by kesto-convert for the first time, then a no-op `kesto-ingest specs --path` over
# the unchanged tree after a first ingest, beside its peer: a `find` of the same tree with a
# digest of every file.
spec_files=${KESTO_BENCH_SPEC_FILES:-5000}
spec="$work/specs"
mkdir -p "$spec/tree" "$spec/home" "$spec/convert-home"
for ((i = 0; i < spec_files; i++)); do
  d="$spec/tree/area-$((i % 25))/topic-$((i % 7))"
  mkdir -p "$d"
  printf -- '---\nid: SPEC-%d\ntitle: Offline sync rule %d\nlifecycle: implemented\ncreated: 2026-03-14\n---\n\n# Offline sync rule %d\n\nThe field app keeps the outbox order of inspection %d when the tunnel drops the link; the\nrule links US-%d and BUG-%d. Käyttäjä näkee tilan heti.\n' \
    "$i" "$i" "$i" "$i" "$((1000 + i))" "$((2000 + i % 300))" > "$d/spec-$i.md"
done
seconds() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }
start=$(date +%s.%N)
KESTO_HOME="$spec/convert-home" "$bin/kesto-convert" --axis specs --project throughput --src "$spec/tree" \
  > "$spec/convert.log" 2>&1
end=$(date +%s.%N)
first=$(seconds "$start" "$end")
awk -v f="$spec_files" -v t="$first" 'BEGIN {
  printf "first staging: %d Markdown files in %.2f s: %.0f files/s\n", f, t, f / t }'
export KESTO_HOME="$spec/home"
"$bin/kesto-ingest" specs --project throughput --path "$spec/tree" > "$spec/first.log" 2>&1
# The first re-run checks by content what the first run wrote too recently for its status to
# vouch for it; the later ones, with every status trusted, are the steady state. Each of those
# and the peer is timed three times, and the median is taken.
noop_run() {
  local start end
  start=$(date +%s.%N)
  "$bin/kesto-ingest" specs --project throughput --path "$spec/tree" > "$spec/noop.log" 2>&1
  end=$(date +%s.%N)
  seconds "$start" "$end"
}
peer_run() {
  local start end
  start=$(date +%s.%N)
  find "$spec/tree" -type f -print0 | xargs -0 sha256sum > /dev/null
  end=$(date +%s.%N)
  seconds "$start" "$end"
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
noop=$(noop_run)
grep -q "up to date — " "$spec/noop.log" || { echo "the no-op re-run changed something:" >&2; cat "$spec/noop.log" >&2; exit 1; }
steady=$(median3 "$(noop_run)" "$(noop_run)" "$(noop_run)")
peer=$(median3 "$(peer_run)" "$(peer_run)" "$(peer_run)")
# Once more under strace, untimed, to count the flushes a no-op run makes.
strace_out="$spec/noop.strace"
if command -v strace > /dev/null; then
  strace -f -c -e trace=fsync,fdatasync,syncfs -o "$strace_out" \
    "$bin/kesto-ingest" specs --project throughput --path "$spec/tree" > /dev/null 2>&1 || true
fi
awk -v f="$spec_files" -v n="$noop" -v s="$steady" -v p="$peer" 'BEGIN {
  printf "no-op specs re-run: %d files in %.2f s (first re-run), %.2f s (steady, median of 3); find + sha256sum: %.2f s (median of 3); ratio %.2f first, %.2f steady\n", f, n, s, p, n / p, s / p }'
if [[ -f "$strace_out" ]]; then
  awk '$NF ~ /^(fsync|fdatasync|syncfs)$/ { printf "no-op re-run %s calls: %d\n", $NF, $4 }' "$strace_out"
fi
