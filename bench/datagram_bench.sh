#!/usr/bin/env bash
# Measures datagram pairs of our endpoints against the baselines, between the
# same two network namespaces joined by a veth pair (10.77.8.1 and 10.77.8.2):
#   1. a UDP stream of 1400-byte datagrams at RATE_MBPS (1000) against
#      `iperf3 -u` at the same rate and size, both receivers with a 4 MiB
#      buffer: the rate sent, the loss, the sender's CPU per datagram and
#      (iperf3) the jitter;
#   2. reliable request-response (requests of 100 bytes, responses of 200)
#      against a bare UDP ping-pong (bench/pingpong --protocol udp);
#   3. reliable bulk with a 256 KiB window against TCP (iperf3).
# The pairs are run by tools/testconsole from E1's namespace with the scripts
# in bench/scripts/. Each pair runs right after its baseline, round after
# round, so that a change in the machine's load touches both figures of a
# ratio alike. Prints every figure of each round, then per measure the median
# with its range.
#
#   sudo bench/datagram_bench.sh   (BUILD=build-dir; DURATION=seconds per run, 4;
#                                  ROUNDS=rounds, 3; RATE_MBPS=stream rate, 1000;
#                                  KEEP_WORK=1 keeps the work folder)
#
# Needs root. Removes the namespaces, processes and files it made on exit, and
# bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-3}
RATE_MBPS=${RATE_MBPS:-1000}
STAGE="$BUILD/stage"
TOOLS="$STAGE"
SCRIPTS="$ROOT/bench/scripts"
A1=10.77.8.1
A2=10.77.8.2
DATAGRAM=1400       # UDP payload of a stream datagram
STREAM_DATA=1387    # its data after the stream header (9) and offset (4)

if [ "$(id -u)" -ne 0 ]; then
    echo "datagram_bench: needs root (it makes network namespaces); run it with sudo" >&2
    exit 1
fi
for v in DURATION ROUNDS RATE_MBPS; do
    case "${!v}" in '' | *[!0-9]* | 0) echo "datagram_bench: $v must be a whole number above 0" >&2; exit 2 ;; esac
done
for f in "$STAGE/endpoint" "$STAGE/etvn.msg" "$TOOLS/testconsole" "$BUILD/bench/bench_pingpong"; do
    if [ ! -e "$f" ]; then
        echo "datagram_bench: $f is missing; run '.ci/build' (or set BUILD)" >&2
        exit 2
    fi
done
command -v iperf3 >/dev/null 2>&1 || echo "datagram_bench: iperf3 is not installed; its figures will be missing" >&2

TAG=$$
NS1=etvnd1_$TAG
NS2=etvnd2_$TAG
WORK=$(mktemp -d /tmp/etvn_dgbench_XXXXXX)
PIDS=()

. "$ROOT/bench/netns_lib.sh"
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

bench_make_namespaces "$A1" "$A2" "ed_$TAG" || { echo "datagram_bench: cannot make the namespaces" >&2; exit 1; }

# E1 admits the test console, which runs in E1's namespace.
bench_start_endpoints "$A1" ""

# The stream: one record of DURATION seconds at the rate, counted whole by E2.
PER_SECOND=$((RATE_MBPS * 1000000 / (DATAGRAM * 8)))
STREAM_DATAGRAMS=$((PER_SECOND * DURATION))
for f in udp_stream_e1 udp_stream_e2 reliable_rr_e1 reliable_rr_e2 reliable_bulk_e1 reliable_bulk_e2; do
    cp "$SCRIPTS/$f.txt" "$WORK/$f.txt"
done
for f in udp_stream_e1 udp_stream_e2; do
    set_knob "$WORK/$f.txt" records 1
    set_knob "$WORK/$f.txt" record_bytes $((STREAM_DATAGRAMS * STREAM_DATA))
done
set_knob "$WORK/udp_stream_e1.txt" rate_bps $((PER_SECOND * STREAM_DATA * 8))
for f in reliable_rr_e1 reliable_bulk_e1; do set_knob "$WORK/$f.txt" duration_ms $((DURATION * 1000)); done
for f in reliable_bulk_e1 reliable_bulk_e2; do set_knob "$WORK/$f.txt" window_bytes 262144; done

# CPU ticks (user + system) a process has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
TICKS=$(getconf CLK_TCK)

# iperf3 -u: sets FIGURE (bit/s sent) and STREAM_LOSS, STREAM_JITTER_MS, STREAM_CPU_US.
# TCP on the same link, for the reliable bulk figure.
measure_iperf() { bench_iperf "" -t "$DURATION"; }

measure_iperf_udp() {
    FIGURE=0 WHY="" STREAM_LOSS=n/a STREAM_JITTER_MS=n/a STREAM_CPU_US=n/a
    command -v iperf3 >/dev/null 2>&1 || { WHY="iperf3 is not installed"; return; }
    timeout $((DURATION + 30)) ip netns exec "$NS2" iperf3 -s -1 -B "$A2" -p 5202 >/dev/null 2>&1 &
    local server=$!
    PIDS+=($server)
    wait_listen "$NS2" 5202 || { WHY="the iperf3 server did not start listening"; return; }
    timeout $((DURATION + 30)) ip netns exec "$NS1" iperf3 -c "$A2" -p 5202 -u -b "${RATE_MBPS}M" -l "$DATAGRAM" \
        -w 4M -t "$DURATION" -J >"$WORK/iperf_udp.json" 2>/dev/null
    wait "$server" 2>/dev/null
    local figures
    figures=$(python3 - "$WORK/iperf_udp.json" "$DURATION" <<'EOF'
import json, sys
try:
    j = json.load(open(sys.argv[1]))
    s = j["end"]["sum"]
    cpu = j["end"]["cpu_utilization_percent"]["host_total"]
    packets = s["packets"]
    sent_bps = packets * 1400 * 8 / float(sys.argv[2])
    print("%.0f %.4f %.4f %.3f" % (sent_bps, s["lost_percent"], s["jitter_ms"],
                                   cpu / 100 * float(sys.argv[2]) * 1e6 / packets if packets else 0))
except Exception as e:
    print("error %s" % e)
EOF
)
    case "$figures" in error*|"") WHY="iperf3 gave no figure: $figures $(head -c 200 "$WORK/iperf_udp.json" | tr '\n' ' ')"; return ;; esac
    read -r FIGURE STREAM_LOSS STREAM_JITTER_MS STREAM_CPU_US <<<"$figures"
}

# Our UDP stream: the same figures from E1's record (bytes), E2's (its time
# and stream counters) and E1's CPU ticks.
measure_udp_stream() {
    FIGURE=0 WHY="" STREAM_LOSS=n/a STREAM_JITTER_MS=n/a STREAM_CPU_US=n/a
    local before after
    before=$(cpu_ticks "$E1_PID")
    WHY=$(PAIR_OPTIONS="--protocol 5" run_pair "$WORK/udp_stream_e1.txt" "$WORK/udp_stream_e2.txt" "$WORK/udp_stream.json") || return
    after=$(cpu_ticks "$E1_PID")
    local figures
    figures=$(python3 - "$WORK/udp_stream.json" "$before" "$after" "$TICKS" <<'EOF'
import json, sys
try:
    r = [s for s in json.load(open(sys.argv[1]))["steps"] if s["step"] == "reports"][0]
    timings, parts = r["timings"], r["datagram"]
    # E1's record carries what it sent (its record time is not kept); E2's
    # what arrived, over the stream's time.
    sent = [(t, p) for t, p in zip(timings, parts) if t[1] > 0 and t[2] == 0]
    got = [(t, p) for t, p in zip(timings, parts) if t[2] > 0]
    ms = sum(t[4] for t, _ in got)
    datagrams = sum(t[1] for t, _ in sent) / 1387
    accepted = sum(p["accepted"] for _, p in got)
    lost = sum(p["lost"] for _, p in got)
    cpu_us = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]) * 1e6
    print("%.0f %.4f %s %.3f" % (datagrams * 1400 * 8 * 1000 / ms, 100.0 * lost / max(accepted + lost, 1),
                                 "n/a", cpu_us / datagrams))
except Exception as e:
    print("error %r" % e)
EOF
)
    case "$figures" in error*|"") WHY="no stream figures: $figures"; return ;; esac
    read -r FIGURE STREAM_LOSS STREAM_JITTER_MS STREAM_CPU_US <<<"$figures"
}

# The reliable request-response pair's transactions per second (E1's records).
measure_reliable_rr() {
    measure_pair reliable_rr E1 '$4 > 0 && $2 == 100 * $4 { v += $4; m += $5 }
        END { if (m > 0) printf "%.1f", v * 1000 / m }'
}

# The reliable bulk pair's bit/s: E2's records, their bytes over their times.
measure_reliable_bulk() {
    measure_pair reliable_bulk E2 '$2 == 0 && $3 > 0 { v += $3 * 8; m += $5 }
        END { if (m > 0) printf "%.0f", v * 1000 / m }'
}

mbit() { awk -v b="$1" 'BEGIN { if (b > 0) printf "%.1f Mbit/s", b / 1e6; else print "n/a" }'; }

echo "== $ROUNDS rounds of $DURATION s, $A1 -> $A2; each pair right after its baseline"
for f in stream_rate_ratio stream_cpu_ratio stream_loss_iperf stream_loss_ours jitter_iperf rr bulk; do : >"$WORK/$f"; done
for round in $(seq 1 "$ROUNDS"); do
    measure iperf_udp "$round"
    i_bps=$FIGURE i_loss=$STREAM_LOSS i_jitter=$STREAM_JITTER_MS i_cpu=$STREAM_CPU_US
    measure udp_stream "$round"
    o_bps=$FIGURE o_loss=$STREAM_LOSS o_cpu=$STREAM_CPU_US
    echo "$(ratio "$o_bps" "$((RATE_MBPS * 1000000))")" >>"$WORK/stream_rate_ratio"
    echo "$(ratio "$o_cpu" "$i_cpu")" >>"$WORK/stream_cpu_ratio"
    echo "$i_loss" >>"$WORK/stream_loss_iperf"
    echo "$o_loss" >>"$WORK/stream_loss_ours"
    echo "$i_jitter" >>"$WORK/jitter_iperf"
    echo "round $round UDP stream at ${RATE_MBPS} Mbit/s: iperf3 sent $(mbit "$i_bps"), loss $i_loss%, jitter $i_jitter ms," \
        "CPU $i_cpu us/datagram; endpoint pair sent $(mbit "$o_bps"), loss $o_loss%, CPU $o_cpu us/datagram"
    PINGPONG_PROTOCOL=udp measure pingpong "$round"; pp_tps=$FIGURE
    PAIR_OPTIONS="--protocol 5" measure reliable_rr "$round"; rr_tps=$FIGURE
    r=$(ratio "$rr_tps" "$pp_tps")
    echo "$r" >>"$WORK/rr"
    echo "round $round request-response: bare UDP ping-pong $pp_tps/s, reliable pair $rr_tps/s, ratio $r"
    measure iperf "$round"; tcp_bps=$FIGURE
    PAIR_OPTIONS="--protocol 5" measure reliable_bulk "$round"; bulk_bps=$FIGURE
    r=$(ratio "$bulk_bps" "$tcp_bps")
    echo "$r" >>"$WORK/bulk"
    echo "round $round bulk: TCP (iperf3) $(mbit "$tcp_bps"), reliable pair (256 KiB window) $(mbit "$bulk_bps"), ratio $r"
done
echo "UDP stream, rate sent / rate asked: $(median_range <"$WORK/stream_rate_ratio")"
echo "UDP stream loss %, iperf3: $(median_range <"$WORK/stream_loss_iperf")"
echo "UDP stream loss %, endpoint pair: $(median_range <"$WORK/stream_loss_ours")"
echo "UDP stream jitter ms, iperf3: $(median_range <"$WORK/jitter_iperf")"
echo "UDP stream CPU per datagram, endpoint pair / iperf3: $(median_range <"$WORK/stream_cpu_ratio")"
echo "request-response, reliable pair / bare UDP ping-pong: $(median_range <"$WORK/rr")"
echo "bulk, reliable pair (256 KiB window) / TCP: $(median_range <"$WORK/bulk")"
exit 0
