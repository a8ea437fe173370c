#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build with warnings as
# errors (with the packaging, install and parser checks), and a build under
# AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer included);
# then a short run of the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# locales: the locale sources the locale test compiles with localedef.
require_packages cmake make g++ pkg-config nlohmann-json3-dev libgtest-dev prometheus valgrind curl \
    libmicrohttpd-dev zlib1g-dev locales
require_decimal_comma_locale
jobs=$(build_jobs)

run_suite() {
    dir="$1"; shift
    echo "== $dir"
    cmake -S . -B "$dir" -DMEXPO_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DMEXPO_SANITIZE=ON

./scripts/run-fuzz.sh "${MEXPO_FUZZ_SECONDS:-20}"
