#!/usr/bin/env bash
# Builds and runs the benchmarks, with medians of 5 repetitions and the
# targets: the number texts alone against to_chars and snprintf, then mexpo
# against prometheus-cpp and a hand-written snprintf writer, then exposition
# buffers against line buffers and prepared series of every kind against
# the calls that take labels (series_bench), then native
# histogram observations: the Go client's (bench/peers/go_native, built
# offline from Debian's Go packages) and mexpo's beside it, then the metric
# objects (registry, children, scrapes) beside the Go client's
# (bench/peers/go_metrics) and prometheus-cpp's, then a scrape
# over libmexpo-http against the collection it serves: once as the system
# places the threads, once with the process held to one CPU (taskset), where
# a scrape's two thread wakeups cost a switch instead of a cross-CPU wakeup.
# Arguments go to the Google Benchmark programs (a --benchmark_filter that
# matches none of one skips its summary).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make g++ nlohmann-json3-dev libbenchmark-dev prometheus-cpp-dev \
    golang-go golang-github-prometheus-client-golang-dev \
    pkg-config libmicrohttpd-dev libgnutls28-dev zlib1g-dev libyaml-dev libcrypt-dev util-linux
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMEXPO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(build_jobs)" >/dev/null
for bench in number_bench exposition_bench series_bench; do
    build/bench/bench/$bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done

# The Go client's native histogram Observe, built in GOPATH mode against the
# sources Debian installs under /usr/share/gocode (no module downloads).
go_scratch=$(mktemp -d)
trap 'rm -rf "$go_scratch"' EXIT
mkdir -p "$go_scratch/src/go_native"
cp bench/peers/go_native/main.go "$go_scratch/src/go_native/"
(cd "$go_scratch" && GO111MODULE=off GOFLAGS= GOPATH="/usr/share/gocode:$go_scratch" \
    GOCACHE="$go_scratch/cache" go build -o "$go_scratch/go_native" go_native)
echo "== native histogram Observe: the Go client, then mexpo (agg: aggregate ns per observation)"
"$go_scratch/go_native"
build/bench/bench/native_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
# The metric objects: the Go client's figures (bench/peers/go_metrics, built
# the same way) first, then metrics_bench, which prints them beside its own
# against the targets, with prometheus-cpp's.
mkdir -p "$go_scratch/src/go_metrics"
cp bench/peers/go_metrics/main.go "$go_scratch/src/go_metrics/"
(cd "$go_scratch" && GO111MODULE=off GOFLAGS= GOPATH="/usr/share/gocode:$go_scratch" \
    GOCACHE="$go_scratch/cache" go build -o "$go_scratch/go_metrics" go_metrics)
echo "== metric objects: the Go client, then mexpo and prometheus-cpp"
"$go_scratch/go_metrics" | tee "$go_scratch/go_metrics.txt"
build/bench/bench/metrics_bench --go-results="$go_scratch/go_metrics.txt" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true "$@"
echo "== http_bench, threads where the system puts them"
build/bench/bench/http_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
echo "== http_bench, the process on CPU $cpu alone"
taskset -c "$cpu" build/bench/bench/http_bench --benchmark_filter='Collect|Scrape|PingPong' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
