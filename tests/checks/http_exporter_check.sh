#!/usr/bin/env bash
# Starts the HTTP exporter on a free loopback port and checks what a scraper
# gets: GET /metrics (status, Content-Type, an exposition promtool accepts,
# one CPU series set per cpuN line of /proc/stat in seconds, the scrape
# duration histogram counting the scrapes), the format and Content-Type
# each Accept header and ?format= choose, OpenMetrics answers the strict
# parser accepts, protobuf answers read back whole with the native histogram
# of collection durations in them (UNIT lines, created times, an exemplar on the bucket of
# the latest scrape), gzip exactly when the Accept-Encoding allows it, HEAD
# (no scrape), 400 for another ?format= (naming the three formats), 404
# (also for paths that only unescaping would make /metrics), 405, basic auth
# from a web configuration file (401 without the password, a bad file
# refused at start), memory fields named and in the
# units node_exporter uses (compared with the real one's meminfo collector
# when given), and exit 0 soon after SIGTERM.
#   http_exporter_check.sh EXPORTER [NODE_EXPORTER]
set -u
exporter=$1
node_exporter=${2:-}
checker="$(cd "$(dirname "$0")/.." && pwd)/openmetrics/check_openmetrics.py"
# Protobuf answers are read back by the tests' strict reader (PYTHONPATH
# holds the module protoc made of metrics.proto).
reader="$(cd "$(dirname "$0")/.." && pwd)/protobuf/read_delimited.py"
pb_type="application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"
native_accept="application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"
text_type="text/plain; version=0.0.4; charset=utf-8"
om_type="application/openmetrics-text; version=1.0.0; charset=utf-8"
prometheus_accept="application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"
histogram=http_exporter_scrape_duration_seconds
dir=$(mktemp -d)
pid=
ne_pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    [ -n "$ne_pid" ] && kill -KILL "$ne_pid" 2>/dev/null && wait "$ne_pid" 2>/dev/null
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
# Lint remarks allowed: only node_exporter's camelCase node_memory_* names.
promtool_ok() {
    promtool check metrics < "$1" > "$dir/promtool.log" 2>&1 && return 0
    [ $? -eq 3 ] && ! grep -qv "^node_memory_[A-Za-z0-9_]* metric names should be written in 'snake_case' not 'camelCase'\$" "$dir/promtool.log" ||
        fail "promtool refused $1: $(head -5 "$dir/promtool.log")"
}
scrapes=0

# ---- A plain scrape ------------------------------------------------------
expect "GET /metrics" "$(fetch plain "$url")" 200
scrapes=$((scrapes + 1))
expect "Content-Type" "$(header plain Content-Type)" "$text_type"
expect "Vary" "$(header plain Vary)" "Accept, Accept-Encoding"
expect "Content-Encoding without Accept-Encoding" "$(header plain Content-Encoding)" ""
promtool_ok "$dir/plain"
grep -q "^# TYPE $histogram histogram$" "$dir/plain" || fail "no histogram TYPE line"
grep -q "^${histogram}_bucket{le=\"+Inf\"} 0$" "$dir/plain" || fail "first scrape: +Inf bucket not 0"
expect "GET /metrics a second time" "$(fetch second "$url")" 200
scrapes=$((scrapes + 1))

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

# ---- Memory: one gauge per /proc/meminfo field, named as node_exporter does ----
mem_total_kb=$(awk '$1 == "MemTotal:" { print $2 }' /proc/meminfo)
grep -qx "node_memory_MemTotal_bytes $((mem_total_kb * 1024))" "$dir/plain" ||
    fail "MemTotal: $(grep '^node_memory_MemTotal' "$dir/plain")"
if grep -q '^HugePages_Total:' /proc/meminfo; then
    grep -qx "node_memory_HugePages_Total $(awk '$1 == "HugePages_Total:" { print $2 }' /proc/meminfo)" "$dir/plain" ||
        fail "HugePages_Total is a count: $(grep '^node_memory_HugePages' "$dir/plain")"
fi
grep -E '^node_memory_([A-Za-z0-9_]*[()]|HugePages_[A-Za-z]+_bytes)' "$dir/plain" && fail "memory fields misnamed"
if [ -n "$node_exporter" ]; then
    ne_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$node_exporter" --collector.disable-defaults --collector.meminfo \
        --web.listen-address="127.0.0.1:$ne_port" 2>"$dir/node_exporter.log" &
    ne_pid=$!
    for _ in $(seq 100); do
        curl -sf --max-time 2 -o "$dir/node_exporter" "http://127.0.0.1:$ne_port/metrics" && break
        sleep 0.1
    done
    [ -s "$dir/node_exporter" ] || fail "node_exporter did not answer: $(tail -3 "$dir/node_exporter.log")"
    theirs=$(grep -o '^node_memory_[A-Za-z0-9_]*' "$dir/node_exporter" | sort -u)
    ours=$(grep -o '^node_memory_[A-Za-z0-9_]*' "$dir/plain" | sort -u)
    [ "$ours" = "$theirs" ] || fail "memory names differ from node_exporter's: $(diff <(echo "$ours") <(echo "$theirs") | head -10)"
    [ "$(grep -c . <<< "$ours")" -ge 10 ] || fail "few memory fields: $ours"
fi

# ---- The format: Accept, ?format= ----------------------------------------------
# Accept header (- for none) | query | Content-Type
while IFS='|' read -r accept query want; do
    args=()
    [ "$accept" = - ] || args=(-H "Accept: $accept")
    expect "GET $query with Accept '$accept'" "$(fetch chosen "${args[@]}" "$url$query")" 200
    scrapes=$((scrapes + 1))
    expect "Content-Type for Accept '$accept' $query" "$(header chosen Content-Type)" "$want"
    if [ "$want" = "$om_type" ]; then
        /usr/bin/python3 "$checker" --quiet "$dir/chosen" || fail "Accept '$accept' $query: refused OpenMetrics"
    elif [ "$want" = "$pb_type" ]; then
        /usr/bin/python3 "$reader" "$dir/chosen" > "$dir/decoded" || fail "Accept '$accept' $query: refused protobuf"
        grep -q '^name: "http_exporter_collect_duration_seconds" help: "[^"]*" type: HISTOGRAM metric { histogram { sample_count: [1-9][0-9]* .*schema: 3 .*positive_span' \
            "$dir/decoded" || fail "Accept '$accept' $query: no native histogram of collections: $(grep collect_duration "$dir/decoded")"
    else
        promtool_ok "$dir/chosen"
    fi
done <<FORMATS
$prometheus_accept||$om_type
application/openmetrics-text||$om_type
text/plain;version=0.0.4||$text_type
*/*||$text_type
-||$text_type
application/openmetrics-text;q=0.5,text/plain||$text_type
$prometheus_accept|?format=text|$text_type
-|?format=openmetrics|$om_type
-|?format=text&x=1|$text_type
$native_accept||$pb_type
-|?format=protobuf|$pb_type
application/vnd.google.protobuf||$text_type
FORMATS
for query in '?format=json' '?format=' '?format=TEXT' '?format=text%00'; do
    expect "GET $query" "$(fetch other "$url$query")" 400
    expect "GET $query: the formats served" "$(cat "$dir/other")" "bad request: format is text, openmetrics, or protobuf"
done

# OpenMetrics: units, created times, the latest scrape's exemplar.
expect "GET OpenMetrics" "$(fetch om -H "Accept: $prometheus_accept" "$url")" 200
scrapes=$((scrapes + 1))
for unit in "node_cpu_seconds seconds" "node_network_receive_bytes bytes" "node_memory_MemTotal_bytes bytes" \
            "node_uptime_seconds seconds" "$histogram seconds" "node_collect_source_seconds seconds"; do
    grep -qx "# UNIT $unit" "$dir/om" || fail "no '# UNIT $unit'"
done
grep -q '^# UNIT node_network_receive_packets' "$dir/om" && fail "a unit on packets"
boot=$(awk '$1 == "btime" { print $2 }' /proc/stat)
grep -q "^node_cpu_seconds_created{cpu=\"0\",mode=\"idle\"} $boot\$" "$dir/om" ||
    fail "cpu0 idle created at boot ($boot): $(grep '^node_cpu_seconds_created{cpu="0",mode="idle"}' "$dir/om")"
grep -q "^${histogram}_created [0-9.]*\$" "$dir/om" || fail "no created time of $histogram"
exemplars=$(grep -c "^${histogram}_bucket{.*} [0-9]* # {trace_id=\"[0-9a-f]\{32\}\"} [0-9.e-]* [0-9.]*\$" "$dir/om")
[ "$exemplars" -ge 1 ] || fail "no exemplar on the scrape histogram: $(grep "^${histogram}_bucket" "$dir/om")"
grep -q '^http_exporter_build_info{version="[0-9.]*"} 1$' "$dir/om" || fail "no build info"
grep -q '^# TYPE http_exporter_build info$' "$dir/om" || fail "build info not an info family"
# In the text format: none of these, and the info family a gauge.
grep -qE '^# UNIT|_created|# \{|^# EOF' "$dir/plain" && fail "OpenMetrics lines in the text format"
expect "GET text after OpenMetrics" "$(fetch text "$url")" 200
scrapes=$((scrapes + 1))
grep -q '^# TYPE http_exporter_build_info gauge$' "$dir/text" || fail "build info not a gauge in the text format"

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
        # The same coding for OpenMetrics.
        expect "OpenMetrics, Accept-Encoding '$accept'" \
            "$(fetch raw -H "Accept-Encoding: $accept" -H "Accept: $prometheus_accept" "$url")" 200
        scrapes=$((scrapes + 1))
        gzip -dc < "$dir/raw" > "$dir/unpacked" || fail "OpenMetrics, '$accept': not a gzip body"
        /usr/bin/python3 "$checker" --quiet "$dir/unpacked" || fail "OpenMetrics, '$accept': refused"
    else
        expect "first line for '$accept'" "$(head -1 "$dir/raw")" \
            "# HELP http_exporter_collect_duration_seconds Time taken to collect the node metrics of each scrape."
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

# Escapes in the path as sent are decoded by the URI rules: this is /metrics.
expect "GET /%6detrics" "$(fetch escaped "$base/%6detrics")" 200
scrapes=$((scrapes + 1))

# The histogram counts every earlier scrape.
expect "GET /metrics again" "$(fetch last "$url")" 200
grep -q "^${histogram}_count $scrapes$" "$dir/last" || fail "histogram count is not $scrapes: $(grep "^${histogram}_count" "$dir/last")"
grep -q "^${histogram}_bucket{le=\"+Inf\"} $scrapes$" "$dir/last" || fail "+Inf bucket is not $scrapes"
scrapes=$((scrapes + 1))

# ---- HEAD, other paths, other methods -------------------------------------------
for _ in 1 2 3; do
    expect "HEAD /metrics" "$(fetch head -I "$url")" 200
    expect "HEAD Content-Type" "$(header head Content-Type)" "$text_type"
    expect "HEAD Content-Length" "$(header head Content-Length)" ""
    expect "HEAD /metrics for Prometheus" "$(fetch head -I -H "Accept: $prometheus_accept" "$url")" 200
    expect "HEAD Content-Type for Prometheus" "$(header head Content-Type)" "$om_type"
done
for path in / /metrics/ /metricsx /favicon.ico '/metrics%00junk' '/metrics%00' '/metrics%2'; do
    expect "GET $path" "$(fetch other "$base$path")" 404
done
# HEAD and the 404s were no scrapes; every collection adds its sources to a
# histogram that never starts over, which a scrape writes before its own
# collection: the first showed none, the second one collection's.
expect "GET after HEAD" "$(fetch after "$url")" 200
grep -q "^${histogram}_count $scrapes$" "$dir/after" || fail "HEAD counted as a scrape: $(grep "^${histogram}_count" "$dir/after")"
per=$(sed -n 's/^node_collect_source_seconds_count //p' "$dir/second")
expect "source observations in the first scrape" "$(sed -n 's/^node_collect_source_seconds_count //p' "$dir/plain")" 0
expect "source observations after $scrapes collections" \
    "$(sed -n 's/^node_collect_source_seconds_count //p' "$dir/after")" "$((per * scrapes))"
scrapes=$((scrapes + 1))
for method in POST PUT DELETE; do
    expect "$method /metrics" "$(fetch other -X "$method" -d x "$url")" 405
    expect "$method Allow" "$(header other Allow)" "GET, HEAD"
done

# ---- Basic auth from a web configuration file --------------------------------------
hash=$(/usr/bin/python3 -W ignore -c 'import crypt; print(crypt.crypt("pw", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))')
printf 'basic_auth_users:\n  scraper: %s\n' "$hash" > "$dir/web.yml"
"$exporter" --listen 127.0.0.1:0 --web-config "$dir/web.yml" 2>"$dir/auth.stderr" &
auth_pid=$!
auth_url=
for _ in $(seq 100); do
    auth_url=$(sed -n 's|^http_exporter: listening on \(http://127\.0\.0\.1:[0-9]*/metrics\)$|\1|p' "$dir/auth.stderr")
    [ -n "$auth_url" ] && break
    sleep 0.1
done
[ -n "$auth_url" ] || fail "with --web-config: no 'listening on' line: $(cat "$dir/auth.stderr")"
expect "with basic auth, no credentials" "$(fetch auth "$auth_url")" 401
expect "WWW-Authenticate" "$(header auth WWW-Authenticate)" 'Basic realm="metrics", charset="UTF-8"'
expect "with basic auth, a wrong password" "$(fetch auth -u scraper:wrong "$auth_url")" 401
expect "with basic auth, the password" "$(fetch auth -u scraper:pw "$auth_url")" 200
promtool_ok "$dir/auth"
kill -TERM "$auth_pid"
wait "$auth_pid" || fail "the exporter with --web-config did not exit 0"
printf 'basic_auth_users:\n  scraper: not-a-hash\n' > "$dir/bad.yml"
"$exporter" --listen 127.0.0.1:0 --web-config "$dir/bad.yml" 2>"$dir/bad.stderr" && fail "started with a bad web configuration"
grep -q "^http_exporter: invalid web configuration: $dir/bad.yml: line 2: basic_auth_users: user \"scraper\": not a bcrypt hash" \
    "$dir/bad.stderr" || fail "a bad web configuration: $(cat "$dir/bad.stderr")"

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
echo "http_exporter served $scrapes scrapes in the three formats ($exemplars exemplar(s) in OpenMetrics), gzip, HEAD," \
     "400, 404 and 405, basic auth from --web-config, and stopped on SIGTERM"
