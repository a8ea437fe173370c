#!/usr/bin/env bash
# Starts the HTTP exporter on a free loopback port and checks what a scraper
# gets: GET /metrics (status, Content-Type, an exposition promtool accepts,
# one CPU series set per cpuN line of /proc/stat in seconds, the scrape
# duration histogram counting the scrapes), gzip exactly when the
# Accept-Encoding allows it, HEAD, 404, 405, and exit 0 soon after SIGTERM.
#   http_exporter_check.sh EXPORTER
set -u
exporter=$1
histogram=http_exporter_scrape_duration_seconds
dir=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -s "$dir/stderr" ] && sed 's/^/  exporter: /' "$dir/stderr"
    exit 1
}

"$exporter" --listen 127.0.0.1:0 2>"$dir/stderr" &
pid=$!
url=
for _ in $(seq 100); do
    url=$(sed -n 's|^http_exporter: listening on \(http://127\.0\.0\.1:[0-9]*/metrics\)$|\1|p' "$dir/stderr")
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the exporter exited at start"
    sleep 0.1
done
[ -n "$url" ] || fail "no 'listening on' line within 10 s"
base=${url%/metrics}

# fetch NAME CURL-ARGS...: body to $dir/NAME, headers to $dir/NAME.h; prints the status.
fetch() {
    local name=$1
    shift
    curl -s --max-time 5 -o "$dir/$name" -D "$dir/$name.h" -w '%{http_code}' "$@"
}
# header NAME FIELD: the field's value in the answer fetched as NAME ("" if absent).
header() { grep -i "^$2:" "$dir/$1.h" | head -1 | cut -d: -f2- | sed 's/^ *//; s/\r$//'; }
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }
promtool_ok() {
    promtool check metrics < "$1" > "$dir/promtool.log" 2>&1 ||
        fail "promtool refused $1: $(head -5 "$dir/promtool.log")"
}
scrapes=0

# ---- A plain scrape ------------------------------------------------------
expect "GET /metrics" "$(fetch plain "$url")" 200
scrapes=$((scrapes + 1))
expect "Content-Type" "$(header plain Content-Type)" "text/plain; version=0.0.4; charset=utf-8"
expect "Content-Encoding without Accept-Encoding" "$(header plain Content-Encoding)" ""
promtool_ok "$dir/plain"
grep -q "^# TYPE $histogram histogram$" "$dir/plain" || fail "no histogram TYPE line"
grep -q "^${histogram}_bucket{le=\"+Inf\"} 0$" "$dir/plain" || fail "first scrape: +Inf bucket not 0"

# One series set per cpuN line of /proc/stat: no label from the all-CPU line.
want=$(grep -o '^cpu[0-9][0-9]*' /proc/stat | cut -c4- | sort -n | tr '\n' ' ')
got=$(grep -o '^node_cpu_seconds_total{cpu="[^"]*"' "$dir/plain" | cut -d'"' -f2 | sort -nu | tr '\n' ' ')
expect "cpu labels" "$got" "$want"
# cpu0's seconds are its ticks / CLK_TCK, mode by mode, read just after the scrape.
ticks=$(grep '^cpu0 ' /proc/stat)
hz=$(getconf CLK_TCK)
i=1
for mode in user nice system idle iowait irq softirq steal; do
    i=$((i + 1))
    t=$(echo "$ticks" | awk -v f="$i" '{print $f}')
    v=$(sed -n "s/^node_cpu_seconds_total{cpu=\"0\",mode=\"$mode\"} //p" "$dir/plain")
    awk -v t="$t" -v v="$v" -v hz="$hz" 'BEGIN { exit !(v != "" && v <= t / hz + 1e-9 && t / hz - v < 10) }' ||
        fail "cpu0 $mode: exposed '$v' s, /proc/stat has $t ticks at $hz per second"
done

# ---- gzip ------------------------------------------------------------------
expect "GET --compressed" "$(fetch packed --compressed "$url")" 200
scrapes=$((scrapes + 1))
expect "Content-Encoding with --compressed" "$(header packed Content-Encoding)" gzip
promtool_ok "$dir/packed"

# Accept-Encoding value -> the coding of the raw answer.
while IFS='|' read -r accept coding; do
    expect "Accept-Encoding '$accept'" "$(fetch raw -H "Accept-Encoding: $accept" "$url")" 200
    scrapes=$((scrapes + 1))
    expect "Content-Encoding for '$accept'" "$(header raw Content-Encoding)" "$coding"
    if [ "$coding" = gzip ]; then
        expect "magic bytes for '$accept'" "$(od -An -tx1 -N2 "$dir/raw" | tr -d ' ')" 1f8b
        gzip -dc < "$dir/raw" > "$dir/unpacked" || fail "'$accept': not a gzip body"
        promtool_ok "$dir/unpacked"
    else
        expect "first line for '$accept'" "$(head -1 "$dir/raw")" "# HELP node_load1 1m load average."
    fi
done <<'EOF'
gzip|gzip
GZip|gzip
deflate, gzip;q=0.5|gzip
gzip ; q=0.001|gzip
x-gzip|gzip
*|gzip
br;q=1, *;q=0.1|gzip
gzip;q=0|
gzip;q=0.000, *|
*;q=0|
identity|
br, deflate|
EOF

# The histogram counts every earlier scrape.
expect "GET /metrics again" "$(fetch last "$url")" 200
grep -q "^${histogram}_count $scrapes$" "$dir/last" || fail "histogram count is not $scrapes: $(grep "^${histogram}_count" "$dir/last")"
grep -q "^${histogram}_bucket{le=\"+Inf\"} $scrapes$" "$dir/last" || fail "+Inf bucket is not $scrapes"

# ---- HEAD, other paths, other methods -------------------------------------------
expect "HEAD /metrics" "$(fetch head -I "$url")" 200
expect "HEAD Content-Type" "$(header head Content-Type)" "text/plain; version=0.0.4; charset=utf-8"
for path in / /metrics/ /metricsx /favicon.ico; do
    expect "GET $path" "$(fetch other "$base$path")" 404
done
for method in POST PUT DELETE; do
    expect "$method /metrics" "$(fetch other -X "$method" -d x "$url")" 405
    expect "$method Allow" "$(header other Allow)" "GET, HEAD"
done

# ---- SIGTERM ---------------------------------------------------------------
kill -TERM "$pid"
for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after SIGTERM"
wait "$pid"
rc=$?
pid=
expect "exit status after SIGTERM" "$rc" 0
echo "http_exporter served $((scrapes + 1)) scrapes, gzip, HEAD, 404 and 405, and stopped on SIGTERM"
