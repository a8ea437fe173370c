#!/usr/bin/env bash
# Builds and runs the benchmarks, with medians of 5 repetitions and the
# targets: the number texts alone against to_chars and snprintf, then mexpo
# against prometheus-cpp and a hand-written snprintf writer. Arguments go to
# both (a --benchmark_filter that matches none of one skips its summary).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make g++ nlohmann-json3-dev libbenchmark-dev prometheus-cpp-dev
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMEXPO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(build_jobs)" >/dev/null
for bench in number_bench exposition_bench; do
    build/bench/bench/$bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done
