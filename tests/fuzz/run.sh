#!/usr/bin/env bash
# Builds the fuzz harnesses with clang, libFuzzer, ASan and UBSan, and fuzzes
# every harness for a while, several at once.
#
#   tests/fuzz/run.sh [SECONDS]   fuzz each harness SECONDS (default 60)
#   tests/fuzz/run.sh --merge     fold what the last runs found into the saved
#                                 corpus (tests/fuzz/corpus/<harness>/), keeping
#                                 only inputs that add coverage
#
# Environment: FUZZ_BUILD (build-fuzz), JOBS (harnesses at once; nproc),
# FUZZ_HARNESSES (space-separated names; all), FUZZ_CXX (clang++).
#
# Each harness starts from its seeds, its saved corpus and its regression
# inputs; what it finds goes to $FUZZ_BUILD/fuzz-work/<harness>/corpus. An
# input that crashes, leaks, hangs or exhausts memory is saved under
# tests/fuzz/regression/<harness>/, which every build replays from then on,
# and the run fails. Without a clang++ that links -fsanitize=fuzzer the script
# says that fuzzing was skipped and succeeds.
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$(pwd)
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
CXX_FUZZ=${FUZZ_CXX:-clang++}
MODE=fuzz
SECONDS_EACH=60
case "${1:-}" in
  --merge) MODE=merge ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [SECONDS | --merge]" >&2; exit 2 ;;
  *) SECONDS_EACH=$1 ;;
esac

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! command -v "$CXX_FUZZ" >/dev/null 2>&1 ||
   ! "$CXX_FUZZ" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzzing skipped: no $CXX_FUZZ that links -fsanitize=fuzzer (.ci/run installs clang); the corpora were replayed by the other builds"
  exit 0
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DETVN_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" >/dev/null

harnesses=${FUZZ_HARNESSES:-$(cd "$BUILD/tests/fuzz" && ls fuzz_* | sed 's/^fuzz_//')}
export SRC BUILD SECONDS_EACH MODE
export ETVN_STAGE="$SRC/$BUILD/stage" ETVN_TOOLS="$SRC/$BUILD/tools" ETVN_SOURCE="$SRC"
# Leaks are checked after each input (see lsan.supp for what is not ours).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$SRC/tests/fuzz/lsan.supp}

one() {
  local h=$1 bin="$BUILD/tests/fuzz/fuzz_$1" work="$BUILD/fuzz-work/$1"
  local saved="$SRC/tests/fuzz/corpus/$h" regression="$SRC/tests/fuzz/regression/$h"
  mkdir -p "$work/corpus" "$saved" "$regression"
  rm -rf "$work/seeds"
  FUZZ_WRITE_SEEDS="$work/seeds" "$bin" >/dev/null
  if [ "$MODE" = merge ]; then
    "$bin" -merge=1 "$saved" "$work/corpus" "$work/seeds" >"$work/merge.log" 2>&1 &&
      echo "$h: $(ls "$saved" | wc -l) saved inputs" || { echo "$h: merge FAILED (see $work/merge.log)"; return 1; }
    return 0
  fi
  # -close_fd_mask=2: the decoders' own lines on standard error (a bad settings
  # line, say) would fill the log; libFuzzer and the sanitizers report on a copy.
  if "$bin" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=1536 -print_final_stats=1 -close_fd_mask=2 \
       -report_slow_units=1000000 \
       -artifact_prefix="$regression/" "$work/corpus" "$work/seeds" "$saved" "$regression" >"$work/log" 2>&1; then
    local runs speed
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
    echo "$h: ${runs:-?} inputs in ${SECONDS_EACH} s (${speed:-?}/s), corpus $(ls "$work/corpus" | wc -l)"
  else
    echo "$h: FAILED; the input is saved under tests/fuzz/regression/$h/ (log: $work/log)"
    grep -m1 -E "broken promise|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error" "$work/log" || tail -5 "$work/log"
    return 1
  fi
}
export -f one

if [ "$MODE" = merge ]; then echo "merging the finds of $(echo $harnesses | wc -w) harnesses into tests/fuzz/corpus"; else echo "fuzzing $(echo $harnesses | wc -w) harnesses, ${SECONDS_EACH} s each, $JOBS at once"; fi
status=0
printf '%s\n' $harnesses | xargs -P "$JOBS" -I{} bash -c 'one {}' || status=1
exit $status
