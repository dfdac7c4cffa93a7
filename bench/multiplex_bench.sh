#!/usr/bin/env bash
# A multiplexed run against the same pairs set up one by one: E1 and the
# console in one network namespace, two E2s in two more. tools/testconsole
# --multiplex N presetups and sets up N pairs (taken in turn by the two E2s) as
# one multiplexed presetup and one multiplexed setup, each on one connection;
# --pairs N sets up the same pairs one by one (a presetup and a setup
# connection each, from a pool of workers). Both then start the pairs and take
# every report.
#
# Prints, per run: the pairs completed; the seconds until the last answer of
# the presetup and of the setup (from the console's start); the control
# connections each E2 was given (a multiplexed run should give one per E2 for
# its presetup and one for its setup); each endpoint's idle and final resident
# memory (final: SETTLE seconds after the console is done) and threads, and
# E1's growth over the same run once more on the same endpoints. Then
# the median and range of each figure over the rounds, and of the ratio of the
# one-by-one set-up time to the multiplexed one.
#
#   sudo bench/multiplex_bench.sh      1000 pairs, 3 rounds
#   PAIRS=1000 ROUNDS=3 SETTLE=15 BUILD=build-dir KEEP_WORK=1
#
# Needs root. Removes the namespaces, processes and files it made on exit,
# and bounds every wait.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PAIRS=${PAIRS:-1000}
ROUNDS=${ROUNDS:-3}
SETTLE=${SETTLE:-15}
STAGE="$BUILD/stage"
TOOLS="$BUILD/tools"
# E1 and the console; E2a and E2b, each on a link of its own to E1.
A1=10.77.9.1
A2=10.77.9.2
B1=10.77.10.1
B2=10.77.10.2
FILES=$(ulimit -Hn)
[ "$FILES" = unlimited ] && FILES=1048576

. "$ROOT/bench/netns_lib.sh"
. "$ROOT/bench/figures_lib.sh"
bench_require_root_and_build multiplex_bench
bench_require_whole_numbers multiplex_bench PAIRS ROUNDS SETTLE
if [ "$PAIRS" -lt 1 ] || [ "$PAIRS" -gt 1000 ]; then
    echo "multiplex_bench: PAIRS goes from 1 to 1000 (the most a multiplexed run takes)" >&2
    exit 2
fi

TAG=$$
NS1=etvnm1_$TAG
NS2=etvnm2_$TAG
NS3=etvnm3_$TAG
WORK=$(mktemp -d /tmp/etvn_mplex_XXXXXX)
PIDS=()

cleanup() {
    bench_cleanup
    ip netns del "$NS3" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in3() { ip netns exec "$NS3" "$@"; }

# ---- the namespaces: E1's link to E2a, then a second link to E2b.
bench_make_namespaces "$A1" "$A2" "em${TAG}_" || { echo "multiplex_bench: cannot make the namespaces" >&2; exit 1; }
ip netns add "$NS3" || exit 1
ip link add "en${TAG}_1" netns "$NS1" type veth peer name "en${TAG}_2" netns "$NS3" || exit 1
in3 ip link set lo up
in1 ip addr add "$B1/24" dev "en${TAG}_1"
in3 ip addr add "$B2/24" dev "en${TAG}_2"
in1 ip link set "en${TAG}_1" up
in3 ip link set "en${TAG}_2" up
for _ in $(seq 1 50); do in1 ping -c1 -W1 "$B2" >/dev/null 2>&1 && break; sleep 0.1; done

# Counts the control connections an E2 is given: new TCP connections to 10115.
for ns in "$NS2" "$NS3"; do
    ip netns exec "$ns" nft -f - <<'EOF' || { echo "multiplex_bench: nft is needed to count connections" >&2; exit 1; }
table inet etvn_bench {
    counter control { }
    chain input {
        type filter hook input priority 0;
        tcp dport 10115 ct state new counter name control
    }
}
EOF
done
control_connections() {
    ip netns exec "$1" nft list counter inet etvn_bench control | awk '/packets/ { print $2 }'
}
reset_counters() {
    for ns in "$NS2" "$NS3"; do ip netns exec "$ns" nft reset counter inet etvn_bench control >/dev/null; done
}

# Starts the three endpoints afresh; sets E1_PID, EA_PID and EB_PID.
start_endpoints() {
    for side in e1 ea eb; do
        rm -rf "$WORK/$side"
        mkdir -p "$WORK/$side"
        cp "$STAGE/etvn.msg" "$WORK/$side/"
        printf 'ALLOW TCP %s\nALLOW TCP %s\n' "$A1" "$B1" >"$WORK/$side/endpoint.ini"
    done
    local ns side pid
    for pair in "$NS1:e1" "$NS2:ea" "$NS3:eb"; do
        ns=${pair%%:*}
        side=${pair##*:}
        ENDPOINT_HOME="$WORK/$side" ip netns exec "$ns" sh -c "ulimit -n $FILES && exec '$STAGE/endpoint'" \
            >"$WORK/$side.out" 2>&1 &
        pid=$!
        PIDS+=("$pid")
        case $side in e1) E1_PID=$pid ;; ea) EA_PID=$pid ;; eb) EB_PID=$pid ;; esac
    done
    wait_listen "$NS1" 10115 && wait_listen "$NS2" 10115 && wait_listen "$NS3" 10115
}

stop_endpoints() {
    bench_stop "$E1_PID" "$EA_PID" "$EB_PID"
    PIDS=()
}

one_run() {
    local how=$1 round=$2
    echo "== round $round: $PAIRS pairs, $how"
    if ! start_endpoints; then
        echo "the endpoints did not start listening"
        stop_endpoints
        return
    fi
    sleep 2
    reset_counters
    local i1 ia ib
    [ -n "${KEEP_WORK:-}" ] && cp "/proc/$E1_PID/smaps" "$WORK/e1_smaps_idle_${how}_$round" 2>/dev/null
    i1=$(usage_of "$E1_PID")
    ia=$(usage_of "$EA_PID")
    ib=$(usage_of "$EB_PID")
    local out="$WORK/console_${how}_$round.txt"
    local option="--multiplex $PAIRS"
    [ "$how" = singly ] && option="--pairs $PAIRS"
    console_run() {
        ENDPOINT_HOME="$STAGE" timeout 600 ip netns exec "$NS1" sh -c "ulimit -n $FILES && exec \
            '$TOOLS/testconsole' --e1 $A1 --e2 $A2,$B2 --report-port 0 --report-mode 2 --timeout 300 $option run" \
            >"$1" 2>"$WORK/console.err"
    }
    console_run "$out"
    local rc=$?
    local ca cb
    ca=$(control_connections "$NS2")
    cb=$(control_connections "$NS3")
    sleep "$SETTLE"
    local f1 fa fb
    f1=$(usage_of "$E1_PID")
    fa=$(usage_of "$EA_PID")
    fb=$(usage_of "$EB_PID")
    if [ -n "${KEEP_WORK:-}" ]; then
        cp "/proc/$E1_PID/smaps" "$WORK/e1_smaps_${how}_$round" 2>/dev/null
        cp "/proc/$EA_PID/smaps" "$WORK/ea_smaps_${how}_$round" 2>/dev/null
    fi
    # The same run once more on the same endpoints: what stays of a run
    # after the first (caches that fill once) must not grow with the second.
    console_run "$WORK/console_again.txt"
    sleep "$SETTLE"
    local g1
    g1=$(usage_of "$E1_PID")
    stop_endpoints

    local total
    total=$(sed -n 's/^total: //p' "$out")
    if [ -z "$total" ]; then
        echo "no figures: the test console ended with code $rc: $(head -c 300 "$WORK/console.err")"
        return
    fi
    local presetup setup
    presetup=$(word "$total" presetup_s)
    setup=$(word "$total" setup_s)
    echo "pairs completed:          $(word "$total" completed) of $(word "$total" pairs) (console ended with code $rc)"
    [ "$how" = multiplexed ] && echo "last presetup answer:     $presetup s"
    echo "last setup answer:        $setup s"
    echo "control connections:      E2a $ca, E2b $cb"
    local r t fr ft
    for who in "E1 $i1 $f1" "E2a $ia $fa" "E2b $ib $fb"; do
        read -r name r t fr ft <<<"$who"
        printf '%-4s resident MiB idle %6s final %6s (+%s); threads idle %s final %s\n' \
            "$name:" "$(mib "$r")" "$(mib "$fr")" "$(mib $((fr - r)))" "$t" "$ft"
    done
    read -r r _ <<<"$i1"
    read -r fr _ <<<"$f1"
    local gr
    read -r gr _ <<<"$g1"
    echo "E1 after the same run once more: $(mib "$gr") MiB (+$(mib $((gr - fr))) over the first run)"
    echo "$(word "$total" completed) ${presetup:--1} $setup $ca $cb $(mib $((fr - r))) $(mib $((gr - fr)))" >>"$WORK/figures_$how"
}

FIGURES=("pairs completed" "last presetup answer, s" "last setup answer, s" "E2a control connections"
    "E2b control connections" "E1 final less idle resident MiB" "E1 growth over a second run, MiB")

# The two ways take turns, round after round, so that a slow spell of the
# machine falls on both alike.
for round in $(seq 1 "$ROUNDS"); do
    one_run multiplexed "$round"
    one_run singly "$round"
done
echo "== summary over $ROUNDS rounds"
for how in multiplexed singly; do
    echo "$PAIRS pairs, $how:"
    summary "$WORK/figures_$how"
done
if [ -s "$WORK/figures_multiplexed" ] && [ -s "$WORK/figures_singly" ]; then
    # Round by round: the one-by-one set-up time over the multiplexed one.
    paste -d' ' "$WORK/figures_singly" "$WORK/figures_multiplexed" |
        awk '$10 > 0 { print $3 / $10 }' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) exit
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "set-up one by one against multiplexed: median %.2f times (range %.2f to %.2f)\n", m, v[1], v[NR] }'
fi
exit 0
