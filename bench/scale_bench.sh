#!/usr/bin/env bash
# Many pairs at once between two network namespaces (10.77.8.1 E1 and the
# console, 10.77.8.2 E2): tools/testconsole --pairs N runs N request-response
# pairs of bench/scripts/rr_* (one timing record per 100 transactions) for
# DURATION seconds, all started together, and takes every report. Prints, per
# run: pairs completed, reports delivered against reports made (each side
# numbers its reports, so one that never arrived shows), the seconds from the
# end of the runs to the last closing report and each report's largest lag
# behind its own run's end, and each endpoint's idle, peak and final resident
# memory and thread count (final: SETTLE seconds after the console is done).
#
#   sudo bench/scale_bench.sh          runs 1000 pairs in batch mode, then 300
#                                      in one-record mode
#   RUNS="2:1000 1:300" (report mode:pairs, any number of them), ROUNDS=3
#   (the runs take turns, and the summary gives each figure's median and
#   range), DURATION=10, SETTLE=15, BUILD=build-dir, KEEP_WORK=1 keeps the
#   console outputs
#
# Needs root. Raises the open-file limit of the endpoints and the console
# (about three descriptors per pair per endpoint), removes the namespaces,
# processes and files it made on exit, and bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DURATION=${DURATION:-10}
SETTLE=${SETTLE:-15}
RUNS=${RUNS:-"2:1000 1:300"}
ROUNDS=${ROUNDS:-3}
STAGE="$BUILD/stage"
TOOLS="$BUILD/tools"
SCRIPTS="$ROOT/bench/scripts"
A1=10.77.8.1
A2=10.77.8.2
# As many open files as the hard limit allows (root may be refused more).
FILES=$(ulimit -Hn)
[ "$FILES" = unlimited ] && FILES=1048576

. "$ROOT/bench/netns_lib.sh"
. "$ROOT/bench/figures_lib.sh"
bench_require_root_and_build scale_bench
bench_require_whole_numbers scale_bench DURATION SETTLE ROUNDS
for run in $RUNS; do
    case "$run" in [12]:[0-9]*) ;; *) echo "scale_bench: RUNS takes mode:pairs words, mode 1 or 2" >&2; exit 2 ;; esac
done

TAG=$$
NS1=etvns1_$TAG
NS2=etvns2_$TAG
WORK=$(mktemp -d /tmp/etvn_scale_XXXXXX)
PIDS=()

trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# ---- the two namespaces
bench_make_namespaces "$A1" "$A2" "es${TAG}_" || { echo "scale_bench: cannot make the namespaces" >&2; exit 1; }

for f in rr_e1 rr_e2; do cp "$SCRIPTS/$f.txt" "$WORK/$f.txt"; done
set_knob "$WORK/rr_e1.txt" duration_ms $((DURATION * 1000))
for f in rr_e1 rr_e2; do set_knob "$WORK/$f.txt" transactions_per_record 100; done

# Starts both endpoints afresh; sets E1_PID and E2_PID.
start_endpoints() {
    for side in e1 e2; do
        rm -rf "$WORK/$side"
        mkdir -p "$WORK/$side"
        cp "$STAGE/etvn.msg" "$WORK/$side/"
        printf 'ALLOW TCP 127.0.0.1\nALLOW TCP %s\n' "$A1" >"$WORK/$side/endpoint.ini"
    done
    ENDPOINT_HOME="$WORK/e1" ip netns exec "$NS1" sh -c "ulimit -n $FILES && exec '$STAGE/endpoint'" \
        >"$WORK/e1.out" 2>&1 &
    E1_PID=$!
    PIDS+=("$E1_PID")
    ENDPOINT_HOME="$WORK/e2" ip netns exec "$NS2" sh -c "ulimit -n $FILES && exec '$STAGE/endpoint'" \
        >"$WORK/e2.out" 2>&1 &
    E2_PID=$!
    PIDS+=("$E2_PID")
    wait_listen "$NS1" 10115 && wait_listen "$NS2" 10115
}

stop_endpoints() {
    bench_stop "$E1_PID" "$E2_PID"
    PIDS=()
}

one_run() {
    local mode=$1 pairs=$2 round=$3
    local label="report mode $mode ($([ "$mode" = 1 ] && echo one record per report || echo batches))"
    echo "== round $round: $pairs pairs, $label, $DURATION s each"
    if ! start_endpoints; then
        echo "the endpoints did not start listening: $(tail -c 300 "$WORK/e1.out" "$WORK/e2.out" | tr '\n' ' ')"
        stop_endpoints
        return
    fi
    sleep 2
    local i1 i2
    i1=$(usage_of "$E1_PID")
    i2=$(usage_of "$E2_PID")
    local flag="$WORK/sampling" peaks="$WORK/peaks"
    touch "$flag"
    echo "0 0 0 0" >"$peaks"
    sample_usage "$peaks" "$flag" &
    local sampler=$!
    local out="$WORK/console_${mode}_${pairs}_$round.txt"
    local started=$SECONDS
    ENDPOINT_HOME="$STAGE" timeout $((DURATION + 400)) ip netns exec "$NS1" sh -c "ulimit -n $FILES && exec \
        '$TOOLS/testconsole' --e1 $A1 --e2 $A2 --e1-script '$WORK/rr_e1.txt' --e2-script '$WORK/rr_e2.txt' \
        --report-port 0 --report-mode $mode --pairs $pairs --timeout $((DURATION + 120)) run" \
        >"$out" 2>"$WORK/console.err"
    local rc=$?
    local console_s=$((SECONDS - started))
    sleep "$SETTLE"
    rm -f "$flag"
    wait "$sampler" 2>/dev/null
    local f1 f2
    f1=$(usage_of "$E1_PID")
    f2=$(usage_of "$E2_PID")
    read -r p1 t1 p2 t2 <"$peaks"
    if [ -n "${KEEP_WORK:-}" ]; then
        cp "/proc/$E1_PID/smaps" "$WORK/e1_smaps_${mode}_${pairs}_$round" 2>/dev/null
        cp "/proc/$E2_PID/smaps" "$WORK/e2_smaps_${mode}_${pairs}_$round" 2>/dev/null
    fi
    stop_endpoints

    local total
    total=$(sed -n 's/^total: //p' "$out")
    if [ -z "$total" ]; then
        echo "no figures: the test console ended with code $rc: $(head -c 300 "$WORK/console.err")"
        return
    fi
    echo "pairs completed:          $(word "$total" completed) of $(word "$total" pairs) (console ended with code $rc after $console_s s)"
    echo "reports delivered:        $(word "$total" reports_delivered) of $(word "$total" reports_made) made," \
        "$(word "$total" timing_records) timing records, $(word "$total" malformed) malformed"
    echo "closing reports:          $(word "$total" closing_reports), the last $(word "$total" last_closing_after_runs_s) s" \
        "after the end of the runs"
    echo "largest lag behind a run's end: E1's final report $(word "$total" largest_e1_final_lag_s) s," \
        "E2's closing report $(word "$total" largest_e2_closing_lag_s) s (whole seconds of E2's failure time)"
    echo "set-up of all pairs:      $(word "$total" setup_s) s, starts spread over $(word "$total" start_spread_s) s"
    local failed
    failed=$(grep -c 'result=FAILED' "$out")
    if [ "$failed" -gt 0 ]; then
        echo "failed pairs:             $failed; the first: $(grep -m1 'result=FAILED' "$out")"
    fi
    read -r ir1 it1 <<<"$i1"
    read -r ir2 it2 <<<"$i2"
    read -r fr1 ft1 <<<"$f1"
    read -r fr2 ft2 <<<"$f2"
    printf '%-4s resident MiB idle %6s peak %6s final %6s (+%s); threads idle %s peak %s final %s\n' \
        E1: "$(mib "$ir1")" "$(mib "$p1")" "$(mib "$fr1")" "$(mib $((fr1 - ir1)))" "$it1" "$t1" "$ft1"
    printf '%-4s resident MiB idle %6s peak %6s final %6s (+%s); threads idle %s peak %s final %s\n' \
        E2: "$(mib "$ir2")" "$(mib "$p2")" "$(mib "$fr2")" "$(mib $((fr2 - ir2)))" "$it2" "$t2" "$ft2"
    # One line per round for the summary: the figures in the order of FIGURES.
    echo "$(word "$total" completed) $(word "$total" reports_delivered) $(word "$total" reports_made)" \
        "$(word "$total" last_closing_after_runs_s) $(word "$total" largest_e1_final_lag_s)" \
        "$(word "$total" largest_e2_closing_lag_s) $(mib "$p1") $(mib "$p2") $(mib $((fr1 - ir1))) $(mib $((fr2 - ir2)))" \
        >>"$WORK/figures_${mode}_$pairs"
}

FIGURES=("pairs completed" "reports delivered" "reports made" "last closing report after the runs, s"
    "largest lag of E1's final report, s" "largest lag of E2's closing report, s" "E1 peak resident MiB"
    "E2 peak resident MiB" "E1 final less idle resident MiB" "E2 final less idle resident MiB")

# The runs take turns, round after round, so that a slow spell of the machine
# falls on every run alike.
for round in $(seq 1 "$ROUNDS"); do
    for run in $RUNS; do
        one_run "${run%%:*}" "${run##*:}" "$round"
    done
done
echo "== summary over $ROUNDS rounds"
for run in $RUNS; do
    echo "${run##*:} pairs in report mode ${run%%:*}:"
    summary "$WORK/figures_${run%%:*}_${run##*:}"
done
exit 0
