#!/usr/bin/env bash
# Installs what the build needs, builds the daemon and runs it with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target ombrexa-daemon
# The default stream socket lives in /var/run/ombrexa (systemd's RuntimeDirectory).
mkdir -p /var/run/ombrexa 2>/dev/null || true
exec ./build/ombrexa-daemon "$@"
