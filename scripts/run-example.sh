#!/usr/bin/env bash
# Builds the library and the example exporter, then prints this machine's
# metrics in the exposition format.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make g++ nlohmann-json3-dev
cmake -S . -B build/example -DCMAKE_BUILD_TYPE=Release -DMEXPO_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/example -j "$(build_jobs)" >/dev/null
exec build/example/examples/node_metrics
