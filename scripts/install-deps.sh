#!/usr/bin/env bash
# Installs every Debian package the daemon's build, tests and benchmarks need.
# Idempotent: packages already present are skipped by apt; the index is refreshed once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgoogle-perftools-dev
  python3 openssl procps
  chromium  # tests/local_backend: the local backend's dashboard in a headless browser
  clang-14 libclang-rt-14-dev llvm-14  # fuzz/run.sh: clang, the libFuzzer and sanitizer runtimes, llvm-symbolizer
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
