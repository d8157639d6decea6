#!/usr/bin/env bash
# Latency of query_specs through the MCP client over an ingested corpus of 10k chunks, with and
# without the reranker. Usage: scripts/query-latency.sh [build dir] [stories]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
node "$here/bench/query_latency.mjs" "$bin" "$(cd "$build" && pwd)/query-latency" "${2:-10000}"
