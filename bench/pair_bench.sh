#!/usr/bin/env bash
# Measures a pair of our endpoints against the baselines, between the same two
# network namespaces joined by a veth pair (10.77.9.1 and 10.77.9.2):
#   1. throughput: iperf3 (sends of 65535 bytes) against a bulk-transfer pair
#      (E1 sends buffers of 65535 bytes for the duration, as iperf3 does);
#   2. transaction rate: bench/pingpong against a request-response pair
#      (requests of 100 bytes, responses of 200).
# The pairs are run by tools/testconsole from E1's namespace with the scripts
# in bench/scripts/. Each pair runs right after its baseline, round after
# round (baseline, pair, baseline, pair ...), so that a change in the
# machine's load touches both figures of a ratio alike. Prints every figure
# and ratio of each round, then per measure the median ratio with its range.
#
#   sudo bench/pair_bench.sh    (BUILD=build-dir; DURATION=seconds per run, 5;
#                               ROUNDS=rounds, 5; KEEP_WORK=1 keeps the work
#                               folder with the console outputs)
#
# Needs root. Removes the namespaces, processes and files it made on exit, and
# bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-5}
STAGE="$BUILD/stage"
TOOLS="$STAGE"
SCRIPTS="$ROOT/bench/scripts"
A1=10.77.9.1
A2=10.77.9.2

if [ "$(id -u)" -ne 0 ]; then
    echo "pair_bench: needs root (it makes network namespaces); run it with sudo" >&2
    exit 1
fi
case "$DURATION" in '' | *[!0-9]* | 0) echo "pair_bench: DURATION must be whole seconds above 0" >&2; exit 2 ;; esac
case "$ROUNDS" in '' | *[!0-9]* | 0) echo "pair_bench: ROUNDS must be a whole number above 0" >&2; exit 2 ;; esac
for f in "$STAGE/endpoint" "$STAGE/etvn.msg" "$TOOLS/testconsole" "$BUILD/bench/bench_pingpong"; do
    if [ ! -e "$f" ]; then
        echo "pair_bench: $f is missing; run '.ci/build' (or set BUILD)" >&2
        exit 2
    fi
done
if ! command -v iperf3 >/dev/null 2>&1; then
    echo "pair_bench: installing iperf3"
    DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -qq iperf3 >/dev/null 2>&1 ||
        echo "pair_bench: iperf3 could not be installed; its figure will be missing" >&2
fi

TAG=$$
NS1=etvnb1_$TAG
NS2=etvnb2_$TAG
WORK=$(mktemp -d /tmp/etvn_bench_XXXXXX)
PIDS=()

. "$ROOT/bench/netns_lib.sh"
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# ---- the two namespaces
bench_make_namespaces "$A1" "$A2" "eb_$TAG" || { echo "pair_bench: cannot make the namespaces" >&2; exit 1; }

# ---- the endpoints: E1 admits the test console, which runs in E1's namespace
bench_start_endpoints "$A1" ""

for f in bulk_e1 bulk_e2 rr_e1 rr_e2; do cp "$SCRIPTS/$f.txt" "$WORK/$f.txt"; done
set_knob "$WORK/bulk_e1.txt" duration_ms $((DURATION * 1000))
# The bulk scripts stop at 4 GiB, about 1.5 s at 20 Gbit/s: the pair runs as
# long as iperf3 instead, since on a loaded machine figures taken over windows
# of different lengths are not alike.
set_knob "$WORK/bulk_e1.txt" records 1000000
set_knob "$WORK/bulk_e2.txt" records 1000000
set_knob "$WORK/rr_e1.txt" duration_ms $((DURATION * 1000))

measure_iperf() { bench_iperf "" -t "$DURATION"; }

# The bulk pair's bit/s: E2's records (received > 0, sent 0), their bytes over their times.
measure_bulk() {
    measure_pair bulk E2 '$2 == 0 && $3 > 0 { v += $3 * 8; m += $5 }
        END { if (m > 0) printf "%.0f", v * 1000 / m }'
}

# The request-response pair's transactions per second: E1's records (100
# bytes sent per transaction), their transactions over their times.
measure_rr() {
    measure_pair rr E1 '$4 > 0 && $2 == 100 * $4 { v += $4; m += $5 }
        END { if (m > 0) printf "%.1f", v * 1000 / m }'
}

per_second() { awk -v t="$1" 'BEGIN { if (t > 0) printf "%.1f transactions/s", t; else print "n/a" }'; }

echo "== $ROUNDS rounds of $DURATION s, $A1 -> $A2: throughput (sends of 65535 bytes), then"
echo "   transaction rate (requests of 100 bytes, responses of 200); each pair right after its baseline"
: >"$WORK/throughput.ratios"
: >"$WORK/rr.ratios"
for round in $(seq 1 "$ROUNDS"); do
    measure iperf "$round"; iperf_bps=$FIGURE
    measure bulk "$round"; bulk_bps=$FIGURE
    r1=$(ratio "$bulk_bps" "$iperf_bps")
    echo "$r1" >>"$WORK/throughput.ratios"
    echo "round $round throughput: iperf3 $(gbit "$iperf_bps"), endpoint pair $(gbit "$bulk_bps"), ratio $r1"
    measure pingpong "$round"; pp_tps=$FIGURE
    measure rr "$round"; rr_tps=$FIGURE
    r2=$(ratio "$rr_tps" "$pp_tps")
    echo "$r2" >>"$WORK/rr.ratios"
    echo "round $round transaction rate: bare ping-pong $(per_second "$pp_tps"), endpoint pair $(per_second "$rr_tps"), ratio $r2"
done
echo "throughput, endpoint pair / iperf3: $(median_range <"$WORK/throughput.ratios")"
echo "transaction rate, endpoint pair / bare ping-pong: $(median_range <"$WORK/rr.ratios")"
exit 0
