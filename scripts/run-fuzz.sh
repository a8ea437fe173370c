#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them all side
# by side for SECONDS each (default 20), starting from the seed corpora.
# A longer run, e.g. half an hour:  ./scripts/run-fuzz.sh 1800
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make clang libclang-rt-14-dev nlohmann-json3-dev
seconds="${1:-20}"
out=build/fuzz

# Every target as name:seed corpus under fuzz/corpus:dictionary under fuzz/
# (empty for none). A new target is added here and in fuzz/CMakeLists.txt.
fuzzers=(
    fuzz_labels:labels:json.dict
    fuzz_api:api:json.dict
    fuzz_readers:labels:json.dict
    fuzz_pairs:pairs:json.dict
    fuzz_numbers:numbers:
    fuzz_timestamps:timestamps:
    fuzz_negotiate:negotiate:accept.dict
    fuzz_expositions:expositions:
)

mkdir -p "$out"
# Build progress to a log, shown when the build fails.
if ! { CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DMEXPO_BUILD_FUZZERS=ON -DMEXPO_BUILD_EXAMPLES=OFF -DMEXPO_WARNINGS_AS_ERRORS=ON &&
       cmake --build "$out" -j "$(build_jobs)"; } > "$out/build.log" 2>&1; then
    cat "$out/build.log"
    echo "fuzzing: 0 passed, ${#fuzzers[@]} failed (build failed)"
    exit 1
fi
mkdir -p "$out/artifacts"

targets=()
pids=()
for entry in "${fuzzers[@]}"; do
    IFS=: read -r target seeds dict <<< "$entry"
    corpus="$out/corpus/$target"
    mkdir -p "$corpus"
    options=()
    [ -n "$dict" ] && options+=("-dict=fuzz/$dict")
    "$out/fuzz/$target" -max_total_time="$seconds" "${options[@]}" -print_final_stats=1 -rss_limit_mb=4096 \
        -artifact_prefix="$out/artifacts/$target-" "$corpus" "fuzz/corpus/$seeds" \
        > "$out/$target.log" 2>&1 &
    targets+=("$target")
    pids+=($!)
done
failed=0
passed=0
for i in "${!targets[@]}"; do
    target="${targets[$i]}"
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
