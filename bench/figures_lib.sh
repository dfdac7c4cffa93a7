# Figures of the benchmark scripts: the usage of an endpoint process, the
# values of the test console's total line, medians and ranges over rounds,
# and the check that a script may run at all. Sourced.

# Resident KiB and thread count of a process: "rss threads".
usage_of() {
    awk '/^VmRSS:/ { r = $2 } /^Threads:/ { t = $2 } END { printf "%d %d\n", r, t }' "/proc/$1/status" 2>/dev/null ||
        echo "0 0"
}

# Samples both endpoints (E1_PID, E2_PID) every 0.2 s into the file until the
# flag file goes: the peak resident KiB and thread count of each.
sample_usage() {
    local out=$1 flag=$2
    local p1=0 t1=0 p2=0 t2=0 r t
    while [ -e "$flag" ]; do
        read -r r t < <(usage_of "$E1_PID")
        [ "$r" -gt "$p1" ] && p1=$r
        [ "$t" -gt "$t1" ] && t1=$t
        read -r r t < <(usage_of "$E2_PID")
        [ "$r" -gt "$p2" ] && p2=$r
        [ "$t" -gt "$t2" ] && t2=$t
        echo "$p1 $t1 $p2 $t2" >"$out.new" && mv "$out.new" "$out"
        sleep 0.2
    done
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The value of key=value in a line.
word() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1; }

# Median and range of each figure over the rounds of one run: the file holds a
# line per round, its columns named in order by the script's FIGURES array.
summary() {
    local file=$1
    [ -s "$file" ] || { echo "  no round gave figures"; return; }
    local i
    for i in "${!FIGURES[@]}"; do
        awk -v column=$((i + 1)) '{ print $column }' "$file" | sort -g |
            awk -v name="${FIGURES[$i]}" '{ v[NR] = $1 } END {
                m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                printf "  %-40s median %s (range %s to %s)\n", name, m, v[1], v[NR] }'
    done
}

# Ends the script unless it runs as root and the build it names (STAGE, TOOLS)
# holds the endpoint, its catalog and the test console; $1 names the script.
bench_require_root_and_build() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$1: needs root (it makes network namespaces); run it with sudo" >&2
        exit 1
    fi
    local f
    for f in "$STAGE/endpoint" "$STAGE/etvn.msg" "$TOOLS/testconsole"; do
        if [ ! -e "$f" ]; then
            echo "$1: $f is missing; run 'make build' (or set BUILD)" >&2
            exit 2
        fi
    done
}

# Ends the script (code 2) unless each named variable holds a whole number; $1
# names the script, the variables' names follow.
bench_require_whole_numbers() {
    local script=$1 v
    shift
    for v in "$@"; do
        case "${!v}" in '' | *[!0-9]*) echo "$script: $v must be a whole number" >&2; exit 2 ;; esac
    done
}
