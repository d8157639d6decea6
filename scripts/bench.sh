#!/usr/bin/env bash
# Runs every benchmark program of a build and writes one JSON result file per program.
set -euo pipefail
build=${1:-build}
out="$build/bench-results"
mkdir -p "$out"
shopt -s nullglob
ran=0
for bin in "$build"/bench/*_bench; do
  name=$(basename "$bin")
  echo "== $name"
  "$bin" --benchmark_out="$out/$name.json" --benchmark_out_format=json
  ran=$((ran + 1))
done
if ((ran == 0)); then echo "no benchmarks built yet"; fi
echo "results in $out"
