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

# count BINARY WORKLOAD ARG: instructions per line of one run ("-" when the
# binary does not know the workload, as an older one may not)
count() {
    local runs=20 out lines total
    out=$(mktemp)
    lines=$(valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
                --toggle-collect='*measured_runs*' "$1" "$2" "$3" $runs 2>/dev/null) || lines=
    total=$(sed -n 's/^summary: *//p' "$out")
    rm -f "$out"
    if [ -z "$lines" ] || [ -z "$total" ]; then echo -; return; fi
    awk -v t="$total" -v l="$lines" -v r=$runs 'BEGIN { printf "%.1f", t / (l * r) }'
}

workloads=("W1 0" "W1_exposition 0" "W1_openmetrics 0" "W1_pairs 0" "W1_series 0" "W2 0" "H1 0" "W3 1" "W3 4" "W3 16" "W3 64" "W3_pairs 1" "W3_pairs 4"
           "W3_pairs 16" "W3_pairs 64" "W3_pairs_sorted 4" "W3_pairs_sorted 16"
           "W1/line/pairs 0" "W1/text/pairs 0" "W1/line/series 0" "W1/text/series 0" "W1/protobuf/series 0"
           "K1/line/series 0" "K1/text/series 0" "K1/protobuf/series 0"
           "H1/text/pairs 0" "H1/text/series 0" "H1/openmetrics/pairs 0" "H1/openmetrics/series 0"
           "H1/protobuf/pairs 0" "H1/protobuf/series 0")
declare -A per_line
printf '%-20s' workload; for b in "${binaries[@]}"; do printf ' %22s' "$(basename "$(dirname "$(dirname "$b")")")"; done; echo
for w in "${workloads[@]}"; do
    set -- $w
    printf '%-20s' "$1/$2"
    for i in "${!binaries[@]}"; do
        per_line[$i,$1/$2]=$(count "${binaries[$i]}" "$1" "$2")
        printf ' %22s' "${per_line[$i,$1/$2]}"
    done
    echo
done

# What one more label costs, from 4 to 16 labels: W3's names in its
# shuffled order (JSON and pairs) and the same pairs given in order.
echo
printf '%-20s' "per extra label"; for b in "${binaries[@]}"; do printf ' %22s' "$(basename "$(dirname "$(dirname "$b")")")"; done; echo
for w in W3 W3_pairs W3_pairs_sorted; do
    printf '%-20s' "$w 4->16"
    for i in "${!binaries[@]}"; do
        a=${per_line[$i,$w/4]} b=${per_line[$i,$w/16]}
        if [ "$a" = - ] || [ "$b" = - ]; then printf ' %22s' -; continue; fi
        printf ' %22s' "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b - a) / 12 }')"
    done
    echo
done
