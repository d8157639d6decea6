#!/usr/bin/env bash
# Code-axis ingest throughput: generates a source tree of N files (default 2000) and times
# `kesto-ingest code --full` over it in a fresh home, embedding included, with the bundled
# small local model. Prints files per second and chunks per second, and the CPU time the run
# took (user + system) beside its wall time: CPU over wall is how many cores it kept busy.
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
