#!/usr/bin/env bash
# The load run (load.py) against the test exporter with four threads.
#   load_check.sh TEST_EXPORTER
set -euo pipefail
exporter=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../delivery/procs.sh"
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
start_proc "$work/exporter.log" "$exporter" --listen 127.0.0.1:0 --url-file "$work/url" --threads 4 --lifetime 120
pid=$last_pid
wait_until "$pid" 100 test -s "$work/url"
port=$(sed 's|.*:\([0-9]*\)/metrics$|\1|' "$work/url")
/usr/bin/python3 "$here/load.py" "$port" "$pid"
