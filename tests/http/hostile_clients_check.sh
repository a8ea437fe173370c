#!/usr/bin/env bash
# Hostile and broken clients (hostile_clients.py) against the test exporter,
# plain and over TLS with basic auth, and a TLS 1.3 server verifying client
# certificates; run in the sanitizer builds too. Every exporter must then
# still answer, stop on SIGTERM with status 0, and have written no
# sanitizer report, password or hash to its log.
#   hostile_clients_check.sh TEST_EXPORTER
set -euo pipefail
exporter=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../delivery/procs.sh"
export no_proxy=127.0.0.1,127.0.0.2 NO_PROXY=127.0.0.1,127.0.0.2
password='hostile test pw'
"$here/make_certs.sh" "$work" "$password"
{ printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n'; cat "$work/users.yml"; } > "$work/auth.yml"
printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n  min_version: TLS13\n' \
    > "$work/verify.yml"

ports=()
names=(plain auth verify)
pids=()
for name in "${names[@]}"; do
    args=(--listen 127.0.0.1:0 --url-file "$work/$name.url" --lifetime 120)
    [ "$name" = plain ] || args+=(--web-config "$work/$name.yml")
    start_proc "$work/$name.log" "$exporter" "${args[@]}"
    pids+=("$last_pid")
    wait_until "$last_pid" 100 test -s "$work/$name.url"
    ports+=("$(sed 's|.*:\([0-9]*\)/metrics$|\1|' "$work/$name.url")")
done

status=0
/usr/bin/python3 -W ignore::DeprecationWarning "$here/hostile_clients.py" "${ports[@]}" "$work" "$password" || status=1

# Each exporter stops cleanly, and its log holds no report and no secret.
hash=$(sed -n 's/^  prometheus: //p' "$work/users.yml")
for i in "${!names[@]}"; do
    kill -TERM "${pids[$i]}"
    rc=0
    wait "${pids[$i]}" || rc=$?
    log="$work/${names[$i]}.log"
    [ "$rc" -eq 0 ] || { echo "FAIL: ${names[$i]} exporter exited with $rc"; status=1; }
    if grep -qE 'AddressSanitizer|LeakSanitizer|runtime error|ThreadSanitizer' "$log"; then
        echo "FAIL: a sanitizer report from the ${names[$i]} exporter:"; head -30 "$log"; status=1
    fi
    if grep -qF -e "$password" -e "${hash:7}" -e 'PRIVATE KEY' "$log"; then
        echo "FAIL: the ${names[$i]} exporter's log holds a secret"; status=1
    fi
done
procs=()
exit "$status"
