#!/usr/bin/env bash
# Measures a pair of our endpoints against the baselines, between the same two
# network namespaces joined by a veth pair (10.77.9.1 and 10.77.9.2):
#   1. throughput: iperf3 (sends of 65535 bytes) against a bulk-transfer pair
#      (E1 sends buffers of 65535 bytes for the duration or 4 GiB);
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

# Timing records of a test console --json output, one per line:
# whole-test ms, sent, received, transactions, record ms.
timings() {
    grep -oE '"timings":\[(\[[0-9,]*\],?)*\]' "$1" | sed -e 's/^"timings":\[//' -e 's/\]$//' |
        grep -oE '\[[0-9,]*\]' | tr -d '[]' | tr ',' ' '
}

# Why a test console run did not give figures: its first failed step.
failure_reason() {
    local out=$1 rc=$2
    local reason
    reason=$(grep -oE '"step":"[a-z_]*"[^}]*"error":"[^"]*"' "$out" | head -1 |
        sed -E 's/"step":"([a-z_]*)".*"error":"([^"]*)"/\1: \2/')
    local message text
    message=$(grep -oE '"message":[0-9]+' "$out" | head -1 | sed -E 's/"message":/message /')
    text=$(grep -oE '"text":"[^"]*"' "$out" | head -1 | sed -E 's/"text":"(.*)"/\1/')
    [ -n "$message" ] && reason="$reason, $message"
    [ -n "$text" ] && reason="$reason: $text"
    [ -z "$reason" ] && reason="test console ended with code $rc: $(head -c 300 "$WORK/console.err" 2>/dev/null)"
    echo "$reason"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.3f", a / b; else print "n/a" }'; }

# ---- the two namespaces
bench_make_namespaces "$A1" "$A2" "eb_$TAG" || { echo "pair_bench: cannot make the namespaces" >&2; exit 1; }

# ---- the endpoints: E1 admits the test console, which runs in E1's namespace
for side in e1 e2; do
    mkdir -p "$WORK/$side"
    cp "$STAGE/etvn.msg" "$WORK/$side/"
    printf 'ALLOW TCP 127.0.0.1\nALLOW TCP %s\n' "$A1" >"$WORK/$side/endpoint.ini"
done
ENDPOINT_HOME="$WORK/e1" ip netns exec "$NS1" "$STAGE/endpoint" >"$WORK/e1.out" 2>&1 &
PIDS+=($!)
ENDPOINT_HOME="$WORK/e2" ip netns exec "$NS2" "$STAGE/endpoint" >"$WORK/e2.out" 2>&1 &
PIDS+=($!)
ENDPOINTS_UP=1
wait_listen "$NS1" 10115 && wait_listen "$NS2" 10115 || ENDPOINTS_UP=0

for f in bulk_e1 bulk_e2 rr_e1 rr_e2; do cp "$SCRIPTS/$f.txt" "$WORK/$f.txt"; done
set_knob "$WORK/bulk_e1.txt" duration_ms $((DURATION * 1000))
set_knob "$WORK/rr_e1.txt" duration_ms $((DURATION * 1000))

# Runs one pair; its --json output goes to the file. Prints the failure
# reason and returns 1 when the pair gave no figures.
run_pair() {
    local e1=$1 e2=$2 out=$3
    if [ "$ENDPOINTS_UP" -ne 1 ]; then
        echo "the endpoints did not start listening: $(tail -c 300 "$WORK/e1.out" "$WORK/e2.out" | tr '\n' ' ')"
        return 1
    fi
    # ENDPOINT_HOME: the console shows the texts of the catalog beside it.
    ENDPOINT_HOME="$STAGE" timeout $((DURATION + 150)) ip netns exec "$NS1" "$TOOLS/testconsole" --e1 "$A1" --e2 "$A2" \
        --e1-script "$e1" --e2-script "$e2" --report-port 0 --timeout $((DURATION + 120)) --json run \
        >"$out" 2>"$WORK/console.err"
    local rc=$?
    if [ $rc -ne 0 ] || ! grep -q '"ok":true' "$out"; then
        failure_reason "$out" "$rc"
        return 1
    fi
    return 0
}

# Each measurement sets FIGURE (0 when it gave none) and WHY (why it gave
# none). They run in this shell, so that the exit trap knows their servers.
measure_iperf() {
    FIGURE=0 WHY=""
    command -v iperf3 >/dev/null 2>&1 || { WHY="iperf3 is not installed"; return; }
    timeout $((DURATION + 30)) ip netns exec "$NS2" iperf3 -s -1 -B "$A2" -p 5201 >/dev/null 2>&1 &
    local server=$!
    PIDS+=($server)
    wait_listen "$NS2" 5201 || { WHY="the iperf3 server did not start listening"; return; }
    timeout $((DURATION + 30)) ip netns exec "$NS1" iperf3 -c "$A2" -p 5201 -l 65535 -t "$DURATION" -J \
        >"$WORK/iperf.json" 2>/dev/null
    wait "$server" 2>/dev/null
    local bps
    bps=$(awk '/"sum_received"/ { f = 1 } f && /"bits_per_second"/ { gsub(/[^0-9.e+]/, "", $2); print $2; exit }' \
        "$WORK/iperf.json")
    if [ -z "$bps" ]; then
        WHY="iperf3 gave no figure: $(head -c 300 "$WORK/iperf.json" | tr '\n' ' ')"
        return
    fi
    FIGURE=$(awk -v b="$bps" 'BEGIN { printf "%.0f", b }')
}

# A pair's figure: the pair NAME runs its scripts NAME_e1.txt and NAME_e2.txt;
# the awk program sums the value and the ms of the timing records of the side
# that counts and prints value per second (nothing when no record counted).
measure_pair() {
    local name=$1 side=$2 program=$3
    FIGURE=0 WHY=""
    WHY=$(run_pair "$WORK/${name}_e1.txt" "$WORK/${name}_e2.txt" "$WORK/$name.json") || return
    local figure
    figure=$(timings "$WORK/$name.json" | awk "$program")
    [ -n "$figure" ] || { WHY="no timing records of $side arrived"; return; }
    FIGURE=$figure
}

# The bulk pair's bit/s: E2's records (received > 0, sent 0), their bytes over their times.
measure_bulk() {
    measure_pair bulk E2 '$2 == 0 && $3 > 0 { v += $3 * 8; m += $5 }
        END { if (m > 0) printf "%.0f", v * 1000 / m }'
}

# The bare ping-pong's transactions per second.
measure_pingpong() {
    FIGURE=0 WHY=""
    timeout $((DURATION + 30)) ip netns exec "$NS2" "$BUILD/bench/bench_pingpong" server --bind "$A2" \
        --port 10201 --request 100 --response 200 --idle 20 >/dev/null 2>&1 &
    local server=$!
    PIDS+=($server)
    wait_listen "$NS2" 10201 || { WHY="the ping-pong server did not start listening"; return; }
    local line tps
    line=$(timeout $((DURATION + 30)) ip netns exec "$NS1" "$BUILD/bench/bench_pingpong" client --host "$A2" \
        --port 10201 --request 100 --response 200 --seconds "$DURATION" 2>&1)
    wait "$server" 2>/dev/null
    tps=$(echo "$line" | sed -n 's/.*tps=\([0-9.]*\).*/\1/p')
    [ -n "$tps" ] || { WHY="ping-pong gave no figure: $line"; return; }
    FIGURE=$tps
}

# The request-response pair's transactions per second: E1's records (100
# bytes sent per transaction), their transactions over their times.
measure_rr() {
    measure_pair rr E1 '$4 > 0 && $2 == 100 * $4 { v += $4; m += $5 }
        END { if (m > 0) printf "%.1f", v * 1000 / m }'
}

# Runs one measurement and prints why it gave no figure, if it did not.
measure() {
    local what=$1 round=$2
    "measure_$what"
    [ -n "$WHY" ] && echo "  round $round: $what not available: $WHY"
    return 0
}

# Median and range of the numbers on standard input ("n/a" lines skipped):
# "median M (range LOW-HIGH, N rounds)".
median_range() {
    grep -v '^n/a$' | sort -g | awk '
        { v[NR] = $1 }
        END {
            if (NR == 0) { print "n/a (no round gave both figures)"; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "median %.3f (range %.3f-%.3f, %d rounds)\n", m, v[1], v[NR], NR
        }'
}

gbit() { awk -v b="$1" 'BEGIN { if (b > 0) printf "%.3f Gbit/s", b / 1e9; else print "n/a" }'; }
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
