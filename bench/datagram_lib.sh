# Helpers of the datagram benchmarks: a stream of 1400-byte datagrams from E1
# in NS1 to E2 in NS2 (bench/scripts/udp_stream_* or rtp_stream_*), and
# iperf3 -u with the same datagrams, both receivers with a 4 MiB buffer.
# Sourced after netns_lib.sh; the script sets A1, A2, DURATION, SCRIPTS, STAGE
# and TOOLS, calls datagram_bench_begin, and sets STREAM_PER_SECOND, the
# datagrams a second that the next stream or iperf3 run sends.

DATAGRAM=1400   # UDP payload of a stream datagram

# The start of a datagram benchmark: namespaces $2 1_PID and $2 2_PID joined
# by a veth pair named after $3, the work folder (named after the script, $1),
# the clean-up on exit, and both endpoints (E1 admitting the console at A1).
datagram_bench_begin() {
    local name=$1 prefix=$2 link=$3
    TAG=$$
    NS1=${prefix}1_$TAG
    NS2=${prefix}2_$TAG
    LINK=${link}_$TAG
    WORK=$(mktemp -d "/tmp/etvn_${name}_XXXXXX")
    PIDS=()
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
    bench_make_namespaces "$A1" "$A2" "$LINK" || { echo "$name: cannot make the namespaces" >&2; exit 1; }
    bench_start_endpoints "$A1" ""
}

mbit() { awk -v b="$1" 'BEGIN { if (b > 0) printf "%.1f Mbit/s", b / 1e6; else print "n/a" }'; }

# CPU ticks (user + system) a process has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
TICKS=$(getconf CLK_TCK)

# The data bytes of a datagram of DATAGRAM bytes of the stream NAME: a UDP
# stream's data follows its 9-byte header, an RTP stream's the 12-byte RTP header.
stream_data() { [ "$1" = rtp_stream ] && echo $((DATAGRAM - 12)) || echo $((DATAGRAM - 9)); }

# Writes the scripts of the stream NAME (udp_stream or rtp_stream) into $WORK
# for one record of DURATION seconds at STREAM_PER_SECOND, counted whole by E2.
stream_scripts() {
    local name=$1 data
    data=$(stream_data "$name")
    local f
    for f in "${name}_e1" "${name}_e2"; do
        cp "$SCRIPTS/$f.txt" "$WORK/$f.txt"
        set_knob "$WORK/$f.txt" records 1
        set_knob "$WORK/$f.txt" datagram_bytes "$data"
        set_knob "$WORK/$f.txt" record_bytes $((STREAM_PER_SECOND * DURATION * data))
    done
    set_knob "$WORK/${name}_e1.txt" rate_bps $((STREAM_PER_SECOND * data * 8))
}

# iperf3 -u at STREAM_PER_SECOND datagrams of DATAGRAM bytes (IPERF_STREAMS
# parallel streams, 1 unless set, each at that rate): sets FIGURE (bit/s
# sent, all streams), STREAM_LOSS (%), STREAM_LOST (datagrams),
# STREAM_JITTER_MS, STREAM_CPU_US (the client's CPU per datagram).
measure_iperf_udp() {
    FIGURE=0 WHY="" STREAM_LOSS=n/a STREAM_LOST=n/a STREAM_JITTER_MS=n/a STREAM_CPU_US=n/a
    command -v iperf3 >/dev/null 2>&1 || { WHY="iperf3 is not installed"; return; }
    timeout $((DURATION + 30)) ip netns exec "$NS2" iperf3 -s -1 -B "$A2" -p 5202 >/dev/null 2>&1 &
    local server=$!
    PIDS+=($server)
    wait_listen "$NS2" 5202 || { WHY="the iperf3 server did not start listening"; return; }
    timeout $((DURATION + 30)) ip netns exec "$NS1" iperf3 -c "$A2" -p 5202 -u -b $((STREAM_PER_SECOND * DATAGRAM * 8)) \
        -l "$DATAGRAM" -w 4M -t "$DURATION" -P "${IPERF_STREAMS:-1}" -J >"$WORK/iperf_udp.json" 2>/dev/null
    wait "$server" 2>/dev/null
    local figures
    figures=$(python3 - "$WORK/iperf_udp.json" "$DURATION" "$DATAGRAM" <<'PY'
import json, sys
try:
    j = json.load(open(sys.argv[1]))
    s = j["end"]["sum"]
    cpu = j["end"]["cpu_utilization_percent"]["host_total"]
    packets = s["packets"]
    sent_bps = packets * int(sys.argv[3]) * 8 / float(sys.argv[2])
    print("%.0f %.4f %d %.4f %.3f" % (sent_bps, s["lost_percent"], s["lost_packets"], s["jitter_ms"],
                                      cpu / 100 * float(sys.argv[2]) * 1e6 / packets if packets else 0))
except Exception as e:
    print("error %s" % e)
PY
)
    case "$figures" in error*|"") WHY="iperf3 gave no figure: $figures $(head -c 200 "$WORK/iperf_udp.json" | tr '\n' ' ')"; return ;; esac
    read -r FIGURE STREAM_LOSS STREAM_LOST STREAM_JITTER_MS STREAM_CPU_US <<<"$figures"
}

# Our stream STREAM (udp_stream unless set; rtp_stream runs as protocol 6)
# with the scripts stream_scripts wrote: the same figures from E1's record
# (bytes), E2's (its time, stream counters and, for RTP, the RFC 3550 jitter
# in whole ms) and E1's CPU ticks.
measure_stream() {
    FIGURE=0 WHY="" STREAM_LOSS=n/a STREAM_LOST=n/a STREAM_JITTER_MS=n/a STREAM_CPU_US=n/a
    local name=${STREAM:-udp_stream} protocol=5 data
    [ "$name" = rtp_stream ] && protocol=6
    data=$(stream_data "$name")
    local before after
    before=$(cpu_ticks "$E1_PID")
    WHY=$(PAIR_OPTIONS="--protocol $protocol" run_pair "$WORK/${name}_e1.txt" "$WORK/${name}_e2.txt" "$WORK/$name.json") || return
    after=$(cpu_ticks "$E1_PID")
    local figures
    figures=$(python3 - "$WORK/$name.json" "$before" "$after" "$TICKS" "$data" "$DATAGRAM" "$protocol" <<'PY'
import json, sys
try:
    r = [s for s in json.load(open(sys.argv[1]))["steps"] if s["step"] == "reports"][0]
    timings, parts = r["timings"], r["datagram"]
    data, size = int(sys.argv[5]), int(sys.argv[6])
    # E1's record carries what it sent (its record time is not kept); E2's
    # what arrived, over the stream's time.
    sent = [(t, p) for t, p in zip(timings, parts) if t[1] > 0 and t[2] == 0]
    got = [(t, p) for t, p in zip(timings, parts) if t[2] > 0]
    ms = sum(t[4] for t, _ in got)
    datagrams = sum(t[1] for t, _ in sent) / data
    accepted = sum(p["accepted"] for _, p in got)
    lost = sum(p["lost"] for _, p in got)
    jitter = "%d" % max(p["jitter"] for _, p in got) if sys.argv[7] == "6" and got else "n/a"
    cpu_us = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]) * 1e6
    print("%.0f %.4f %d %s %.3f" % (datagrams * size * 8 * 1000 / ms, 100.0 * lost / max(accepted + lost, 1), lost,
                                    jitter, cpu_us / datagrams))
except Exception as e:
    print("error %r" % e)
PY
)
    case "$figures" in error*|"") WHY="no stream figures: $figures"; return ;; esac
    read -r FIGURE STREAM_LOSS STREAM_LOST STREAM_JITTER_MS STREAM_CPU_US <<<"$figures"
}
