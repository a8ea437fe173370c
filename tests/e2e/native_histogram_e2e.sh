#!/usr/bin/env bash
# The served example scraped by a real Prometheus that ingests native
# histograms (--enable-feature=native-histograms): its Accept header puts
# protobuf first, so the example answers in protobuf. What Prometheus stored
# is checked through its HTTP API against what the example observed (its
# --log-scrapes lines), by check_native_e2e.py.
#   native_histogram_e2e.sh PROMETHEUS HTTP_EXPORTER
# Everything listens on 127.0.0.1 only; every process is stopped by its PID.
set -euo pipefail
prometheus="$1"; http_exporter="$2"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../delivery/procs.sh"

# Port 0: the exporter takes a free port and names it on stderr.
start_proc "$work/http_exporter.log" "$http_exporter" --listen 127.0.0.1:0 --log-scrapes
exporter=$last_pid
wait_until "$exporter" 100 grep -qE 'http://127\.0\.0\.1:[0-9]+/metrics' "$work/http_exporter.log"
target=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/metrics' "$work/http_exporter.log" | head -n 1 |
         sed 's|^http://||; s|/metrics$||')

cat > "$work/prometheus.yml" <<YML
global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}
scrape_configs:
  - {job_name: native, static_configs: [{targets: ['$target']}]}
YML
start_server prometheus /-/ready "$prometheus" --config.file="$work/prometheus.yml" \
    --storage.tsdb.path="$work/data" --web.listen-address="127.0.0.1:{PORT}" \
    --enable-feature=native-histograms --log.level=warn

# In the background, so that a signal reaches the trap at once.
start_proc "$work/checker.out" /usr/bin/python3 "$here/check_native_e2e.py" "http://127.0.0.1:$port" \
    "$work/http_exporter.log" --wait 30
checker=$last_pid
status=0
wait "$checker" || status=$?
cat "$work/checker.out"
exit "$status"
