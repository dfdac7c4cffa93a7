#!/usr/bin/env bash
# Measures payload files (data type 27) between two network namespaces joined
# by a veth pair (10.77.10.1: E1 and the test console; 10.77.10.2: E2):
#   1. a pair sending a payload held in E1's memory (SIZE bytes, 1 MiB, also
#      the memory threshold), against the same pair sending pattern data
#      (data type 2) and against iperf3 (sends of 65535 bytes for both pairs
#      and iperf3). A pattern is small and stays in the processor's caches; a
#      payload of 1 MiB does too, one of 16 MiB (SIZE=16777216) is read from
#      main memory on every send and shows what that costs;
#   2. the same pair sending a payload from E1's disk, warm in the page cache
#      (SIZE and 64 KiB less a byte, just above the memory threshold), against
#      the memory payload;
#   3. a 1 GiB payload relayed console -> E1 -> E2 (from the setup record to
#      E1's answer, which comes once E2 has stored the file; the console's
#      side of E1 is loopback) against iperf3 -F reading the same file in NS1
#      and writing it to a file in NS2;
#   4. PAIRS pairs (100) at once, all sending the one memory payload, against
#      as many sending pattern data; their ratio beside the ratio of one pair
#      says whether payloads scale as pattern data does.
# Each figure is taken right after its baseline, round after round, so that a
# change in the machine's load touches both figures of a ratio alike. Every
# round relays a new 1 GiB file (its first bytes differ), so that E2 stores
# it again; E2's older ones go by eviction. Prints every figure and ratio of
# each round, then per measure the median ratio with its range.
#
#   sudo bench/payload_bench.sh   (BUILD=build-dir; DURATION=seconds per run, 5;
#                                 ROUNDS=rounds, 3; PAIRS=pairs at once, 100;
#                                 SIZE=the memory payload's bytes and the
#                                 memory threshold, 1048576; KEEP_WORK=1
#                                 keeps the work folder)
#
# Needs root and about 3 GiB of room in /tmp. Removes the namespaces,
# processes and files it made on exit, and bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-100}
STAGE="$BUILD/stage"
TOOLS="$STAGE"
A1=10.77.10.1
A2=10.77.10.2
THRESHOLD=${SIZE:-1048576}
MEMORY_SIZE=$THRESHOLD
DISK_SIZE=$((THRESHOLD + 65535))
BIG_SIZE=1073741824
SENDS=4 # payload sends per timing record

if [ "$(id -u)" -ne 0 ]; then
    echo "payload_bench: needs root (it makes network namespaces); run it with sudo" >&2
    exit 1
fi
for v in "$DURATION" "$ROUNDS" "$PAIRS"; do
    case "$v" in '' | *[!0-9]* | 0) echo "payload_bench: DURATION, ROUNDS and PAIRS must be whole numbers above 0" >&2; exit 2 ;; esac
done
for f in "$STAGE/endpoint" "$STAGE/etvn.msg" "$TOOLS/testconsole"; do
    if [ ! -e "$f" ]; then
        echo "payload_bench: $f is missing; run 'make build' (or set BUILD)" >&2
        exit 2
    fi
done
command -v iperf3 >/dev/null 2>&1 || echo "payload_bench: iperf3 is not installed; its figures will be missing" >&2

TAG=$$
NS1=etvnp1_$TAG
NS2=etvnp2_$TAG
WORK=$(mktemp -d /tmp/etvn_payload_XXXXXX)
PIDS=()

. "$ROOT/bench/netns_lib.sh"
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

bench_make_namespaces "$A1" "$A2" "ep${TAG}_" || { echo "payload_bench: cannot make the namespaces" >&2; exit 1; }

# Both keep files above the threshold on disk; E2's disk holds one 1 GiB relay file
# beside the others, so each round's new one evicts the last.
bench_start_endpoints "$A1" "PAYLOAD_DISK_LIMIT 1500000000\nPAYLOAD_DISK_THRESHOLD $THRESHOLD\n"

# ---- the payload files and the scripts that name them
head -c "$MEMORY_SIZE" /dev/urandom >"$WORK/memory.bin"
head -c "$DISK_SIZE" /dev/urandom >"$WORK/disk.bin"
head -c "$BIG_SIZE" /dev/urandom >"$WORK/big.bin"
id_of() { md5sum "$1" | cut -d' ' -f1; }

# E1 sends for the duration, SENDS sends of the data per timing record, or
# RECORDS records; E2 takes the same records. $1: the name, $2: the send line,
# $3: the bytes of one send, $4: RECORDS, $5: the duration in ms (0: none).
write_pair() {
    local name=$1 send=$2 bytes=$3 records=$4 duration=$5
    {
        echo CPU_SAMPLING
        [ "$duration" -gt 0 ] && echo "TEST_DURATION $duration"
        echo CONNECT
        echo "LOOP $records"
        echo "  START_TIMER"
        for _ in $(seq 1 "$SENDS"); do echo "  $send"; done
        echo "  END_TIMER"
        echo END_LOOP
        echo DISCONNECT
        echo END
    } >"$WORK/${name}_e1.txt"
    {
        echo CPU_SAMPLING
        echo ACCEPT
        echo "LOOP $records"
        echo "  START_TIMER"
        echo "  RECEIVE $((bytes * SENDS)) 65535"
        echo "  END_TIMER"
        echo END_LOOP
        echo DISCONNECT
        echo END
    } >"$WORK/${name}_e2.txt"
}
MEMORY_SEND="SEND_DISTRIBUTED 1 1 65535 27 x:$(id_of "$WORK/memory.bin") 0"
DISK_SEND="SEND_DISTRIBUTED 1 1 65535 27 x:$(id_of "$WORK/disk.bin") 0"
PATTERN_SEND="SEND_DISTRIBUTED $MEMORY_SIZE 1 65535 2 0"
write_pair memory "$MEMORY_SEND" "$MEMORY_SIZE" 100000 $((DURATION * 1000))
write_pair disk "$DISK_SEND" "$DISK_SIZE" 100000 $((DURATION * 1000))
write_pair pattern "$PATTERN_SEND" "$MEMORY_SIZE" 100000 $((DURATION * 1000))
# The relayed file: E2 sends it to E1 once (its setup announces payload files
# only so), after the figure is taken.
write_relay() {
    local id
    id=$(id_of "$WORK/big.bin")
    printf 'CONNECT\nSTART_TIMER\nRECEIVE %s 65535\nSEND_CONFIRM\nEND_TIMER\nDISCONNECT\nEND\n' "$BIG_SIZE" \
        >"$WORK/relay_e1.txt"
    printf 'ACCEPT\nSTART_TIMER\nSEND_DISTRIBUTED 1 1 65535 27 x:%s 0\nRECEIVE_CONFIRM\nEND_TIMER\nEND\n' "$id" \
        >"$WORK/relay_e2.txt"
}

# E2's bit/s: its records (received > 0, sent 0), their bytes over their times.
E2_RATE='$2 == 0 && $3 > 0 { v += $3 * 8; m += $5 } END { if (m > 0) printf "%.0f", v * 1000 / m }'
measure_iperf() { bench_iperf "" -t "$DURATION"; }
measure_pattern() { measure_pair pattern E2 "$E2_RATE"; }
measure_memory() { measure_pair memory E2 "$E2_RATE" --payload "e1:$WORK/memory.bin"; }
measure_disk() { measure_pair disk E2 "$E2_RATE" --payload "e1:$WORK/disk.bin"; }

# iperf3 -F: the 1 GiB file from NS1 into a file in NS2.
measure_iperf_file() {
    bench_iperf "-F $WORK/iperf_copy.bin" -F "$WORK/big.bin"
    rm -f "$WORK/iperf_copy.bin"
}

# The relay's bit/s: the file's bytes over the setup step's payload_ms.
measure_relay() {
    FIGURE=0 WHY=""
    WHY=$(run_pair "$WORK/relay_e1.txt" "$WORK/relay_e2.txt" "$WORK/relay.json" --payload "e2:$WORK/big.bin") || return
    local ms
    ms=$(grep -oE '"payload_ms":[0-9]+' "$WORK/relay.json" | head -1 | cut -d: -f2)
    local sent
    sent=$(grep -oE '"bytes_sent":[0-9]+' "$WORK/relay.json" | head -1 | cut -d: -f2)
    [ "${sent:-0}" -eq "$BIG_SIZE" ] || { WHY="the console sent ${sent:-no} bytes of the file, not $BIG_SIZE"; return; }
    [ "${ms:-0}" -gt 0 ] || { WHY="no payload_ms in the setup step"; return; }
    FIGURE=$(awk -v b="$BIG_SIZE" -v ms="$ms" 'BEGIN { printf "%.0f", b * 8 * 1000 / ms }')
}

# PAIRS pairs at once, each RECORDS records of SENDS sends: their bytes over
# the time from the first start to the end of the last E1 run. $1: the pair.
measure_many() {
    local name=$1
    shift
    FIGURE=0 WHY=""
    WHY=$(run_pair "$WORK/many_${name}_e1.txt" "$WORK/many_${name}_e2.txt" "$WORK/many_$name.json" \
        --pairs "$PAIRS" --report-mode 2 "$@") || return
    local total
    total=$(grep -oE '"total":\{.*\}' "$WORK/many_$name.json")
    seconds_of() { echo "$total" | grep -oE "\"$1\":-?[0-9.]+" | cut -d: -f2; }
    local window
    window=$(awk -v end="$(seconds_of runs_end_s)" -v done="$(seconds_of starts_done_s)" \
        -v spread="$(seconds_of start_spread_s)" 'BEGIN { w = end - (done - spread); if (w > 0) printf "%.3f", w }')
    [ -n "$window" ] || { WHY="no run times in the total: $(echo "$total" | head -c 300)"; return; }
    FIGURE=$(awk -v p="$PAIRS" -v r="$MANY_RECORDS" -v s="$SENDS" -v b="$MEMORY_SIZE" -v w="$window" \
        'BEGIN { printf "%.0f", p * r * s * b * 8 / w }')
}
measure_many_pattern() { measure_many pattern; }
measure_many_memory() { measure_many memory --payload "e1:$WORK/memory.bin"; }

echo "== $ROUNDS rounds, $A1 -> $A2, sends of 65535 bytes: a memory payload of $MEMORY_SIZE bytes against"
echo "   pattern data (data type 2) and iperf3 ($DURATION s each), a warm disk payload of $DISK_SIZE against"
echo "   it, a relay of $BIG_SIZE bytes against iperf3 -F, and $PAIRS pairs at once (payload against pattern)"
for f in pattern_ratio iperf_ratio disk_ratio relay_ratio many_ratio scale_ratio; do : >"$WORK/$f"; done
for round in $(seq 1 "$ROUNDS"); do
    measure iperf "$round"; iperf_bps=$FIGURE
    measure pattern "$round"; pattern_bps=$FIGURE
    measure memory "$round"; memory_bps=$FIGURE
    measure disk "$round"; disk_bps=$FIGURE
    r1=$(ratio "$memory_bps" "$pattern_bps")
    r2=$(ratio "$memory_bps" "$iperf_bps")
    r3=$(ratio "$disk_bps" "$memory_bps")
    echo "$r1" >>"$WORK/pattern_ratio"
    echo "$r2" >>"$WORK/iperf_ratio"
    echo "$r3" >>"$WORK/disk_ratio"
    echo "round $round: iperf3 $(gbit "$iperf_bps"), pattern pair $(gbit "$pattern_bps"), memory payload" \
        "$(gbit "$memory_bps"), disk payload $(gbit "$disk_bps"); memory/pattern $r1, memory/iperf3 $r2, disk/memory $r3"

    # A new file for the relay: its first bytes name the round.
    printf '%016d' "$((TAG * 100 + round))" | dd of="$WORK/big.bin" bs=16 count=1 conv=notrunc status=none
    write_relay
    measure iperf_file "$round"; file_bps=$FIGURE
    measure relay "$round"; relay_bps=$FIGURE
    r4=$(ratio "$relay_bps" "$file_bps")
    echo "$r4" >>"$WORK/relay_ratio"
    echo "round $round: iperf3 -F $(gbit "$file_bps"), relay console -> E1 -> E2 $(gbit "$relay_bps"), ratio $r4"

    # Each of the pairs sends about as much as one pair sends in the duration.
    MANY_RECORDS=$(awk -v bps="$pattern_bps" -v d="$DURATION" -v p="$PAIRS" -v s="$SENDS" -v b="$MEMORY_SIZE" \
        'BEGIN { r = int(bps / 8 * d / (p * s * b)); print (r < 1 ? 1 : r) }')
    write_pair many_pattern "$PATTERN_SEND" "$MEMORY_SIZE" "$MANY_RECORDS" 0
    write_pair many_memory "$MEMORY_SEND" "$MEMORY_SIZE" "$MANY_RECORDS" 0
    measure many_pattern "$round"; many_pattern_bps=$FIGURE
    measure many_memory "$round"; many_memory_bps=$FIGURE
    r5=$(ratio "$many_memory_bps" "$many_pattern_bps")
    r6=$(ratio "$r5" "$r1")
    echo "$r5" >>"$WORK/many_ratio"
    echo "$r6" >>"$WORK/scale_ratio"
    echo "round $round: $PAIRS pairs of $MANY_RECORDS records: pattern $(gbit "$many_pattern_bps"), memory payload" \
        "$(gbit "$many_memory_bps"), ratio $r5 (against one pair's $r1: $r6)"
done
echo "memory payload / pattern data: $(median_range <"$WORK/pattern_ratio")"
echo "memory payload / iperf3: $(median_range <"$WORK/iperf_ratio")"
echo "warm disk payload / memory payload: $(median_range <"$WORK/disk_ratio")"
echo "1 GiB relay console -> E1 -> E2 / iperf3 -F: $(median_range <"$WORK/relay_ratio")"
echo "$PAIRS pairs, memory payload / pattern data: $(median_range <"$WORK/many_ratio")"
echo "$PAIRS pairs' ratio / one pair's ratio: $(median_range <"$WORK/scale_ratio")"
exit 0
