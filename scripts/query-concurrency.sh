#!/usr/bin/env bash
# Throughput and p50 of query_specs over Streamable HTTP with 1 and 16 clients (one process per
# client) on an ingested corpus of 10k chunks.
# Usage: scripts/query-concurrency.sh [build dir] [stories] [seconds per run]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
node "$here/bench/query_concurrency.mjs" "$bin" "$(cd "$build" && pwd)/query-concurrency" "${2:-10000}" "${3:-5}"
