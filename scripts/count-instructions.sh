#!/usr/bin/env bash
# Instructions per line of each benchmark workload, counted by callgrind:
# repeatable for the same binary and inputs, unlike timings on a busy
# machine. With a second build directory, both are counted side by side.
#   scripts/count-instructions.sh [BUILD_DIR [OTHER_INSTRUCTION_COUNT_BINARY]]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make g++ nlohmann-json3-dev libbenchmark-dev prometheus-cpp-dev valgrind
dir="${1:-build/bench}"
if [ "$#" -lt 1 ]; then
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMEXPO_BUILD_BENCHMARKS=ON -DMEXPO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$dir" -j "$(build_jobs)" --target instruction_count >/dev/null
fi
binaries=("$dir/bench/instruction_count")
[ "$#" -ge 2 ] && binaries+=("$2")

# count BINARY WORKLOAD ARG: instructions per line of one run
count() {
    local runs=20 out lines total
    out=$(mktemp)
    lines=$(valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
                --toggle-collect='*measured_runs*' "$1" "$2" "$3" $runs 2>/dev/null)
    total=$(sed -n 's/^summary: *//p' "$out")
    rm -f "$out"
    awk -v t="$total" -v l="$lines" -v r=$runs 'BEGIN { printf "%.1f", t / (l * r) }'
}

printf '%-14s' workload; for b in "${binaries[@]}"; do printf ' %22s' "$(basename "$(dirname "$(dirname "$b")")")"; done; echo
for w in "W1 0" "W1_exposition 0" "W1_openmetrics 0" "W1_pairs 0" "W2 0" "H1 0" "W3 1" "W3 4" "W3 16" "W3 64" "W3_pairs 1" "W3_pairs 4" "W3_pairs 16" "W3_pairs 64"; do
    set -- $w
    printf '%-14s' "$1/$2"
    for b in "${binaries[@]}"; do printf ' %22s' "$(count "$b" "$1" "$2")"; done
    echo
done
