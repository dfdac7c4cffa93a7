# Helpers of the benchmark scripts that run endpoints in two network
# namespaces joined by a veth pair. Sourced; the script sets NS1, NS2, WORK
# and PIDS (the processes it started) before it calls bench_cleanup, and
# EXTRA_NS when it made further namespaces (bench_link_namespace); it has the
# test console's standard error go to $WORK/console.err.

# Ends the given processes (children of the script): SIGTERM, up to 3 s, then SIGKILL.
bench_stop() {
    for p in "$@"; do kill "$p" 2>/dev/null; done
    for p in "$@"; do
        for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
}

# Stops the processes the script started, then removes the namespaces and the
# work folder (kept when KEEP_WORK is set).
bench_cleanup() {
    bench_stop "${PIDS[@]}"
    PIDS=()
    ip netns del "$NS1" 2>/dev/null
    ip netns del "$NS2" 2>/dev/null
    for ns in ${EXTRA_NS[@]+"${EXTRA_NS[@]}"}; do ip netns del "$ns" 2>/dev/null; done
    [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}

in1() { ip netns exec "$NS1" "$@"; }
in2() { ip netns exec "$NS2" "$@"; }

# Waits (at most 10 s) until something listens on the TCP port in the
# namespace (with "udp" as third argument: is bound to the UDP port).
wait_listen() {
    local ns=$1 port=$2 kind=-Hltn
    [ "${3:-}" = udp ] && kind=-Huln
    for _ in $(seq 1 100); do
        [ -n "$(ip netns exec "$ns" ss "$kind" "sport = :$port" 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    return 1
}

# Sets a number of a script's lines that carry the knob's mark after their
# "#": "@name" marks the first number of its line, "@name:N" the Nth.
set_knob() {
    local file=$1 name=$2 value=$3
    awk -v mark="@$name" -v value="$value" '
        {
            c = index($0, "#"); nth = 0
            if (c > 0) {
                rest = substr($0, c)
                while ((i = index(rest, mark)) > 0) {
                    before = substr(rest, i - 1, 1); after = substr(rest, i + length(mark), 1)
                    if (before == " " && (after == "" || after == " " || after == ":")) {
                        nth = 1
                        if (after == ":") { tail = substr(rest, i + length(mark) + 1); match(tail, /^[0-9]+/); nth = substr(tail, 1, RLENGTH) + 0 }
                        break
                    }
                    rest = substr(rest, i + length(mark))
                }
            }
            if (nth > 0) {
                code = substr($0, 1, c - 1); out = ""
                while (match(code, /[0-9]+/)) {
                    if (--nth == 0) { out = out substr(code, 1, RSTART - 1) value; code = substr(code, RSTART + RLENGTH); break }
                    out = out substr(code, 1, RSTART + RLENGTH - 1); code = substr(code, RSTART + RLENGTH)
                }
                $0 = out code substr($0, c)
            }
            print
        }' "$file" >"$file.new" && mv "$file.new" "$file"
}

# Makes NS1 and NS2 with addresses $1 and $2 on a veth pair named after $3.
# Returns 1 when they cannot be made.
bench_make_namespaces() {
    local a1=$1 a2=$2 link=$3
    ip netns add "$NS1" && ip netns add "$NS2" || return 1
    ip link add "${link}1" netns "$NS1" type veth peer name "${link}2" netns "$NS2" || return 1
    in1 ip link set lo up
    in2 ip link set lo up
    in1 ip addr add "$a1/24" dev "${link}1"
    in2 ip addr add "$a2/24" dev "${link}2"
    in1 ip link set "${link}1" up
    in2 ip link set "${link}2" up
    for _ in $(seq 1 50); do in1 ping -c1 -W1 "$a2" >/dev/null 2>&1 && break; sleep 0.1; done
    return 0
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

# Starts E1 in NS1 and E2 in NS2 (their homes $WORK/e1 and $WORK/e2), each
# admitting the test console at $1 and loopback, with the further
# endpoint.ini lines $2 (printf form). Sets ENDPOINTS_UP to 1 when both listen;
# E1_PID and E2_PID are their processes.
bench_start_endpoints() {
    local console=$1 extra=$2 side
    for side in e1 e2; do
        mkdir -p "$WORK/$side"
        cp "$STAGE/etvn.msg" "$WORK/$side/"
        printf "ALLOW TCP 127.0.0.1\nALLOW TCP %s\n$extra" "$console" >"$WORK/$side/endpoint.ini"
    done
    ENDPOINT_HOME="$WORK/e1" ip netns exec "$NS1" "$STAGE/endpoint" >"$WORK/e1.out" 2>&1 &
    E1_PID=$!
    PIDS+=($E1_PID)
    ENDPOINT_HOME="$WORK/e2" ip netns exec "$NS2" "$STAGE/endpoint" >"$WORK/e2.out" 2>&1 &
    E2_PID=$!
    PIDS+=($E2_PID)
    ENDPOINTS_UP=1
    wait_listen "$NS1" 10115 && wait_listen "$NS2" 10115 || ENDPOINTS_UP=0
}

# Runs one pair from NS1 against E1 at $A1 and E2 at $A2 (further test
# console options after the three arguments); its --json output goes to the
# file. Prints the failure reason and returns 1 when the pair gave no figures.
run_pair() {
    local e1=$1 e2=$2 out=$3
    shift 3
    if [ "$ENDPOINTS_UP" -ne 1 ]; then
        echo "the endpoints did not start listening: $(tail -c 300 "$WORK/e1.out" "$WORK/e2.out" | tr '\n' ' ')"
        return 1
    fi
    # ENDPOINT_HOME: the console shows the texts of the catalog beside it.
    ENDPOINT_HOME="$STAGE" timeout $((DURATION + 150)) ip netns exec "$NS1" "$TOOLS/testconsole" --e1 "$A1" --e2 "$A2" \
        --e1-script "$e1" --e2-script "$e2" --report-port 0 --timeout $((DURATION + 120)) ${PAIR_OPTIONS:-} --json "$@" run \
        >"$out" 2>"$WORK/console.err"
    local rc=$?
    if [ $rc -ne 0 ] || ! grep -q '"ok":true' "$out"; then
        failure_reason "$out" "$rc"
        return 1
    fi
    return 0
}

# Each measurement sets FIGURE (0 when it gave none) and WHY (why it gave
# none). They run in the script's shell, so that the exit trap knows their
# servers. iperf3 from NS1 to a server at $A2: the server's further options
# in $1 (one word list), the client's options after it; the figure is bit/s.
bench_iperf() {
    local server_options=$1
    shift
    FIGURE=0 WHY=""
    command -v iperf3 >/dev/null 2>&1 || { WHY="iperf3 is not installed"; return; }
    # shellcheck disable=SC2086
    timeout $((DURATION + 120)) ip netns exec "$NS2" iperf3 -s -1 -B "$A2" -p 5201 $server_options >/dev/null 2>&1 &
    local server=$!
    PIDS+=($server)
    wait_listen "$NS2" 5201 || { WHY="the iperf3 server did not start listening"; return; }
    timeout $((DURATION + 120)) ip netns exec "$NS1" iperf3 -c "$A2" -p 5201 -l 65535 -J "$@" \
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
# that counts and prints value per second (nothing when no record counted);
# further test console options follow.
measure_pair() {
    local name=$1 side=$2 program=$3
    FIGURE=0 WHY=""
    shift 3
    WHY=$(run_pair "$WORK/${name}_e1.txt" "$WORK/${name}_e2.txt" "$WORK/$name.json" "$@") || return
    local figure
    figure=$(timings "$WORK/$name.json" | awk "$program")
    [ -n "$figure" ] || { WHY="no timing records of $side arrived"; return; }
    FIGURE=$figure
}


# The bare ping-pong's transactions per second (over PINGPONG_PROTOCOL, tcp
# unless set).
measure_pingpong() {
    FIGURE=0 WHY=""
    timeout $((DURATION + 30)) ip netns exec "$NS2" "$BUILD/bench/bench_pingpong" server --protocol "${PINGPONG_PROTOCOL:-tcp}" --bind "$A2" \
        --port 10201 --request 100 --response 200 --idle 20 >/dev/null 2>&1 &
    local server=$!
    PIDS+=($server)
    wait_listen "$NS2" 10201 "${PINGPONG_PROTOCOL:-tcp}" || { WHY="the ping-pong server did not start"; return; }
    local line tps
    line=$(timeout $((DURATION + 30)) ip netns exec "$NS1" "$BUILD/bench/bench_pingpong" client --protocol "${PINGPONG_PROTOCOL:-tcp}" --host "$A2" \
        --port 10201 --request 100 --response 200 --seconds "$DURATION" 2>&1)
    wait "$server" 2>/dev/null
    tps=$(echo "$line" | sed -n 's/.*tps=\([0-9.]*\).*/\1/p')
    [ -n "$tps" ] || { WHY="ping-pong gave no figure: $line"; return; }
    FIGURE=$tps
}


# Runs one measurement and prints why it gave no figure, if it did not.
measure() {
    local what=$1 round=$2
    "measure_$what"
    [ -n "$WHY" ] && echo "  round $round: $what not available: $WHY"
    return 0
}

# Makes namespace $1 (added to EXTRA_NS) joined to NS1 by a veth pair named
# after $2, with address $3 on NS1's side and $4 on its own. Returns 1 when
# it cannot be made.
bench_link_namespace() {
    local ns=$1 link=$2 near=$3 far=$4
    EXTRA_NS+=("$ns")
    ip netns add "$ns" || return 1
    ip link add "${link}a" netns "$NS1" type veth peer name "${link}b" netns "$ns" || return 1
    ip netns exec "$ns" ip link set lo up
    in1 ip addr add "$near/24" dev "${link}a"
    ip netns exec "$ns" ip addr add "$far/24" dev "${link}b"
    in1 ip link set "${link}a" up
    ip netns exec "$ns" ip link set "${link}b" up
    for _ in $(seq 1 50); do in1 ping -c1 -W1 "$far" >/dev/null 2>&1 && break; sleep 0.1; done
    return 0
}
