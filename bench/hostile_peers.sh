#!/usr/bin/env bash
# One host against one endpoint, in a network namespace of its own: 2,000
# presetups that ask for the E2 hand-off of an older E1, then 2,000
# connections that never send anything, all from 127.0.0.2; then a console at
# 127.0.0.1 asks a command, as it did before the host began. Runs the end-to-end test of the caps with those
# counts, ROUNDS times, and prints each round's figures (hand-offs granted and
# refused, silent connections kept and closed at once, the endpoint's threads
# before and after, how long the console waited before and after), then the
# median and range of the threads after and of the console's waits.
#
#   sudo bench/hostile_peers.sh     (BUILD=build-dir; HANDOFFS=2000, SILENT=2000, ROUNDS=3)
#
# Needs root. The test removes the namespace, the endpoint and its files, and
# bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
HANDOFFS=${HANDOFFS:-2000}
SILENT=${SILENT:-2000}
ROUNDS=${ROUNDS:-3}
TEST="$BUILD/tests/test_e2e"

if [ "$(id -u)" -ne 0 ]; then
    echo "hostile_peers: needs root (it makes network namespaces); run it with sudo" >&2
    exit 1
fi
for v in "$HANDOFFS" "$SILENT" "$ROUNDS"; do
    case "$v" in '' | *[!0-9]*) echo "hostile_peers: HANDOFFS, SILENT and ROUNDS must be whole numbers" >&2; exit 2 ;; esac
done
if [ ! -x "$TEST" ]; then
    echo "hostile_peers: $TEST is missing; run 'make build' (or set BUILD)" >&2
    exit 2
fi

# Median and range of the numbers on standard input, one a line.
summary() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "median %s, range %s to %s", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

threads=()
quiet=()
waits=()
failed=0
for round in $(seq 1 "$ROUNDS"); do
    out=$(ETVN_HOSTILE_HANDOFFS=$HANDOFFS ETVN_HOSTILE_SILENT=$SILENT timeout 600 \
        "$TEST" --gtest_filter='HostilePeers.*' 2>&1)
    rc=$?
    line=$(echo "$out" | grep -m1 '^hand-off presetups')
    echo "round $round: ${line:-no figures}"
    if [ "$rc" -ne 0 ]; then
        failed=1
        echo "$out" | grep -E 'Failure|Expected|Which is|actual' | head -20
    fi
    [ -n "$line" ] || continue
    threads+=("$(echo "$line" | sed -n 's/.*, \([0-9]*\) after.*/\1/p')")
    quiet+=("$(echo "$line" | sed -n 's/.*waited \([0-9]*\) us before.*/\1/p')")
    waits+=("$(echo "$line" | sed -n 's/.* us before, \([0-9]*\) us after.*/\1/p')")
done
echo "endpoint threads after:           $(printf '%s\n' "${threads[@]}" | summary)"
echo "console's wait before, us:        $(printf '%s\n' "${quiet[@]}" | summary)"
echo "console's wait after the host, us: $(printf '%s\n' "${waits[@]}" | summary)"
exit "$failed"
