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
# The reference encoder from npm, timed on the chunking benchmark's own corpus in the same run.
if [[ -x "$build/bench/chunking_bench" ]]; then
  if command -v node >/dev/null 2>&1 && [[ -d "$(dirname "$0")/../tests/peers/node_modules/tiktoken" ]]; then
    echo "== chunking reference encoder (npm tiktoken)"
    "$build/bench/chunking_bench" --write-corpus="$out/chunking-corpus.jsonl"
    node "$(dirname "$0")/../bench/chunking_reference.js" "$out/chunking-corpus.jsonl" \
      "$out/chunking_reference.json" "$out/chunking_bench.json"
  else
    echo "chunking reference encoder skipped: run scripts/install-deps.sh for node and its test peers"
  fi
fi
# LanceDB from npm on the store benchmark's own corpus and operations, in the same run; the
# sizes come from KESTO_PEER_ROWS for both. KESTO_PEERS_DIR may name another install of the peers.
peers=${KESTO_PEERS_DIR:-$(dirname "$0")/../tests/peers}
if [[ -f "$out/store_peer_bench.json" ]]; then
  if command -v node >/dev/null 2>&1 && [[ -d "$peers/node_modules/@lancedb/lancedb" ]]; then
    echo "== store peer (npm @lancedb/lancedb)"
    KESTO_PEERS_DIR="$peers" node "$(dirname "$0")/../bench/lancedb_peer.js" "$out/lancedb_peer.json" \
      "$out/store_peer_bench.json"
  else
    echo "store peer skipped: run scripts/install-deps.sh for node and its test peers"
  fi
fi
echo "results in $out"
