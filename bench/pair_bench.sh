#!/usr/bin/env bash
# Measures a pair of our endpoints against the baselines, between the same two
# network namespaces joined by a veth pair (10.77.9.1 and 10.77.9.2):
#   1. throughput: iperf3 (sends of 65535 bytes) against a bulk-transfer pair
#      (E1 sends buffers of 65535 bytes for the duration or 4 GiB);
#   2. transaction rate: bench/pingpong against a request-response pair
#      (requests of 100 bytes, responses of 200).
# The pairs are run by tools/testconsole from E1's namespace with the scripts
# in bench/scripts/. Prints each figure and the ratio ours / baseline.
#
#   sudo bench/pair_bench.sh    (BUILD=build-dir; DURATION=seconds, 5; KEEP_WORK=1
#                               keeps the work folder with the console outputs)
#
# Needs root. Removes the namespaces, processes and files it made on exit, and
# bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DURATION=${DURATION:-5}
STAGE="$BUILD/stage"
TOOLS="$BUILD/tools"
SCRIPTS="$ROOT/bench/scripts"
A1=10.77.9.1
A2=10.77.9.2

if [ "$(id -u)" -ne 0 ]; then
    echo "pair_bench: needs root (it makes network namespaces); run it with sudo" >&2
    exit 1
fi
case "$DURATION" in '' | *[!0-9]*) echo "pair_bench: DURATION must be whole seconds" >&2; exit 2 ;; esac
for f in "$STAGE/endpoint" "$STAGE/etvn.msg" "$TOOLS/testconsole" "$BUILD/bench/bench_pingpong"; do
    if [ ! -e "$f" ]; then
        echo "pair_bench: $f is missing; run 'make build' (or set BUILD)" >&2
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

cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    ip netns del "$NS1" 2>/dev/null
    ip netns del "$NS2" 2>/dev/null
    [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in1() { ip netns exec "$NS1" "$@"; }
in2() { ip netns exec "$NS2" "$@"; }

# Waits (at most 10 s) until something listens on the TCP port in the namespace.
wait_listen() {
    local ns=$1 port=$2
    for _ in $(seq 1 100); do
        [ -n "$(ip netns exec "$ns" ss -Hltn "sport = :$port" 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    return 1
}

# Sets the number on the lines of a script that carry the mark "# @name".
set_knob() {
    local file=$1 name=$2 value=$3
    awk -v mark="# @$name" -v value="$value" '
        { i = index($0, mark); after = substr($0, i + length(mark), 1) }
        i > 0 && (after == "" || after == " ") { sub(/[0-9]+/, value) }
        { print }' "$file" >"$file.new" && mv "$file.new" "$file"
}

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
ip netns add "$NS1" && ip netns add "$NS2" || { echo "pair_bench: cannot make namespaces" >&2; exit 1; }
ip link add "eb1_$TAG" netns "$NS1" type veth peer name "eb2_$TAG" netns "$NS2" ||
    { echo "pair_bench: cannot make the veth pair" >&2; exit 1; }
in1 ip link set lo up
in2 ip link set lo up
in1 ip addr add "$A1/24" dev "eb1_$TAG"
in2 ip addr add "$A2/24" dev "eb2_$TAG"
in1 ip link set "eb1_$TAG" up
in2 ip link set "eb2_$TAG" up
for _ in $(seq 1 50); do in1 ping -c1 -W1 "$A2" >/dev/null 2>&1 && break; sleep 0.1; done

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

echo "== throughput, sends of 65535 bytes, $DURATION s, $A1 -> $A2"
IPERF_BPS=0
if command -v iperf3 >/dev/null 2>&1; then
    timeout $((DURATION + 30)) ip netns exec "$NS2" iperf3 -s -1 -B "$A2" -p 5201 >/dev/null 2>&1 &
    PIDS+=($!)
    wait_listen "$NS2" 5201
    timeout $((DURATION + 30)) ip netns exec "$NS1" iperf3 -c "$A2" -p 5201 -l 65535 -t "$DURATION" -J \
        >"$WORK/iperf.json" 2>/dev/null
    IPERF_BPS=$(awk '/"sum_received"/ { f = 1 } f && /"bits_per_second"/ { gsub(/[^0-9.e+]/, "", $2); print $2; exit }' \
        "$WORK/iperf.json")
    IPERF_BPS=${IPERF_BPS:-0}
fi
if [ "$IPERF_BPS" = 0 ]; then
    echo "iperf3:        not available"
else
    awk -v b="$IPERF_BPS" 'BEGIN { printf "iperf3:        %.3f Gbit/s\n", b / 1e9 }'
fi

OUR_BPS=0
if reason=$(run_pair "$WORK/bulk_e1.txt" "$WORK/bulk_e2.txt" "$WORK/bulk.json"); then
    # E2's records: what arrived (received > 0, sent 0), over their times.
    read -r bytes ms records < <(timings "$WORK/bulk.json" |
        awk '$2 == 0 && $3 > 0 { b += $3; m += $5; n++ } END { printf "%.0f %.0f %d\n", b, m, n }')
    if [ "${ms:-0}" -gt 0 ]; then
        OUR_BPS=$(awk -v b="$bytes" -v m="$ms" 'BEGIN { printf "%.0f", b * 8 * 1000 / m }')
        awk -v b="$OUR_BPS" -v n="$bytes" -v r="$records" \
            'BEGIN { printf "endpoint pair: %.3f Gbit/s (%.0f bytes in %d records at E2)\n", b / 1e9, n, r }'
    else
        echo "endpoint pair: not available: no timing records of E2 arrived"
    fi
else
    echo "endpoint pair: not available: $reason"
fi
echo "ratio (endpoint pair / iperf3): $(ratio "$OUR_BPS" "$IPERF_BPS")"

echo "== transaction rate, requests of 100 bytes and responses of 200, $DURATION s"
PP_TPS=0
timeout $((DURATION + 30)) ip netns exec "$NS2" "$BUILD/bench/bench_pingpong" server --bind "$A2" --port 10201 \
    --request 100 --response 200 --idle 20 >/dev/null 2>&1 &
PIDS+=($!)
wait_listen "$NS2" 10201
PP_LINE=$(timeout $((DURATION + 30)) ip netns exec "$NS1" "$BUILD/bench/bench_pingpong" client --host "$A2" \
    --port 10201 --request 100 --response 200 --seconds "$DURATION" 2>&1)
PP_TPS=$(echo "$PP_LINE" | sed -n 's/.*tps=\([0-9.]*\).*/\1/p')
PP_TPS=${PP_TPS:-0}
if [ "$PP_TPS" = 0 ]; then
    echo "bare ping-pong: not available: $PP_LINE"
else
    echo "bare ping-pong: $PP_TPS transactions/s"
fi

OUR_TPS=0
if reason=$(run_pair "$WORK/rr_e1.txt" "$WORK/rr_e2.txt" "$WORK/rr.json"); then
    # E1's records: 100 bytes sent per transaction.
    read -r trans ms records < <(timings "$WORK/rr.json" |
        awk '$4 > 0 && $2 == 100 * $4 { t += $4; m += $5; n++ } END { printf "%.0f %.0f %d\n", t, m, n }')
    if [ "${ms:-0}" -gt 0 ]; then
        OUR_TPS=$(awk -v t="$trans" -v m="$ms" 'BEGIN { printf "%.1f", t * 1000 / m }')
        echo "endpoint pair: $OUR_TPS transactions/s ($trans transactions in $records records at E1)"
    else
        echo "endpoint pair: not available: no timing records of E1 arrived"
    fi
else
    echo "endpoint pair: not available: $reason"
fi
echo "ratio (endpoint pair / bare ping-pong): $(ratio "$OUR_TPS" "$PP_TPS")"
exit 0
