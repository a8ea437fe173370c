#!/usr/bin/env bash
# A real scrape: starts the test exporter (and the HTTP example exporter when
# given), then Debian's prometheus server scraping them every second, and
# checks through its HTTP API what it stored (check_prometheus.py).
#   prometheus_e2e.sh PROMETHEUS E2E_EXPORTER [HTTP_EXPORTER]
# Everything listens on 127.0.0.1 only. Every process started here is
# stopped by its PID on every way out; each wait is bounded.
set -euo pipefail
prometheus="$1"; test_exporter="$2"; http_exporter="${3:-}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()

# Latest first: the checker, the server, then the exporters it scrapes.
stop_all() {
    local i j pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill -TERM "$pid" 2>/dev/null || true
        for ((j = 0; j < 50; j++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}
on_exit() {
    rc=$?
    stop_all
    if [ "$rc" -ne 0 ]; then
        for log in "$work"/*.log; do
            [ -s "$log" ] || continue
            echo "--- $(basename "$log") (last 20 lines)"; tail -n 20 "$log"
        done
    fi
    rm -rf "$work"
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT TERM

# A port the system has just handed out on loopback; taken again at once.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits up to $2 tenths of a second for command "$3..." to succeed, while process $1 lives.
wait_until() {
    local pid="$1" tenths="$2" i; shift 2
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        kill -0 "$pid" 2>/dev/null || { echo "process $pid exited early"; return 1; }
        sleep 0.1
    done
    echo "timed out waiting for: $*"; return 1
}

"$test_exporter" --port-file "$work/test.port" --expect "$work/expect.json" --lifetime 90 \
    > "$work/test_exporter.log" 2>&1 &
pids+=($!)
wait_until "${pids[-1]}" 100 test -s "$work/test.port"
test_target="127.0.0.1:$(cat "$work/test.port")"

jobs=(test_exporter)
http_target=""
if [ -n "$http_exporter" ]; then
    # Port 0: the exporter takes a free port and names it on stderr.
    "$http_exporter" --listen 127.0.0.1:0 > "$work/http_exporter.log" 2>&1 &
    pids+=($!)
    wait_until "${pids[-1]}" 100 grep -qE 'http://127\.0\.0\.1:[0-9]+/metrics' "$work/http_exporter.log"
    http_target=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/metrics' "$work/http_exporter.log" | head -n 1 |
                  sed 's|^http://||; s|/metrics$||')
    wait_until "${pids[-1]}" 100 curl -sf --max-time 2 -o /dev/null "http://$http_target/metrics"
    jobs+=(http_exporter)
fi

{
    echo "global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}"
    echo "scrape_configs:"
    echo "  - {job_name: test_exporter, static_configs: [{targets: ['$test_target']}]}"
    [ -z "$http_target" ] ||
        echo "  - {job_name: http_exporter, static_configs: [{targets: ['$http_target']}]}"
} > "$work/prometheus.yml"

# The server's port is picked here and may be taken in between: three tries.
for try in 1 2 3; do
    web="127.0.0.1:$(free_port)"
    "$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
        --web.listen-address="$web" --log.level=warn > "$work/prometheus.log" 2>&1 &
    pids+=($!)
    wait_until "${pids[-1]}" 150 curl -sf --max-time 2 -o /dev/null "http://$web/-/ready" && break
    grep -q "address already in use" "$work/prometheus.log" && [ "$try" -lt 3 ] || exit 1
done

# In the background, so that a signal reaches the trap at once (bash runs
# traps only between foreground commands).
python3 "$here/check_prometheus.py" "http://$web" "$work/expect.json" "${jobs[@]}" --wait 30 &
checker=$!
pids+=("$checker")
wait "$checker"
