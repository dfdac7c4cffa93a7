#!/usr/bin/env bash
# Measures the datagram streams of our endpoints against iperf3 -u between
# the same two network namespaces joined by a veth pair (10.77.9.1 and
# 10.77.9.2), each figure right after its baseline, round after round:
#   1. pacing: a stream of 1000 datagrams of 1400 bytes a second, ours and
#      iperf3's. A kernel-stamped capture on E1's side of the link takes the
#      time each datagram leaves, one on E2's side the time it arrives
#      (bench/udp_capture.py, bench/stream_timing.py). The departure error is
#      the mean distance of the departures from the schedule of the asked
#      rate (the schedule placed at their median offset); beside it the same
#      against the stream's own best rate, the mean error of the gaps, and the
#      RFC 3550 jitter of the two captures' transit times, with microseconds
#      for both streams measured the same way (the endpoint's own records
#      count jitter in whole ms; iperf3's is its own figure);
#   2. PAIRS (100) concurrent UDP stream pairs at 10 Mbit/s each (the test
#      console's --pairs) against as many parallel iperf3 -u streams: the
#      datagrams lost, and the resident memory of E1 and E2 before, at the
#      peak and after, per pair;
#   3. the highest zero-loss rate: a short search over rates (from 1000
#      Mbit/s up by half while nothing is lost, up to 16000 for iperf3 and
#      the largest rate a script can ask, about 4300, for ours; then
#      SEARCH_STEPS halvings of the bracket), each try SEARCH_DURATION
#      seconds; the figure is the highest rate sent with no datagram lost,
#      ours over iperf3's. Where neither loses, it is the fastest either sends.
# Prints every round's figures, then per measure the median with its range.
#
#   sudo bench/stream_bench.sh   (BUILD=build-dir; DURATION=seconds per run, 4;
#                                ROUNDS=rounds, 3; PAIRS=100; SEARCH_DURATION=2;
#                                SEARCH_STEPS=3; ONLY="pacing pairs search"
#                                runs some; KEEP_WORK=1 keeps the work folder)
#
# Needs root. Removes the namespaces, processes and files it made on exit, and
# bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-100}
SEARCH_DURATION=${SEARCH_DURATION:-2}
SEARCH_STEPS=${SEARCH_STEPS:-3}
ONLY=${ONLY:-pacing pairs search}
STAGE="$BUILD/stage"
TOOLS="$STAGE"
SCRIPTS="$ROOT/bench/scripts"
A1=10.77.9.1
A2=10.77.9.2

. "$ROOT/bench/figures_lib.sh"
bench_require_root_and_build stream_bench
for v in DURATION ROUNDS PAIRS SEARCH_DURATION SEARCH_STEPS; do
    case "${!v}" in '' | *[!0-9]* | 0) echo "stream_bench: $v must be a whole number above 0" >&2; exit 2 ;; esac
done
command -v iperf3 >/dev/null 2>&1 || echo "stream_bench: iperf3 is not installed; its figures will be missing" >&2

. "$ROOT/bench/netns_lib.sh"
. "$ROOT/bench/datagram_lib.sh"
datagram_bench_begin stream_bench etvns esb

# ---- 1. pacing

PACED=1000   # datagrams a second

# Runs measure_$1 between two captures; sets PACING (stream_timing.py's words).
with_captures() {
    local what=$1
    PACING=""
    ip netns exec "$NS1" python3 "$ROOT/bench/udp_capture.py" "${LINK}1" "$A2" "$DATAGRAM" $((DURATION + 60)) 600 \
        "$WORK/departures" &
    local out=$!
    ip netns exec "$NS2" python3 "$ROOT/bench/udp_capture.py" "${LINK}2" "$A2" "$DATAGRAM" $((DURATION + 60)) 600 \
        "$WORK/arrivals" &
    local in=$!
    PIDS+=($out $in)
    sleep 1   # both bound before the first datagram
    "measure_$what"
    bench_stop "$out" "$in"
    [ -n "$WHY" ] && return
    PACING=$(python3 "$ROOT/bench/stream_timing.py" "$WORK/departures" "$WORK/arrivals" "$PACED" 2>&1)
    case "$PACING" in datagrams=*) ;; *) WHY="no timing figures: $PACING"; PACING="" ;; esac
}

# Both endpoints afresh, with the further endpoint.ini lines $1.
restart_endpoints() {
    bench_stop "$E1_PID" "$E2_PID"
    bench_start_endpoints "$A1" "$1"
}

# The sides of a pacing round: iperf3, our stream as the endpoints run by
# default (small pauses gathered until they pass 4 ms), and with
# TEST_CONNECTION_FLAG YES (each pause slept as computed).
PACING_SIDES="iperf_udp stream immediate"
side_label() {
    case "$1" in
    iperf_udp) echo iperf3 ;;
    stream) echo "endpoint pair" ;;
    immediate) echo "endpoint pair, pauses slept at once" ;;
    esac
}

pacing_round() {
    local round=$1 side words v what
    for side in $PACING_SIDES; do
        STREAM_PER_SECOND=$PACED
        what=$side
        [ "$side" != iperf_udp ] && { stream_scripts udp_stream; what=stream; }
        [ "$side" = immediate ] && restart_endpoints 'TEST_CONNECTION_FLAG YES\n'
        with_captures "$what"
        [ "$side" = immediate ] && restart_endpoints ""
        [ -n "$WHY" ] && echo "  round $round: paced $side not available: $WHY"
        words=$PACING
        for f in schedule_us fit_us interval_us jitter_us; do
            v=$(word "$words" "$f")
            echo "${v:-n/a}" >>"$WORK/pacing_${side}_$f"
        done
        echo "round $round paced stream of $PACED/s, $(side_label "$side"):" \
            "${words:-no figures} (self-reported loss $STREAM_LOSS%, jitter $STREAM_JITTER_MS ms)"
    done
}

# ---- 2. many pairs at once

PAIR_RATE_MBPS=10

pairs_round() {
    local round=$1
    STREAM_PER_SECOND=$((PAIR_RATE_MBPS * 1000000 / (DATAGRAM * 8)))
    IPERF_STREAMS=$PAIRS measure iperf_udp "$round"
    local i_lost=$STREAM_LOST i_bps=$FIGURE
    echo "$i_lost" >>"$WORK/pairs_iperf_lost"
    stream_scripts udp_stream
    local i1 i2 r
    read -r i1 _ < <(usage_of "$E1_PID")
    read -r i2 _ < <(usage_of "$E2_PID")
    local flag="$WORK/sampling" peaks="$WORK/peaks"
    touch "$flag"
    echo "0 0 0 0" >"$peaks"
    sample_usage "$peaks" "$flag" &
    local sampler=$!
    PIDS+=($sampler)
    ENDPOINT_HOME="$STAGE" timeout $((DURATION + 200)) ip netns exec "$NS1" "$TOOLS/testconsole" --e1 "$A1" --e2 "$A2" \
        --e1-script "$WORK/udp_stream_e1.txt" --e2-script "$WORK/udp_stream_e2.txt" --protocol 5 --report-port 0 \
        --pairs "$PAIRS" --timeout $((DURATION + 120)) run >"$WORK/pairs.out" 2>"$WORK/console.err"
    local rc=$?
    sleep 2   # what the pairs held is given back
    rm -f "$flag"
    wait "$sampler" 2>/dev/null
    local f1 f2 p1 p2
    read -r f1 _ < <(usage_of "$E1_PID")
    read -r f2 _ < <(usage_of "$E2_PID")
    read -r p1 _ p2 _ <"$peaks"
    local total
    total=$(sed -n 's/^total: //p' "$WORK/pairs.out")
    local done lost accepted expected
    done=$(word "$total" completed) lost=$(word "$total" datagrams_lost) accepted=$(word "$total" datagrams_accepted)
    expected=$((PAIRS * STREAM_PER_SECOND * DURATION))
    if [ -z "$total" ] || [ "$done" != "$PAIRS" ]; then
        echo "  round $round: $PAIRS pairs: ${done:-0} completed (console ended with code $rc):" \
            "$(grep -m1 'result=FAILED' "$WORK/pairs.out" | head -c 300) $(head -c 200 "$WORK/console.err")"
        lost=n/a
    fi
    echo "${lost:-n/a}" >>"$WORK/pairs_lost"
    echo "$(awk -v a="$p1" -v b="$i1" -v n="$PAIRS" 'BEGIN { printf "%.1f", (a - b) / n }')" >>"$WORK/pairs_e1_kib"
    echo "$(awk -v a="$p2" -v b="$i2" -v n="$PAIRS" 'BEGIN { printf "%.1f", (a - b) / n }')" >>"$WORK/pairs_e2_kib"
    echo "round $round $PAIRS streams at $PAIR_RATE_MBPS Mbit/s: iperf3 sent $(mbit "$i_bps"), lost $i_lost datagrams;" \
        "endpoint pairs completed ${done:-0}, accepted ${accepted:-n/a} of $expected datagrams, lost ${lost:-n/a};" \
        "E1 resident $(mib "$i1") -> peak $(mib "$p1") -> $(mib "$f1") MiB, E2 $(mib "$i2") -> peak $(mib "$p2") -> $(mib "$f2") MiB"
}

# ---- 3. highest zero-loss rate

# One try at R Mbit/s of measure_$1 for SEARCH_DURATION seconds: sets
# TRY_BPS to the rate sent when nothing was lost, 0 otherwise.
zero_loss_try() {
    local what=$1 rate=$2
    STREAM_PER_SECOND=$((rate * 1000000 / (DATAGRAM * 8)))
    local saved=$DURATION
    DURATION=$SEARCH_DURATION
    [ "$what" = stream ] && stream_scripts udp_stream
    "measure_$what"
    DURATION=$saved
    TRY_BPS=0
    [ -z "$WHY" ] && [ "$STREAM_LOST" = 0 ] && TRY_BPS=$FIGURE
    echo "    $what at $rate Mbit/s: sent $(mbit "$FIGURE"), lost $STREAM_LOST${WHY:+ ($WHY)}"
}

# Sets BEST_BPS: the highest rate sent without loss over a search that asks
# at most $2 Mbit/s.
zero_loss_search() {
    local what=$1 ceiling=$2 good=0 bad=0 rate=1000 best=0
    while [ "$bad" -eq 0 ] && [ "$good" -lt "$ceiling" ]; do
        [ "$rate" -gt "$ceiling" ] && rate=$ceiling
        zero_loss_try "$what" "$rate"
        if [ "$TRY_BPS" != 0 ]; then
            good=$rate
            best=$(awk -v a="$best" -v b="$TRY_BPS" 'BEGIN { print (b > a ? b : a) }')
            rate=$((rate * 3 / 2))
        else
            bad=$rate
        fi
    done
    local step
    for step in $(seq 1 "$SEARCH_STEPS"); do
        [ "$bad" -eq 0 ] && break
        rate=$(((good + bad) / 2))
        zero_loss_try "$what" "$rate"
        if [ "$TRY_BPS" != 0 ]; then
            good=$rate
            best=$(awk -v a="$best" -v b="$TRY_BPS" 'BEGIN { print (b > a ? b : a) }')
        else
            bad=$rate
        fi
    done
    BEST_BPS=$best
}

search_round() {
    local round=$1
    echo "round $round zero-loss search ($SEARCH_DURATION s a try):"
    zero_loss_search iperf_udp 16000
    local i_best=$BEST_BPS
    # A script's rate is a 32-bit count of data bits a second.
    zero_loss_search stream $((4294967295 * DATAGRAM / $(stream_data udp_stream) / 1000000))
    local o_best=$BEST_BPS
    echo "$(ratio "$o_best" "$i_best")" >>"$WORK/search_ratio"
    echo "$o_best" >>"$WORK/search_ours"
    echo "$i_best" >>"$WORK/search_iperf"
    echo "round $round highest zero-loss rate: iperf3 $(mbit "$i_best"), endpoint pair $(mbit "$o_best"), ratio $(ratio "$o_best" "$i_best")"
}

wants() { case " $ONLY " in *" $1 "*) return 0 ;; esac; return 1; }

echo "== $ROUNDS rounds, $A1 -> $A2 ($ONLY); each figure right after its baseline"
for round in $(seq 1 "$ROUNDS"); do
    wants pacing && pacing_round "$round"
    wants pairs && pairs_round "$round"
    wants search && search_round "$round"
done
if wants pacing; then
    for side in $PACING_SIDES; do
        label=$(side_label "$side")
        echo "paced stream, $label: departure error us (asked rate): $(median_range <"$WORK/pacing_${side}_schedule_us")"
        echo "paced stream, $label: departure error us (own rate): $(median_range <"$WORK/pacing_${side}_fit_us")"
        echo "paced stream, $label: gap error us: $(median_range <"$WORK/pacing_${side}_interval_us")"
        echo "paced stream, $label: wire jitter us (RFC 3550): $(median_range <"$WORK/pacing_${side}_jitter_us")"
    done
fi
if wants pairs; then
    echo "$PAIRS streams at $PAIR_RATE_MBPS Mbit/s, datagrams lost, iperf3: $(median_range <"$WORK/pairs_iperf_lost")"
    echo "$PAIRS streams at $PAIR_RATE_MBPS Mbit/s, datagrams lost, endpoint pairs: $(median_range <"$WORK/pairs_lost")"
    echo "$PAIRS pairs, E1 peak resident KiB per pair: $(median_range <"$WORK/pairs_e1_kib")"
    echo "$PAIRS pairs, E2 peak resident KiB per pair: $(median_range <"$WORK/pairs_e2_kib")"
fi
if wants search; then
    echo "highest zero-loss rate bit/s, iperf3: $(median_range <"$WORK/search_iperf")"
    echo "highest zero-loss rate bit/s, endpoint pair: $(median_range <"$WORK/search_ours")"
    echo "highest zero-loss rate, endpoint pair / iperf3: $(median_range <"$WORK/search_ratio")"
fi
exit 0
