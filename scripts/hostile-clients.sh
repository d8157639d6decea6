#!/usr/bin/env bash
# An honest MCP client's p50/p99 idle and beside hostile clients (40 sending batches, then
# 1,000 that never read their answers), and kesto-server's peak memory.
# Usage: scripts/hostile-clients.sh [build dir] [honest calls per phase]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
node "$here/bench/hostile_clients.mjs" "$bin" "${2:-400}"
