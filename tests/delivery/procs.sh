# Sourced by the delivery tests: free loopback ports, waits that are bounded,
# and the processes a test starts, each stopped by its PID on every way out.
#   start_proc LOG CMD...   starts CMD in the background; its PID in $last_pid
#   stop_procs              TERM, then KILL after 5 s, latest first
#   wait_until PID TENTHS CMD...  until CMD succeeds, while PID lives
#   free_port               a port the system has just handed out on 127.0.0.1
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
work=$(mktemp -d)
procs=()
stop_procs() {
    local i j pid
    for ((i = ${#procs[@]} - 1; i >= 0; i--)); do
        pid=${procs[i]}
        kill -TERM "$pid" 2>/dev/null || true
        for ((j = 0; j < 50; j++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    procs=()
}
procs_exit() {
    local rc=$?
    stop_procs
    if [ "$rc" -ne 0 ]; then
        for log in "$work"/*.log; do
            [ -s "$log" ] || continue
            echo "--- $(basename "$log") (last 20 lines)"; tail -n 20 "$log"
        done
    fi
    rm -rf "$work"
    exit "$rc"
}
trap procs_exit EXIT
trap 'exit 130' INT TERM
fail() { echo "FAIL: $*"; exit 1; }
start_proc() {
    local log="$1"; shift
    "$@" > "$log" 2>&1 &
    last_pid=$!
    procs+=("$last_pid")
}
wait_until() {
    local pid="$1" tenths="$2" i; shift 2
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        kill -0 "$pid" 2>/dev/null || { echo "process $pid exited early"; return 1; }
        sleep 0.1
    done
    echo "timed out waiting for: $*"; return 1
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# start_server NAME READY_PATH CMD... : CMD with {PORT} replaced by a free
# port, up to three tries (the port may be taken in between); sets $port.
start_server() {
    local name="$1" ready="$2" try; shift 2
    for try in 1 2 3; do
        port=$(free_port)
        start_proc "$work/$name.log" "${@//\{PORT\}/$port}"
        wait_until "$last_pid" 150 curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$port$ready" && return 0
        grep -q "address already in use" "$work/$name.log" && [ "$try" -lt 3 ] || fail "$name did not start"
    done
}
