#!/usr/bin/env bash
# Soak: one endpoint (E1) serves honest consoles for SOAK_SECONDS while hostile
# traffic wears at its control port, and is measured for what it keeps.
#
# Namespaces, each joined to E1's by a veth pair:
#   E1       10.77.30.1 / 10.77.31.1 / 10.77.32.1 / 10.77.33.1, the endpoint measured
#   E2       10.77.30.2, a partner endpoint that stays
#   E2-kill  10.77.31.2, a partner endpoint that is killed now and then
#            mid-run (SIGKILL) and started again
#   hostile  10.77.32.2 to .4, bench/hostile_host: the saved fuzz inputs
#            replayed against the port, silent connections, hand-off
#            presetups, repeated commands that never end
#   consoles 10.77.33.2, the consoles (tools/testconsole), each in a loop:
#            batch     8 request-response pairs at once with E2, set up,
#                      started and run to their reports
#            steps     one pair with E2: presetup, setup, start, a query
#                      during the run, a stop, the reports
#            vanishing 4 pairs with E2, the console killed (SIGKILL) a few
#                      seconds into the run; every other time it asks for
#                      its reports on connections of its own (firewall)
#            victim    4 pairs with E2-kill
#
# Prints the setups done; the reports lost of the pairs whose console and
# partner stayed (sequence gaps and closing reports that never came: 0 is
# the mark), and for the victim's pairs those of E1 alone; whether an honest
# console was ever refused; the hostile host's figures; and E1's resident
# memory, threads and open files at the start (after a warm-up of one batch
# and one steps run), their peak, and at the end (SETTLE seconds after the
# last console and the hostile host are done: longer than the 130 s that
# reports wait for a vanished console behind a firewall to connect again),
# with whether the end lies within 4 MiB and 10 threads of the start.
#
#   sudo bench/soak.sh      SOAK_SECONDS=600, SETTLE=150, BUILD=build-dir,
#                           KEEP_WORK=1 keeps the outputs and E1's files
#
# Needs root. Removes the namespaces, processes and files it made on exit, and
# bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
SOAK_SECONDS=${SOAK_SECONDS:-600}
SETTLE=${SETTLE:-150}
STAGE="$BUILD/stage"
HOSTILE="$BUILD/bench/bench_hostile_host"
SCRIPTS="$ROOT/bench/scripts"
E1_TO_E2=10.77.30.1
E2_ADDRESS=10.77.30.2
E1_TO_VICTIM=10.77.31.1
VICTIM_ADDRESS=10.77.31.2
E1_TO_HOSTILE=10.77.32.1
HOSTILE_ADDRESSES=10.77.32.2,10.77.32.3,10.77.32.4
E1_TO_CONSOLES=10.77.33.1
CONSOLE_ADDRESS=10.77.33.2
# As many open files as the hard limit allows (root may be refused more).
FILES=$(ulimit -Hn)
[ "$FILES" = unlimited ] && FILES=1048576

if [ "$(id -u)" -ne 0 ]; then
    echo "soak: needs root (it makes network namespaces); run it with sudo" >&2
    exit 1
fi
for v in "$SOAK_SECONDS" "$SETTLE"; do
    case "$v" in '' | *[!0-9]*) echo "soak: SOAK_SECONDS and SETTLE must be whole seconds" >&2; exit 2 ;; esac
done
[ "$SOAK_SECONDS" -ge 60 ] || { echo "soak: SOAK_SECONDS must be 60 or more" >&2; exit 2; }
for f in "$STAGE/endpoint" "$STAGE/etvn.msg" "$STAGE/testconsole" "$HOSTILE"; do
    if [ ! -e "$f" ]; then
        echo "soak: $f is missing; run 'make build' (or set BUILD)" >&2
        exit 2
    fi
done

TAG=$$
NS1=etvsk1_$TAG
NS2=etvsk2_$TAG
NS_VICTIM=etvskv_$TAG
NS_HOSTILE=etvskh_$TAG
NS_CONSOLES=etvskc_$TAG
EXTRA_NS=()
WORK=$(mktemp -d /tmp/etvn_soak_XXXXXX)
PIDS=()

. "$ROOT/bench/netns_lib.sh"
# Besides the endpoints: the console loops with the console each runs, the
# hostile host, the sampler and the current victim E2.
BACKGROUND=()
soak_cleanup() {
    local p child
    for p in ${BACKGROUND[@]+"${BACKGROUND[@]}"}; do
        for child in $(pgrep -P "$p" 2>/dev/null); do kill -9 "$child" 2>/dev/null; done
        kill -9 "$p" 2>/dev/null
    done
    [ -s "$WORK/victim.pid" ] && PIDS+=("$(cat "$WORK/victim.pid")")
    bench_cleanup
}
trap soak_cleanup EXIT
trap 'exit 130' INT TERM

bench_make_namespaces "$E1_TO_E2" "$E2_ADDRESS" "sk${TAG}_" &&
    bench_link_namespace "$NS_VICTIM" "skv${TAG}" "$E1_TO_VICTIM" "$VICTIM_ADDRESS" &&
    bench_link_namespace "$NS_HOSTILE" "skh${TAG}" "$E1_TO_HOSTILE" "${HOSTILE_ADDRESSES%%,*}" &&
    bench_link_namespace "$NS_CONSOLES" "skc${TAG}" "$E1_TO_CONSOLES" "$CONSOLE_ADDRESS" ||
    { echo "soak: cannot make the namespaces" >&2; exit 1; }
for a in $(echo "$HOSTILE_ADDRESSES" | tr ',' ' ' | cut -d' ' -f2-); do
    ip netns exec "$NS_HOSTILE" ip addr add "$a/24" dev "skh${TAG}b"
done

# ---- scripts: request-response pairs of the given length
script_pair() {
    local name=$1 ms=$2
    cp "$SCRIPTS/rr_e1.txt" "$WORK/${name}_e1.txt"
    cp "$SCRIPTS/rr_e2.txt" "$WORK/${name}_e2.txt"
    set_knob "$WORK/${name}_e1.txt" duration_ms "$ms"
    for f in "$WORK/${name}_e1.txt" "$WORK/${name}_e2.txt"; do set_knob "$f" transactions_per_record 100; done
}
script_pair batch 5000
script_pair steps 30000
script_pair vanishing 30000
script_pair victim 8000

# ---- endpoints
start_endpoint() {
    local ns=$1 home=$2
    rm -rf "$home"
    mkdir -p "$home"
    cp "$STAGE/etvn.msg" "$home/"
    printf 'ALLOW TCP %s\n' "$CONSOLE_ADDRESS" >"$home/endpoint.ini"
    ENDPOINT_HOME="$home" ip netns exec "$ns" sh -c "ulimit -n $FILES && exec '$STAGE/endpoint'" \
        >>"$home.out" 2>&1 &
    STARTED=$!
}
start_endpoint "$NS1" "$WORK/e1"
E1_PID=$STARTED
PIDS+=("$E1_PID")
start_endpoint "$NS2" "$WORK/e2"
PIDS+=("$STARTED")
start_endpoint "$NS_VICTIM" "$WORK/victim"
echo "$STARTED" >"$WORK/victim.pid"
disown "$STARTED"  # the killer loop ends it; no job notice
wait_listen "$NS1" 10115 && wait_listen "$NS2" 10115 && wait_listen "$NS_VICTIM" 10115 ||
    { echo "soak: the endpoints did not start listening" >&2; exit 1; }

# ---- measuring E1: "resident-KiB threads open-files"
usage_of_e1() {
    local files
    files=$(ls "/proc/$E1_PID/fd" 2>/dev/null | wc -l)
    awk -v f="$files" '/^VmRSS:/ { r = $2 } /^Threads:/ { t = $2 } END { printf "%d %d %d\n", r, t, f }' \
        "/proc/$E1_PID/status" 2>/dev/null || echo "0 0 0"
}

# Samples E1 every second until the flag file goes; keeps the peaks in $1.
sample_peaks() {
    local out=$1 flag=$2 pr=0 pt=0 pf=0 r t f
    while [ -e "$flag" ]; do
        read -r r t f < <(usage_of_e1)
        [ "$r" -gt "$pr" ] && pr=$r
        [ "$t" -gt "$pt" ] && pt=$t
        [ "$f" -gt "$pf" ] && pf=$f
        echo "$pr $pt $pf" >"$out.new" && mv "$out.new" "$out"
        echo "$SECONDS $r $t $f" >>"$WORK/samples"
        sleep 1
    done
}

# ---- consoles
console() {
    ENDPOINT_HOME="$STAGE" ip netns exec "$NS_CONSOLES" "$STAGE/testconsole" --e1 "$E1_TO_CONSOLES" "$@"
}

batch_run() {
    console --e2 "$E2_ADDRESS" --e1-script "$WORK/batch_e1.txt" --e2-script "$WORK/batch_e2.txt" \
        --report-port 0 --report-mode 2 --pairs 8 --timeout 60 run >"$1" 2>&1
}

steps_run() {
    console --e2 "$E2_ADDRESS" --e1-script "$WORK/steps_e1.txt" --e2-script "$WORK/steps_e2.txt" \
        --report-port 0 --query-after 1500 --stop-after 3000 --timeout 60 --json run >"$1" 2>&1
}

# Runs a console function ($1) until the soak's flag file goes, one output
# file per run ($WORK/out/$2_N.$3).
console_loop() {
    local n=0
    while [ -e "$WORK/running" ]; do
        n=$((n + 1))
        "$1" "$WORK/out/$2_$n.$3"
    done
}

vanishing_loop() {
    local n=0 pid firewall
    while [ -e "$WORK/running" ]; do
        n=$((n + 1))
        firewall=()
        [ $((n % 2)) -eq 0 ] && firewall=(--firewall)
        console --e2 "$E2_ADDRESS" --e1-script "$WORK/vanishing_e1.txt" --e2-script "$WORK/vanishing_e2.txt" \
            --report-port 0 --pairs 4 --timeout 60 "${firewall[@]}" run >/dev/null 2>&1 &
        pid=$!
        sleep $((3 + RANDOM % 6))
        kill -9 "$pid" 2>/dev/null && echo "$n" >>"$WORK/out/vanished"
        wait "$pid" 2>/dev/null
        sleep 1
    done
}

victim_loop() {
    local n=0
    while [ -e "$WORK/running" ]; do
        n=$((n + 1))
        console --e2 "$VICTIM_ADDRESS" --e1-script "$WORK/victim_e1.txt" --e2-script "$WORK/victim_e2.txt" \
            --report-port 0 --report-mode 2 --pairs 4 --timeout 60 run >"$WORK/out/victim_$n.txt" 2>&1
    done
}

# Kills the victim E2 every 30 to 60 s and starts it again.
killer_loop() {
    while [ -e "$WORK/running" ]; do
        local pause=$((30 + RANDOM % 31)) i
        for ((i = 0; i < pause; i++)); do
            [ -e "$WORK/running" ] || return
            sleep 1
        done
        kill -9 "$(cat "$WORK/victim.pid")" 2>/dev/null && echo "$SECONDS" >>"$WORK/out/killed"
        { wait "$(cat "$WORK/victim.pid")"; } 2>/dev/null
        sleep 1
        start_endpoint "$NS_VICTIM" "$WORK/victim"
        echo "$STARTED" >"$WORK/victim.pid"
        wait_listen "$NS_VICTIM" 10115
    done
}

# ---- warm-up, then the start figures
mkdir -p "$WORK/out" "$WORK/warm"
echo "== soak: $SOAK_SECONDS s; warming up"
batch_run "$WORK/warm/batch.txt"
steps_run "$WORK/warm/steps.json"
sleep 5
read -r start_r start_t start_f < <(usage_of_e1)

touch "$WORK/running" "$WORK/sampling"
echo "$start_r $start_t $start_f" >"$WORK/peaks"
sample_peaks "$WORK/peaks" "$WORK/sampling" &
sampler=$!
BACKGROUND+=("$sampler")
loops=()
console_loop batch_run batch txt & loops+=($!)
console_loop steps_run steps json & loops+=($!)
vanishing_loop & loops+=($!)
victim_loop & loops+=($!)
killer_loop & loops+=($!)
ip netns exec "$NS_HOSTILE" timeout $((SOAK_SECONDS + 120)) "$HOSTILE" --target "$E1_TO_HOSTILE" \
    --from "$HOSTILE_ADDRESSES" --seconds "$SOAK_SECONDS" --corpus "$ROOT/tests/fuzz" --round 30 \
    >"$WORK/out/hostile.txt" 2>&1 &
hostile=$!
BACKGROUND+=("${loops[@]}" "$hostile")
started=$SECONDS
echo "== soak running from $(date +%T) for $SOAK_SECONDS s"
while [ $((SECONDS - started)) -lt "$SOAK_SECONDS" ]; do sleep 5; done
rm -f "$WORK/running"
echo "== soak time is up at $(date +%T); waiting for the last runs (at most 180 s)"
for p in "${loops[@]}" "$hostile"; do
    for _ in $(seq 1 180); do kill -0 "$p" 2>/dev/null || break; sleep 1; done
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
done
sleep "$SETTLE"
rm -f "$WORK/sampling"
wait "$sampler" 2>/dev/null
read -r end_r end_t end_f < <(usage_of_e1)
read -r peak_r peak_t peak_f <"$WORK/peaks"
[ "$end_r" -gt "$peak_r" ] && peak_r=$end_r
[ "$end_t" -gt "$peak_t" ] && peak_t=$end_t
[ "$end_f" -gt "$peak_f" ] && peak_f=$end_f
if ! kill -0 "$E1_PID" 2>/dev/null; then
    echo "E1 DIED during the soak: $(tail -c 400 "$WORK/e1.out")"
fi

# ---- the figures
# Pair lines of the many-pairs console: setups done, sequence gaps, closing
# reports missing of started pairs, failed set-ups, the first failure.
pairs_figures() {
    cat "$@" 2>/dev/null | awk -v want="${WANT_CLOSING:-2}" '
        /^pair=/ {
            started = 1; err = ""; lost = 0; closing = 0
            for (i = 1; i <= NF; i++) {
                split($i, kv, "=")
                if (kv[1] == "error") err = substr($i, 7)
                if (kv[1] == "lost") lost = kv[2]
                if (kv[1] == "final_reports" || kv[1] == "error_reports" || kv[1] == "e2_partner_closed") closing += kv[2]
            }
            pairs++
            if (err != "" && err != "closing_reports_missing") { started = 0; failed++; if (first == "") first = err }
            if (started) {
                setups++; gaps += lost
                if (closing < want) missing += want - closing
                if (closing == 0) none++
            }
        }
        END { printf "%d %d %d %d %d %d %s\n", pairs, setups, gaps, missing, none, failed, (first == "" ? "-" : first) }'
}

read -r b_pairs b_setups b_gaps b_missing _ b_failed b_first < <(pairs_figures "$WORK"/out/batch_*.txt)
read -r v_pairs v_setups v_gaps _ v_none v_failed v_first < <(pairs_figures "$WORK"/out/victim_*.txt)
s_runs=0 s_setups=0 s_missing=0 s_failed=0 s_first="-" s_found=0 s_stopped=0
for f in "$WORK"/out/steps_*.json; do
    [ -e "$f" ] || continue
    s_runs=$((s_runs + 1))
    json=$(cat "$f")
    if echo "$json" | grep -q '"step":"setup"' && ! echo "$json" | grep -o '{"step":"setup"[^}]*}' | grep -q '"error"'; then
        s_setups=$((s_setups + 1))
        closing=$(echo "$json" | grep -o '{"step":"reports"[^}]*}' |
            sed -n 's/.*"final_reports":\([0-9]*\),"error_reports":\([0-9]*\),"e2_partner_closed":\([0-9]*\).*/\1 \2 \3/p' |
            awk '{ print $1 + $2 + $3 }')
        [ -n "$closing" ] || closing=0
        [ "$closing" -lt 2 ] && s_missing=$((s_missing + 2 - closing))
    fi
    echo "$json" | grep -o '{"step":"query"[^}]*}' | grep -q '"found":1' && s_found=$((s_found + 1))
    echo "$json" | grep -o '{"step":"stop"[^}]*}' | grep -q '"reply":"REPLY_OK"' && s_stopped=$((s_stopped + 1))
    for st in presetup setup start query stop; do
        e=$(echo "$json" | grep -o "{\"step\":\"$st\"[^}]*}" | sed -n 's/.*"error":"\([^"]*\)".*/\1/p')
        if [ -n "$e" ]; then
            s_failed=$((s_failed + 1))
            [ "$s_first" = "-" ] && s_first="$st: $e"
            break
        fi
    done
done
vanished=$(wc -l <"$WORK/out/vanished" 2>/dev/null || echo 0)
killed=$(wc -l <"$WORK/out/killed" 2>/dev/null || echo 0)
aud="$WORK/e1/endpoint.aud"
cap_lines=$(grep -c 'Closed at once\|Refused [0-9]* hand-off' "$aud" 2>/dev/null)
honest_in_caps=$(grep 'Closed at once\|Refused [0-9]* hand-off' "$aud" 2>/dev/null | grep -c "came from $CONSOLE_ADDRESS\|came from ${E2_ADDRESS}\|came from $VICTIM_ADDRESS")

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "== soak of $SOAK_SECONDS s done"
echo "setups done:                $((b_setups + s_setups + v_setups)) (batch $b_setups of $b_pairs pairs," \
    "steps $s_setups of $s_runs runs, victim $v_setups of $v_pairs pairs; the vanishing console's are not counted)"
echo "reports lost:               $((b_gaps + b_missing + s_missing)) of the pairs whose console and E2 stayed" \
    "(sequence gaps $b_gaps, closing reports missing $((b_missing + s_missing)))"
echo "victim's pairs (E2 killed $killed times): E1's reports lost $((v_gaps + v_none))" \
    "(sequence gaps $v_gaps, pairs without any closing report $v_none); set-ups that failed $v_failed (first: $v_first)"
echo "queries answered found:     $s_found of $s_runs; stops answered REPLY_OK: $s_stopped of $s_runs"
echo "consoles vanished mid-run:  $vanished"
refused=$((b_failed + s_failed))
if [ "$refused" -eq 0 ] && [ "$honest_in_caps" -eq 0 ]; then
    echo "honest console refused:     never"
else
    echo "honest console refused:     $refused failed steps (batch first: $b_first; steps first: $s_first)," \
        "$honest_in_caps cap lines naming an honest address"
fi
echo "cap lines in E1's audit file: $cap_lines"
echo "$(cat "$WORK/out/hostile.txt" 2>/dev/null | tail -1)"
printf 'E1 resident MiB: start %s, peak %s, end %s (end - start %s)\n' "$(mib "$start_r")" "$(mib "$peak_r")" \
    "$(mib "$end_r")" "$(mib $((end_r - start_r)))"
echo "E1 threads:      start $start_t, peak $peak_t, end $end_t"
echo "E1 open files:   start $start_f, peak $peak_f, end $end_f"
ok=1
if [ $((end_r - start_r)) -le 4096 ]; then echo "end within 4 MiB of the start: yes"; else echo "end within 4 MiB of the start: NO"; ok=0; fi
if [ $((end_t - start_t)) -le 10 ]; then echo "end within 10 threads of the start: yes"; else echo "end within 10 threads of the start: NO"; ok=0; fi
[ -n "${KEEP_WORK:-}" ] && cp "$WORK/samples" "$WORK/out/" 2>/dev/null
[ "$ok" -eq 1 ] && [ "$refused" -eq 0 ] && [ $((b_gaps + b_missing + s_missing)) -eq 0 ]
