#!/usr/bin/env bash
# Measures datagram pairs of our endpoints against the baselines, between the
# same two network namespaces joined by a veth pair (10.77.8.1 and 10.77.8.2):
#   1. a UDP stream of 1400-byte datagrams at RATE_MBPS (1000) against
#      `iperf3 -u` at the same rate and size, both receivers with a 4 MiB
#      buffer: the rate sent, the loss, the sender's CPU per datagram and
#      (iperf3) the jitter; then an RTP stream at the same rate, whose
#      records carry the RFC 3550 jitter (in whole ms, as its timestamps are:
#      bench/stream_bench.sh compares the jitter of both at the wire);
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

. "$ROOT/bench/netns_lib.sh"
. "$ROOT/bench/datagram_lib.sh"
# E1 admits the test console, which runs in E1's namespace.
datagram_bench_begin datagram_bench etvnd ed

# The streams: one record of DURATION seconds at the rate, counted whole by E2.
STREAM_PER_SECOND=$((RATE_MBPS * 1000000 / (DATAGRAM * 8)))
stream_scripts udp_stream
stream_scripts rtp_stream
for f in reliable_rr_e1 reliable_rr_e2 reliable_bulk_e1 reliable_bulk_e2; do
    cp "$SCRIPTS/$f.txt" "$WORK/$f.txt"
done
for f in reliable_rr_e1 reliable_bulk_e1; do set_knob "$WORK/$f.txt" duration_ms $((DURATION * 1000)); done
for f in reliable_bulk_e1 reliable_bulk_e2; do set_knob "$WORK/$f.txt" window_bytes 262144; done

# TCP on the same link, for the reliable bulk figure.
measure_iperf() { bench_iperf "" -t "$DURATION"; }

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

echo "== $ROUNDS rounds of $DURATION s, $A1 -> $A2; each pair right after its baseline"
for f in stream_rate_ratio stream_cpu_ratio stream_loss_iperf stream_loss_ours jitter_iperf jitter_rtp rr bulk; do : >"$WORK/$f"; done
for round in $(seq 1 "$ROUNDS"); do
    measure iperf_udp "$round"
    i_bps=$FIGURE i_loss=$STREAM_LOSS i_jitter=$STREAM_JITTER_MS i_cpu=$STREAM_CPU_US
    STREAM=udp_stream measure stream "$round"
    o_bps=$FIGURE o_loss=$STREAM_LOSS o_cpu=$STREAM_CPU_US
    STREAM=rtp_stream measure stream "$round"
    r_loss=$STREAM_LOSS r_jitter=$STREAM_JITTER_MS
    echo "$r_jitter" >>"$WORK/jitter_rtp"
    echo "$(ratio "$o_bps" "$((RATE_MBPS * 1000000))")" >>"$WORK/stream_rate_ratio"
    echo "$(ratio "$o_cpu" "$i_cpu")" >>"$WORK/stream_cpu_ratio"
    echo "$i_loss" >>"$WORK/stream_loss_iperf"
    echo "$o_loss" >>"$WORK/stream_loss_ours"
    echo "$i_jitter" >>"$WORK/jitter_iperf"
    echo "round $round UDP stream at ${RATE_MBPS} Mbit/s: iperf3 sent $(mbit "$i_bps"), loss $i_loss%, jitter $i_jitter ms," \
        "CPU $i_cpu us/datagram; endpoint pair sent $(mbit "$o_bps"), loss $o_loss%, CPU $o_cpu us/datagram;" \
        "RTP pair loss $r_loss%, jitter $r_jitter ms"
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
echo "RTP stream jitter ms (RFC 3550, whole ms), endpoint pair: $(median_range <"$WORK/jitter_rtp")"
echo "UDP stream CPU per datagram, endpoint pair / iperf3: $(median_range <"$WORK/stream_cpu_ratio")"
echo "request-response, reliable pair / bare UDP ping-pong: $(median_range <"$WORK/rr")"
echo "bulk, reliable pair (256 KiB window) / TCP: $(median_range <"$WORK/bulk")"
exit 0
