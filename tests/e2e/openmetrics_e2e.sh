#!/usr/bin/env bash
# The served example scraped by a real Prometheus in both formats at once:
# one job with Prometheus' own Accept header (so it gets OpenMetrics), one
# with the example's ?format=text (params in the scrape config), both of the
# same exporter. Prometheus runs with exemplar storage; what it stored is
# checked through its HTTP API (check_openmetrics_e2e.py): the same series
# from both jobs, le as each format writes it, help, types and units in the
# metadata, the created times, and the exemplars the example wrote (its
# --log-scrapes lines).
#   openmetrics_e2e.sh PROMETHEUS HTTP_EXPORTER
# Everything listens on 127.0.0.1 only. Every process started here is
# stopped by its PID on every way out; each wait is bounded.
set -euo pipefail
prometheus="$1"; http_exporter="$2"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()

# Latest first: the checker, the server, then the exporter it scrapes.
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

# Port 0: the exporter takes a free port and names it on stderr.
"$http_exporter" --listen 127.0.0.1:0 --log-scrapes > "$work/http_exporter.log" 2>&1 &
pids+=($!)
wait_until "${pids[-1]}" 100 grep -qE 'http://127\.0\.0\.1:[0-9]+/metrics' "$work/http_exporter.log"
target=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/metrics' "$work/http_exporter.log" | head -n 1 |
         sed 's|^http://||; s|/metrics$||')
wait_until "${pids[-1]}" 100 curl -sf --max-time 2 -o /dev/null "http://$target/metrics"

cat > "$work/prometheus.yml" <<EOF
global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}
scrape_configs:
  - {job_name: openmetrics, static_configs: [{targets: ['$target']}]}
  - {job_name: text, params: {format: [text]}, static_configs: [{targets: ['$target']}]}
EOF

# The server's port is picked here and may be taken in between: three tries.
for try in 1 2 3; do
    web="127.0.0.1:$(free_port)"
    "$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
        --web.listen-address="$web" --enable-feature=exemplar-storage --log.level=warn \
        > "$work/prometheus.log" 2>&1 &
    pids+=($!)
    wait_until "${pids[-1]}" 150 curl -sf --max-time 2 -o /dev/null "http://$web/-/ready" && break
    grep -q "address already in use" "$work/prometheus.log" && [ "$try" -lt 3 ] || exit 1
done

# In the background, so that a signal reaches the trap at once. The system
# interpreter: the checker takes the canonical le from check_openmetrics.py,
# which needs the client library.
/usr/bin/python3 "$here/check_openmetrics_e2e.py" "http://$web" "$work/http_exporter.log" --wait 30 &
checker=$!
pids+=("$checker")
wait "$checker"
