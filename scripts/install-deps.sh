#!/usr/bin/env bash
# Installs what building and testing Kesto needs, and nothing that is already there.
# Safe to run again and again: it asks dpkg first and only calls apt-get for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libpcre2-dev libutf8proc-dev libspdlog-dev libfmt-dev
  libsqlite3-dev zlib1g-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg -s "$pkg" >/dev/null 2>&1; then
    missing+=("$pkg")
  fi
done
# Node and npm may come from outside Debian's packages; a working pair counts as installed.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for pkg in "${missing[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: system packages present"
fi

# npm test peers, when their folder has a manifest.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/tests/peers/package.json" ]]; then
  if [[ ! -d "$root/tests/peers/node_modules" || "$root/tests/peers/package-lock.json" -nt "$root/tests/peers/node_modules" ]]; then
    echo "install-deps: installing npm test peers"
    (cd "$root/tests/peers" && npm ci --no-audit --no-fund --ignore-scripts)
    touch "$root/tests/peers/node_modules"
  fi
fi
