#!/usr/bin/env bash
# The HTTP exporter against slow clients: 500 connections from 127.0.0.1,
# each sending its request one byte a second (and reopened when the exporter
# closes it), for longer than the exporter's idle timeout. Meanwhile every
# scrape from 127.0.0.2 must be answered within a second, and the
# exporter's memory and open files must stay bounded.
#   slow_clients_check.sh EXPORTER
set -euo pipefail
exporter=$1
export no_proxy=127.0.0.1,127.0.0.2 NO_PROXY=127.0.0.1,127.0.0.2
dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -s "$dir/stderr" ] && tail -5 "$dir/stderr" | sed 's/^/  exporter: /'
    [ -s "$dir/attack.log" ] && tail -5 "$dir/attack.log" | sed 's/^/  attacker: /'
    exit 1
}

"$exporter" --listen 127.0.0.1:0 2>"$dir/stderr" &
pid=$!
pids+=("$pid")
port=
for _ in $(seq 100); do
    port=$(sed -n 's|^http_exporter: listening on http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' "$dir/stderr")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || fail "no 'listening on' line within 10 s"
url="http://127.0.0.1:$port/metrics"
probe() { curl -s --interface 127.0.0.2 --max-time 1 -o /dev/null -w '%{http_code} %{time_total}' "$url"; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }

[ "$(probe | cut -d' ' -f1)" = 200 ] || fail "no answer before the attack"
rss_before=$(rss_kb)

# The attacker: 500 sockets bound to 127.0.0.1, one byte each per second for
# 14 s (the idle timeout is 10 s), every closed one reopened the next round.
/usr/bin/python3 - "$port" > "$dir/attack.log" 2>&1 <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
request = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100
socks = [None] * 500
sent = [0] * 500
opened = reopened = 0
peak_open = 0
end = time.monotonic() + 14
while time.monotonic() < end:
    round_start = time.monotonic()
    alive = 0
    for i in range(len(socks)):
        if socks[i] is None:
            try:
                s = socket.socket()
                s.bind(("127.0.0.1", 0))
                s.settimeout(0.2)
                s.connect(("127.0.0.1", port))
                s.setblocking(False)
                socks[i], sent[i] = s, 0
                opened += 1
            except OSError:
                s.close()
                continue
        try:
            socks[i].send(request[sent[i] % len(request):][:1])
            sent[i] += 1
            alive += 1
        except OSError:
            socks[i].close()
            socks[i] = None
            reopened += 1
    peak_open = max(peak_open, alive)
    time.sleep(max(0.0, 1.0 - (time.monotonic() - round_start)))
print(f"attacker: {opened} connections opened, {reopened} found closed, at most {peak_open} sending at once")
PY
attacker=$!
pids+=("$attacker")
sleep 2  # the attack is under way

probes=0 worst=0 rss_max=$rss_before fds_max=0
while kill -0 "$attacker" 2>/dev/null; do
    read -r code seconds <<< "$(probe || true)"
    [ "$code" = 200 ] || fail "probe $probes from 127.0.0.2: status '$code' after ${seconds:-?} s"
    worst=$(awk -v a="$worst" -v b="$seconds" 'BEGIN { print (b > a) ? b : a }')
    probes=$((probes + 1))
    r=$(rss_kb); [ "$r" -gt "$rss_max" ] && rss_max=$r
    f=$(fds); [ "$f" -gt "$fds_max" ] && fds_max=$f
    sleep 0.3
done
wait "$attacker" || fail "the attacker failed: $(tail -3 "$dir/attack.log")"
[ "$probes" -ge 10 ] || fail "only $probes probes during the attack"
grep -q "attacker: [0-9]* connections opened" "$dir/attack.log" || fail "attacker: $(cat "$dir/attack.log")"
# Bounded: the connection limit's worth of files, and memory growth well
# below what 500 held connections with their buffers would take.
[ "$fds_max" -le 300 ] || fail "$fds_max open files during the attack"
[ $((rss_max - rss_before)) -le 32768 ] || fail "memory grew from $rss_before kB to $rss_max kB"
echo "$(cat "$dir/attack.log"); $probes probes from 127.0.0.2 all answered, slowest ${worst} s;" \
     "exporter at most $fds_max open files, memory $rss_before -> $rss_max kB"
