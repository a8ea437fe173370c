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

stop_all() {
    local pid i
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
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
    http_target="127.0.0.1:$(free_port)"
    "$http_exporter" --listen "$http_target" > "$work/http_exporter.log" 2>&1 &
    pids+=($!)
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

web="127.0.0.1:$(free_port)"
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address="$web" --log.level=warn > "$work/prometheus.log" 2>&1 &
pids+=($!)
wait_until "${pids[-1]}" 150 curl -sf --max-time 2 -o /dev/null "http://$web/-/ready"

python3 "$here/check_prometheus.py" "http://$web" "$work/expect.json" "${jobs[@]}" --wait 30
