#!/usr/bin/env bash
# Builds and runs every test suite:
#   release   optimised build: unit tests, promtool, packaging and install
#             checks (shared and static, the README's steps), the HTTP
#             exporter (slow clients too), textfiles read by a real
#             node_exporter, pushes to a real Pushgateway, a real
#             Prometheus server scraping over loopback, and libmexpo-http
#             (HTTPS, basic auth, hostile clients, a load run)
#   sanitize  AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer
#             too), built with GCC; sanitize-clang the same built with clang
#   tsan      ThreadSanitizer (clang): threads writing distinct buffers,
#             threads pushing to the gateway at once, threads scraping a
#             libmexpo-http server of several threads, and a registry and
#             native histogram state updated, scraped and changed by many
#             threads at once
#   fuzz      a short run of the fuzzers (MEXPO_FUZZ_SECONDS, default 20)
# Progress (apt, cmake, compiler, ctest) goes to build/logs/; the screen gets
# each suite's failures in full, the log of whatever failed, one line per
# suite and a closing line. Exits non-zero when anything failed. Every build
# here treats compiler warnings as errors.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log
started=$SECONDS

# In a subshell: require_packages exits when it cannot install, and its
# message (the apt-get line to run) must reach the screen with the log.
# locales: the locale sources the locale test compiles with localedef.
# python3-prometheus-client: the client library's parser, which the delivery
# tests read expositions with. protobuf-compiler, libprotobuf-dev (the
# timestamp.proto metrics.proto imports), python3-protobuf and
# golang-github-prometheus-client-model-dev (metrics.proto): the reader of
# protobuf buffers in tests/protobuf. libmicrohttpd-dev, libgnutls28-dev,
# zlib1g-dev, libyaml-dev, libcrypt-dev: libmexpo-http; openssl: the test
# certificates its TLS tests make.
if ! ( require_packages cmake make g++ pkg-config nlohmann-json3-dev libgtest-dev prometheus valgrind \
           curl python3 python3-prometheus-client libmicrohttpd-dev zlib1g-dev clang libclang-rt-14-dev \
           libgnutls28-dev libyaml-dev libcrypt-dev openssl \
           util-linux locales libcurl4-openssl-dev prometheus-node-exporter prometheus-pushgateway \
           protobuf-compiler libprotobuf-dev python3-protobuf golang-github-prometheus-client-model-dev &&
       require_decimal_comma_locale ) > "$logs/packages.log" 2>&1; then
    echo "packages: FAILED ($logs/packages.log):"
    cat "$logs/packages.log"
    echo "run-tests: 0 passed, 1 failed (packages), $((SECONDS - started)) s"
    exit 1
fi
jobs=$(build_jobs)

passed=0 failed=0 suites=0 suites_failed=()

# A suite's one line; counts go into the totals.
report() {
    local name="$1" p="$2" f="$3" note="$4"
    passed=$((passed + p)); failed=$((failed + f)); suites=$((suites + 1))
    [ "$f" -eq 0 ] || suites_failed+=("$name")
    echo "$name: $p passed, $f failed${note:+ ($note)}"
}

# run_suite NAME BUILD_DIR CMAKE_ARGS...: configure, build, ctest.
run_suite() {
    local name="$1" dir="$2"; shift 2
    local build_log="$logs/$name-build.log" test_log="$logs/$name-test.log" t0=$SECONDS
    if ! { cmake -S . -B "$dir" -DMEXPO_BUILD_TESTS=ON -DMEXPO_WARNINGS_AS_ERRORS=ON "$@" &&
           cmake --build "$dir" -j "$jobs"; } \
            > "$build_log" 2>&1; then
        echo "== $name: build FAILED ($build_log):"
        cat "$build_log"
        report "$name" 0 1 "build failed"
        return
    fi
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error > "$test_log" 2>&1
    local rc=$? total p f
    # ctest's own closing line: "100% tests passed, 0 tests failed out of 57"
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$test_log" | tail -n 1)
    f=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$test_log" | tail -n 1)
    if [ -z "$total" ] || [ -z "$f" ]; then
        total=0 f=1
    fi
    p=$((total - f))
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    if [ "$f" -ne 0 ]; then
        echo "== $name: tests FAILED ($test_log):"
        cat "$test_log"
    fi
    report "$name" "$p" "$f" "ctest; built and run in $((SECONDS - t0)) s"
}

run_suite release build/release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitize build/sanitize -DCMAKE_BUILD_TYPE=Debug -DMEXPO_SANITIZE=ON
# clang links C programs with the sanitizers' C runtime only: the examples and
# the C tests must link and run here too.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 CC=clang CXX=clang++ \
    run_suite sanitize-clang build/sanitize-clang -DCMAKE_BUILD_TYPE=Debug -DMEXPO_SANITIZE=ON
# Thread checks only: the examples and the other suites' tests stay out.
CC=clang CXX=clang++ run_suite tsan build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMEXPO_THREAD_SANITIZE=ON -DMEXPO_BUILD_EXAMPLES=OFF

t0=$SECONDS
fuzz_log="$logs/fuzz.log"
if ./scripts/run-fuzz.sh "${MEXPO_FUZZ_SECONDS:-20}" > "$fuzz_log" 2>&1; then
    fuzz_rc=0
else
    fuzz_rc=$?
fi
# run-fuzz.sh's closing line: "fuzzing: 3 passed, 0 failed"
fp=$(sed -n 's/^fuzzing: \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p' "$fuzz_log")
ff=$(sed -n 's/^fuzzing: \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p' "$fuzz_log")
fp=${fp:-0}; ff=${ff:-1}
if [ "$fuzz_rc" -ne 0 ] && [ "$ff" -eq 0 ]; then ff=1; fi
if [ "$ff" -ne 0 ]; then
    echo "== fuzz: FAILED ($fuzz_log):"
    cat "$fuzz_log"
fi
report fuzz "$fp" "$ff" "fuzzers; built and run in $((SECONDS - t0)) s"

# The closing line is the plain "N passed, N failed" that CI reads, alone.
if [ "$failed" -eq 0 ]; then
    echo "all $suites suites passed in $((SECONDS - started)) s"
    echo "run-tests: $passed passed, 0 failed"
    exit 0
fi
echo "failed: ${suites_failed[*]} ($((SECONDS - started)) s; logs in $logs/)"
echo "run-tests: $passed passed, $failed failed"
exit 1
