#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs all of them side
# by side for SECONDS each (default 20), starting from the seed corpora.
# A longer run, e.g. half an hour:  ./scripts/run-fuzz.sh 1800
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make clang libclang-rt-14-dev nlohmann-json3-dev
seconds="${1:-20}"
out=build/fuzz
mkdir -p "$out"
# Build progress to a log, shown when the build fails.
if ! { CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DMEXPO_BUILD_FUZZERS=ON -DMEXPO_BUILD_EXAMPLES=OFF &&
       cmake --build "$out" -j "$(build_jobs)"; } > "$out/build.log" 2>&1; then
    cat "$out/build.log"
    echo "fuzzing: 0 passed, 3 failed (build failed)"
    exit 1
fi
mkdir -p "$out/artifacts"

declare -A seeds=([fuzz_labels]=labels [fuzz_api]=api [fuzz_readers]=labels [fuzz_pairs]=pairs)
pids=()
for target in fuzz_labels fuzz_api fuzz_readers fuzz_pairs; do
    corpus="$out/corpus/$target"
    mkdir -p "$corpus"
    "$out/fuzz/$target" -max_total_time="$seconds" -dict=fuzz/json.dict -print_final_stats=1 -rss_limit_mb=4096 \
        -artifact_prefix="$out/artifacts/$target-" "$corpus" "fuzz/corpus/${seeds[$target]}" \
        > "$out/$target.log" 2>&1 &
    pids+=($!)
done
failed=0
passed=0
for i in 0 1 2 3; do
    target=$(echo fuzz_labels fuzz_api fuzz_readers fuzz_pairs | cut -d' ' -f$((i + 1)))
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log")
        echo "$target: ok, $runs executions, corpus of $(ls "$out/corpus/$target" | wc -l) inputs"
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "$target: FAILED"; grep -E "broken promise|ERROR|runtime error|differ|Test unit written" "$out/$target.log" | head -10
    fi
done
echo "fuzzing: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
