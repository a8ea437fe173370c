#!/usr/bin/env bash
# A real Prometheus (with native histograms) scraping registry_exporter's
# three servers: text only, OpenMetrics only, every format (protobuf, as
# this Prometheus asks first). What it stored is checked through its HTTP
# API against what the exporter put in (check_registry_e2e.py).
#   registry_e2e.sh PROMETHEUS REGISTRY_EXPORTER
# Everything listens on 127.0.0.1 only; every process is stopped by its PID.
set -euo pipefail
prometheus="$1"; exporter="$2"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../delivery/procs.sh"

start_proc "$work/registry_exporter.log" "$exporter" "$work" 90
exporter_pid=$last_pid
wait_until "$exporter_pid" 100 test -s "$work/targets"
{
    echo "global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}"
    echo "scrape_configs:"
    while read -r job target; do
        echo "  - {job_name: $job, static_configs: [{targets: ['$target']}]}"
    done < "$work/targets"
} > "$work/prometheus.yml"
start_server prometheus /-/ready "$prometheus" --config.file="$work/prometheus.yml" \
    --storage.tsdb.path="$work/data" --web.listen-address="127.0.0.1:{PORT}" \
    --enable-feature=native-histograms --log.level=warn

start_proc "$work/checker.out" /usr/bin/python3 "$here/check_registry_e2e.py" "http://127.0.0.1:$port" \
    "$work/expect.json" --wait 40
checker=$last_pid
status=0
wait "$checker" || status=$?
cat "$work/checker.out"
exit "$status"
