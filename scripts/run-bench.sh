#!/usr/bin/env bash
# Builds and runs the benchmarks, with medians of 5 repetitions and the
# targets: the number texts alone against to_chars and snprintf, then mexpo
# against prometheus-cpp and a hand-written snprintf writer, then a scrape
# over libmexpo-http against the collection it serves: once as the system
# places the threads, once with the process held to one CPU (taskset), where
# a scrape's two thread wakeups cost a switch instead of a cross-CPU wakeup.
# Arguments go to all (a --benchmark_filter that matches none of one skips
# its summary).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make g++ nlohmann-json3-dev libbenchmark-dev prometheus-cpp-dev \
    pkg-config libmicrohttpd-dev libgnutls28-dev zlib1g-dev libyaml-dev libcrypt-dev util-linux
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMEXPO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(build_jobs)" >/dev/null
for bench in number_bench exposition_bench; do
    build/bench/bench/$bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done
echo "== http_bench, threads where the system puts them"
build/bench/bench/http_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
echo "== http_bench, the process on CPU $cpu alone"
taskset -c "$cpu" build/bench/bench/http_bench --benchmark_filter='Collect|Scrape|PingPong' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
