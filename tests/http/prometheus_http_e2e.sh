#!/usr/bin/env bash
# A real Prometheus (with native histograms) scraping the test exporter on
# libmexpo-http: plain HTTP in text, OpenMetrics, protobuf and as negotiated;
# HTTPS with basic auth (its tls_config naming the test CA made here) in the
# three formats, and with a wrong password; HTTPS to a server that verifies
# client certificates, with the test client certificate and without one.
# What it stored is checked through its HTTP API (check_http_e2e.py).
#   prometheus_http_e2e.sh PROMETHEUS TEST_EXPORTER
# Everything listens on 127.0.0.1 only; every process is stopped by its PID.
set -euo pipefail
prometheus=$1; exporter=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../delivery/procs.sh"
password='e2e pass: with spaces'
"$here/make_certs.sh" "$work" "$password"
{ printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n'; cat "$work/users.yml"; } > "$work/auth.yml"
printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n  min_version: TLS13\n' \
    > "$work/verify.yml"
printf '%s' "$password" > "$work/password"
printf 'not the password' > "$work/wrong"

declare -A target
for name in plain auth verify; do
    args=(--listen 127.0.0.1:0 --url-file "$work/$name.url" --lifetime 120)
    [ "$name" = plain ] || args+=(--web-config "$work/$name.yml")
    start_proc "$work/exporter-$name.log" "$exporter" "${args[@]}"
    wait_until "$last_pid" 100 test -s "$work/$name.url"
    target[$name]=$(sed 's|^https\?://||; s|/metrics$||' "$work/$name.url")
done

job() {  # job NAME TARGET [YAML...]: one scrape config
    local name=$1 t=$2; shift 2
    printf '  - job_name: %s\n    static_configs: [{targets: ["%s"]}]\n' "$name" "$t"
    for line in "$@"; do printf '    %s\n' "$line"; done
}
https=(scheme: https)
tls="tls_config: {ca_file: $work/ca.crt}"
auth="basic_auth: {username: prometheus, password_file: $work/password}"
{
    echo "global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}"
    echo "scrape_configs:"
    for format in text openmetrics protobuf; do
        job "plain_$format" "${target[plain]}" "params: {format: [$format]}"
        job "https_$format" "${target[auth]}" "${https[*]}" "$tls" "$auth" "params: {format: [$format]}"
    done
    job plain_negotiated "${target[plain]}"
    job https_wrong_password "${target[auth]}" "${https[*]}" "$tls" \
        "basic_auth: {username: prometheus, password_file: $work/wrong}"
    job https_no_password "${target[auth]}" "${https[*]}" "$tls"
    job https_client_cert "${target[verify]}" "${https[*]}" \
        "tls_config: {ca_file: $work/ca.crt, cert_file: $work/client.crt, key_file: $work/client.key}"
    job https_no_client_cert "${target[verify]}" "${https[*]}" "$tls"
} > "$work/prometheus.yml"

start_server prometheus /-/ready "$prometheus" --config.file="$work/prometheus.yml" \
    --storage.tsdb.path="$work/data" --web.listen-address="127.0.0.1:{PORT}" \
    --enable-feature=native-histograms --log.level=warn

start_proc "$work/checker.out" /usr/bin/python3 "$here/check_http_e2e.py" "http://127.0.0.1:$port" --wait 30
checker=$last_pid
status=0
wait "$checker" || status=$?
cat "$work/checker.out"
# No password in any exporter's log.
if grep -qF -e "$password" -e 'not the password' "$work"/exporter-*.log; then
    echo "FAIL: a password in an exporter's log"
    status=1
fi
exit "$status"
