#!/usr/bin/env bash
# Builds the library and the example exporters.
#   scripts/run-example.sh                    prints this machine's metrics once
#   scripts/run-example.sh --serve [ADDR:PORT] serves them over HTTP until Ctrl-C
#                                             (default 127.0.0.1:9100)
set -euo pipefail
cd "$(dirname "$0")/.."
serve=0
listen=127.0.0.1:9100
case "${1:-}" in
    "") ;;
    --serve) serve=1; listen=${2:-$listen} ;;
    *) echo "usage: $0 [--serve [ADDR:PORT]]" >&2; exit 2 ;;
esac
. scripts/packages.sh
require_packages cmake make g++ pkg-config nlohmann-json3-dev libmicrohttpd-dev libgnutls28-dev zlib1g-dev \
    libyaml-dev libcrypt-dev
cmake -S . -B build/example -DCMAKE_BUILD_TYPE=Release -DMEXPO_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/example -j "$(build_jobs)" >/dev/null
[ "$serve" -eq 1 ] || exec build/example/examples/node_metrics
echo "Try: curl -s http://$listen/metrics" >&2
exec build/example/examples/http_exporter --listen "$listen"
