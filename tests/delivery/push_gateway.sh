#!/usr/bin/env bash
# libmexpo-push against the real Pushgateway: push_test's cases, the batch
# example's push, and a real Prometheus scraping the gateway with
# honor_labels: true that must store the pushed series exactly.
#   push_gateway.sh PUSHGATEWAY PUSH_TEST [--prometheus PROMETHEUS]
#                   [--example BATCH_PUSH] [--under WRAPPER] [GTEST FLAGS...]
# WRAPPER (split into words) runs push_test, e.g. "setarch x86_64 -R".
set -euo pipefail
pushgateway="$1"; push_test="$2"; shift 2
prometheus="" example="" under=()
while [ $# -gt 0 ]; do
    case "$1" in
        --prometheus) prometheus="$2"; shift 2 ;;
        --example) example="$2"; shift 2 ;;
        --under) read -r -a under <<< "$2"; shift 2 ;;
        *) break ;;
    esac
done
here=$(cd "$(dirname "$0")" && pwd)
. "$here/procs.sh"

start_server pushgateway /-/ready "$pushgateway" --web.listen-address=127.0.0.1:{PORT} \
    --persistence.file="$work/pushgateway.data" --log.level=warn
gateway="http://127.0.0.1:$port"
gateway_port=$port

MEXPO_TEST_GATEWAY="$gateway" ${under[@]+"${under[@]}"} "$push_test" "$@" || fail "push_test failed"

if [ -n "$example" ]; then
    printf 'one\ntwo\nthree\n' > "$work/input.txt"
    "$example" --gateway "$gateway" --job batch_example --instance 'runner/7' "$work/input.txt" ||
        fail "the batch example failed"
    curl -sf --max-time 5 "$gateway/api/v1/metrics" > "$work/groups.json"
    /usr/bin/python3 - "$work/groups.json" <<'PY' || fail "the batch example's push is not in the gateway"
import json, sys
groups = json.load(open(sys.argv[1]))["data"]
group = next(g for g in groups if g["labels"] == {"job": "batch_example", "instance": "runner/7"})
value = lambda name: float(group[name]["metrics"][0]["value"])
assert value("batch_records_processed") == 3, group
assert value("batch_bytes_processed") == 14, group
assert value("batch_unreadable_files") == 0, group
assert value("batch_duration_seconds") >= 0 and value("batch_last_run_unixtime") > 1.6e9, group
PY
    echo "batch example: its result is in the gateway"
fi

if [ -n "$prometheus" ]; then
    "$push_test" fixture "$gateway" pt_prometheus > "$work/pushed.txt" || fail "the fixture push failed"
    cat > "$work/prometheus.yml" <<YML
global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}
scrape_configs:
  - job_name: pushgateway
    honor_labels: true
    static_configs: [{targets: ['127.0.0.1:$gateway_port']}]
YML
    start_server prometheus /-/ready "$prometheus" --config.file="$work/prometheus.yml" \
        --storage.tsdb.path="$work/tsdb" --web.listen-address=127.0.0.1:{PORT} --log.level=warn
    /usr/bin/python3 "$here/check_pushed.py" "http://127.0.0.1:$port" pt_prometheus "$work/pushed.txt" \
        'instance=batch/host 1' 'run=' || fail "Prometheus did not store the pushed series exactly"
fi
echo "pushgateway: pushes checked"
