# Helpers of the benchmark scripts that run endpoints in two network
# namespaces joined by a veth pair. Sourced; the script sets NS1, NS2, WORK
# and PIDS (the processes it started) before it calls bench_cleanup.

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
    [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}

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
