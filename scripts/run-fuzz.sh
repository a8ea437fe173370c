#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them all side
# by side for SECONDS each (default 20), starting from the seed corpora;
# then replays each corpus once to check every OpenMetrics text the targets
# wrote with the strict parser (tests/openmetrics/check_openmetrics.py), and
# replays fuzz_api's to read every protobuf buffer it wrote with the protobuf
# runtime (tests/protobuf/read_delimited.py).
# A longer run, e.g. half an hour:  ./scripts/run-fuzz.sh 1800
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake make clang libclang-rt-14-dev nlohmann-json3-dev python3-prometheus-client \
    protobuf-compiler libprotobuf-dev python3-protobuf golang-github-prometheus-client-model-dev \
    pkg-config libmicrohttpd-dev libgnutls28-dev zlib1g-dev libyaml-dev libcrypt-dev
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
    fuzz_http:http:http.dict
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

# Every OpenMetrics text the fuzzers write, through the strict parser: each
# target's corpus replayed once with MEXPO_FUZZ_DUMP set (the targets that
# write OpenMetrics keep each text there, fuzz/om_dump.h), then the checker
# over all of them. Counted as one more result; it fails when the checker
# refuses a text, or when no target wrote one.
dumps="$out/openmetrics"
rm -rf "$dumps"
replay_failed=""
for entry in "${fuzzers[@]}"; do
    IFS=: read -r target seeds dict <<< "$entry"
    mkdir -p "$dumps/$target"
    MEXPO_FUZZ_DUMP="$dumps/$target" "$out/fuzz/$target" -runs=0 -rss_limit_mb=4096 \
        -artifact_prefix="$out/artifacts/$target-replay-" \
        "$out/corpus/$target" "fuzz/corpus/$seeds" > "$out/$target.replay.log" 2>&1 ||
        replay_failed="$replay_failed $target"
done
texts=$(find "$dumps" -type f -name '*.om' | wc -l)
verdict=ok
[ -z "$replay_failed" ] || { verdict=FAILED; echo "openmetrics texts: the replay of$replay_failed failed (its .replay.log)"; }
if [ "$texts" -eq 0 ]; then
    verdict=FAILED
    echo "openmetrics texts: no target wrote one"
elif ! /usr/bin/python3 tests/openmetrics/check_openmetrics.py "$dumps"/* > "$out/openmetrics.log" 2>&1; then
    verdict=FAILED
    echo "openmetrics texts: refused by the strict parser (all in $out/openmetrics.log, texts in $dumps):"
    grep -v ': not UTF-8: ' "$out/openmetrics.log" | head -20
    grep -m 3 ': not UTF-8: ' "$out/openmetrics.log" || true
fi
if [ "$verdict" = ok ]; then
    passed=$((passed + 1))
    echo "openmetrics texts: ok, $(tail -n 1 "$out/openmetrics.log" | sed 's/^check_openmetrics: //')"
else
    failed=$((failed + 1))
    echo "openmetrics texts: FAILED"
fi

# Every protobuf buffer fuzz_api writes (its corpus replayed once with
# MEXPO_FUZZ_PROTOBUF_DUMP set), read by the protobuf runtime through the
# Python module protoc writes for client_model's metrics.proto, as
# tests/protobuf builds it. One more result; it fails when a buffer does not
# decode, or when none was written.
pb_dumps="$out/protobuf"
pb_python="$out/protobuf-python"
proto=/usr/share/gocode/src/github.com/prometheus/client_model/io/prometheus/client/metrics.proto
rm -rf "$pb_dumps"
mkdir -p "$pb_dumps" "$pb_python"
pb_verdict=ok
if ! protoc -I/usr/include -I"$(dirname "$proto")" --python_out="$pb_python" "$proto" > "$out/protobuf.log" 2>&1; then
    pb_verdict=FAILED
    echo "protobuf buffers: protoc failed:"; cat "$out/protobuf.log"
elif ! MEXPO_FUZZ_PROTOBUF_DUMP="$pb_dumps" "$out/fuzz/fuzz_api" -runs=0 -rss_limit_mb=4096 \
        -artifact_prefix="$out/artifacts/fuzz_api-protobuf-replay-" "$out/corpus/fuzz_api" fuzz/corpus/api \
        > "$out/fuzz_api.protobuf-replay.log" 2>&1; then
    pb_verdict=FAILED
    echo "protobuf buffers: the replay of fuzz_api failed ($out/fuzz_api.protobuf-replay.log)"
elif ! PYTHONPATH="$pb_python" /usr/bin/python3 tests/protobuf/read_delimited.py --dir "$pb_dumps" \
        > "$out/protobuf.log" 2>&1; then
    pb_verdict=FAILED
    echo "protobuf buffers: refused by the protobuf runtime (buffers in $pb_dumps):"; head -20 "$out/protobuf.log"
fi
if [ "$pb_verdict" = ok ]; then
    passed=$((passed + 1))
    echo "protobuf buffers: ok, $(tail -n 1 "$out/protobuf.log" | sed 's/^protobuf: //')"
else
    failed=$((failed + 1))
    echo "protobuf buffers: FAILED"
fi
echo "fuzzing: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
