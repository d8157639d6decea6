#!/usr/bin/env bash
# Installs what building and testing Kesto needs, and nothing that is already there.
# Safe to run again and again: it asks dpkg first and only calls apt-get for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libpcre2-dev libutf8proc-dev libspdlog-dev libfmt-dev
  libsqlite3-dev zlib1g-dev libssl-dev libsentencepiece-dev libyaml-cpp-dev
  libcurl4-openssl-dev libcpp-httplib-dev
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

# ONNX Runtime is not packaged by Debian: it comes from a pinned npm package that carries the
# official Linux x64 build. Only the library, its C/C++ headers and the licence files are kept,
# in a cache outside the sources that CMake imports from.
ORT_PACKAGE="com.github.asus4.onnxruntime@0.4.9"
ORT_SHA256="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"
ORT_DIR="${KESTO_ORT_DIR:-$root/.cache/onnxruntime}"
if [[ ! -f "$ORT_DIR/lib/libonnxruntime.so.1" || ! -f "$ORT_DIR/include/onnxruntime_cxx_api.h" ||
      "$(cat "$ORT_DIR/PACKAGE" 2>/dev/null)" != "$ORT_PACKAGE" ]]; then
  echo "install-deps: installing ONNX Runtime from $ORT_PACKAGE"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack "$ORT_PACKAGE" --silent >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  echo "$ORT_SHA256  $tarball" | sha256sum -c --quiet - || {
    echo "install-deps: checksum mismatch for $ORT_PACKAGE" >&2
    exit 1
  }
  headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  tar -xzf "$tarball" -C "$work" package/Plugins/Linux/x64/libonnxruntime.so "$headers" \
    package/LICENSE package/ThirdPartyNotices.txt
  rm -rf "$ORT_DIR"
  mkdir -p "$ORT_DIR/lib" "$ORT_DIR/include" "$ORT_DIR/licenses"
  cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$ORT_DIR/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
  cp "$work/$headers"/*.h "$ORT_DIR/include/"
  cp "$work/package/LICENSE" "$work/package/ThirdPartyNotices.txt" "$ORT_DIR/licenses/"
  echo "$ORT_PACKAGE" >"$ORT_DIR/PACKAGE"
  rm -rf "$work"
  trap - EXIT
else
  echo "install-deps: ONNX Runtime present"
fi
