#!/usr/bin/env bash
# Fuzzes every target (or the ones named) for a bounded time each, one after
# the other, with clang's libFuzzer under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      (default 60 seconds per target)
#
# Builds build-fuzz (CC=clang CXX=clang++, OMBREXA_FUZZ=ON) unless FUZZ_BUILD
# names another tree; FUZZ_NO_BUILD=1 uses the binaries already there.
# New interesting inputs go to build-fuzz/fuzz-work/<target>/corpus (keep
# the good ones by copying them into fuzz/corpus/<target>/).
# A crash, an input that takes more than 1 s, a leak, an out-of-memory or any
# sanitizer report ends that target's run and makes the script fail; the
# reproducer is left in build-fuzz/fuzz-work/<target>/artifacts/ and can be
# replayed with build-fuzz/fuzz/<target>_replay FILE or <target>_fuzz FILE.
# Prefix with `nice` on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
all_targets=(udp_datagram socket_message config_answer sql_parser http_url stack_trace)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
build="${FUZZ_BUILD:-build-fuzz}"
jobs="${FUZZ_BUILD_JOBS:-2}"

if [ -z "${FUZZ_NO_BUILD:-}" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOMBREXA_FUZZ=ON -DOMBREXA_BENCH=OFF "${launcher[@]}" >/dev/null
  names=()
  for t in "${targets[@]}"; do names+=("${t}_fuzz"); done
  cmake --build "$build" -j"$jobs" --target "${names[@]}"
fi

# The large inputs are generated rather than committed.
generated="$build/fuzz/generated"
python3 fuzz/gen_corpus.py "$generated"

suppressions="$PWD/fuzz"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1:print_stacktrace=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$suppressions/lsan.supp}"

failed=()
summary=()
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  # Reproducers of an earlier run of this target go; the corpus stays.
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  log="$work/fuzz.log"
  echo "== $t: ${seconds}s (log $log)"
  status=0
  # First the large generated inputs once at full size (libFuzzer runs a
  # corpus without mutating it when -runs=0), then the fuzzing proper.
  # -timeout=1: an input that takes longer than a second is a finding
  # (FUZZ_TIMEOUT raises it where a loaded machine starves the fuzzer).
  # -max_len: mutations stay small (FUZZ_MAX_LEN, default 8 KiB) so that the
  # fuzzer runs fast; CTest and the first step cover the large inputs.
  common=(-rss_limit_mb=2560 -detect_leaks=1 -artifact_prefix="$work/artifacts/")
  "$build/fuzz/${t}_fuzz" "$generated/$t" -runs=0 -timeout="$((10 * ${FUZZ_TIMEOUT:-1}))" "${common[@]}" \
    >"$work/large.log" 2>&1 || status=$?
  if ((status == 0)); then
    "$build/fuzz/${t}_fuzz" "$work/corpus" "fuzz/corpus/$t" \
      -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-1}" -max_len="${FUZZ_MAX_LEN:-8192}" \
      -print_final_stats=1 "${common[@]}" >"$log" 2>&1 || status=$?
  else
    log="$work/large.log"
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  summary+=("$t: ${runs:-?} inputs, exit $status")
  if ((status != 0)); then
    failed+=("$t")
    echo "!! $t failed (exit $status); reproducer(s):"
    # slow-unit-* files only note slow inputs under a longer time-out.
    ls -1 "$work/artifacts/" | grep -v '^slow-unit-' | sed "s|^|   $work/artifacts/|"
    grep -m1 -E "ERROR: |runtime error|SUMMARY" "$log" | sed 's/^/   /' || true
  fi
done

echo "== summary"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
