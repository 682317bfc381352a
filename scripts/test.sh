#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs all tests: once in
# the normal build, once more under ThreadSanitizer (no data races allowed) and
# once under AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer (no
# memory error, leak or undefined behaviour allowed). Every tree also replays
# the fuzz corpora (fuzz/corpus) through their targets. The sanitizer trees
# build no benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREXA_TSAN=ON \
  -DOMBREXA_BENCH=OFF
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan --output-on-failure -j"$jobs"

# Sanitizer reports are also written to build-asan/sanitizer-reports: a report
# from a process whose exit status no test looks at (a daemon a black-box test
# kills, a child process) still fails the run.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREXA_ASAN=ON \
  -DOMBREXA_BENCH=OFF
cmake --build build-asan -j"$jobs"
reports=build-asan/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
asan_status=0
ctest --test-dir build-asan --output-on-failure -j"$jobs" || asan_status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports in $reports:" >&2
  for f in "$reports"/*; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
exit "$asan_status"
