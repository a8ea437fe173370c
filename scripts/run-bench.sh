#!/usr/bin/env bash
# Builds and runs the benchmark: mexpo against prometheus-cpp and a
# hand-written snprintf writer, with medians of 5 repetitions and the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make g++ nlohmann-json3-dev libbenchmark-dev prometheus-cpp-dev
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMEXPO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(build_jobs)" >/dev/null
exec build/bench/bench/exposition_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true "$@"
