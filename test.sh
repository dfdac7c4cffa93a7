#!/usr/bin/env bash
# Builds and runs every test twice: in a normal build and in one with
# AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes every decoder
# for 10 seconds where clang is installed ("./test.sh normal", "asan" or
# "fuzz" runs one). On a machine that lacks what the tests need it
# installs it first when run as root, and otherwise says what to install. The
# end-to-end tests need root; without it they say why they are skipped.
set -euo pipefail
cd "$(dirname "$0")"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(normal asan fuzz)
for kind in "${kinds[@]}"; do
  case "$kind" in normal | asan | fuzz) ;; *) echo "usage: $0 [normal|asan|fuzz]..." >&2; exit 2 ;; esac
done
.ci/install test
jobs=${JOBS:-$(nproc)}
for kind in "${kinds[@]}"; do
  if [ "$kind" = fuzz ]; then
    JOBS="$jobs" tests/fuzz/run.sh 10
    continue
  fi
  .ci/build "$kind"
  if [ "$kind" = normal ]; then
    (cd "${BUILD:-build}" && ctest --output-on-failure -j "$jobs")
  else
    (cd "${ASAN_BUILD:-build-asan}" &&
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure -j "$jobs")
  fi
done
