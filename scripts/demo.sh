#!/usr/bin/env bash
# The demo on a fresh home directory inside the build folder: the settings Kesto resolves and the
# on-disk layout it uses, after the first start records the store location.
set -euo pipefail
build=${1:-build}
home="$build/demo-home"
rm -rf "$home"
mkdir -p "$home"
home=$(cd "$home" && pwd)
echo "== fresh home: $home"
KESTO_HOME="$home" "$build/bin/show-settings"
echo
echo "== $home/.env after the first start"
cat "$home/.env"
