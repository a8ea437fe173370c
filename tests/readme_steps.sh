#!/usr/bin/env bash
# The README's own steps, run as written with /opt/... and the build and
# program names pointed into a scratch directory:
#   static      a static build installed, a C program linked through
#               pkg-config --static (the README's first C example); it runs,
#               promtool takes its output, it needs no libmexpo.so; the CMake
#               consumers build against the same static install
#   push-*      the built project installed, the README's push example built
#               with its CMake and its pkg-config steps, each pushing to a
#               real Pushgateway that then holds the pushed group, and built
#               from the static archives through pkg-config --static
#   readme_steps.sh README SOURCE_DIR BUILD_DIR PUSHGATEWAY
set -euo pipefail
readme="$1"; source_dir="$2"; build_dir="$3"; pushgateway="$4"
. "$source_dir/tests/delivery/procs.sh"

# block NAME: the fenced block after "<!-- steps: NAME -->".
block() {
    awk -v want="<!-- steps: $1 -->" '
        $0 == want { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside' "$readme"
}
# run_steps NAME DIR SED-SCRIPT: the sh block NAME, rewritten, run in DIR.
run_steps() {
    block "$1" | sed "$3" > "$work/$1.sh"
    [ -s "$work/$1.sh" ] || fail "no steps '$1' in $readme"
    (cd "$2" && bash -euo pipefail "$work/$1.sh") > "$work/$1.log" 2>&1 ||
        fail "the README's '$1' steps failed: $(tail -n 15 "$work/$1.log")"
}

# ---- Static -------------------------------------------------------------------
awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme" > "$work/my_exporter.c"
run_steps static "$source_dir" "s|/opt/mexpo-static|$work/static|g; s|build-static|$work/build-static|g; s|my_exporter|$work/my_exporter|g"
grep -q '^MEXPO_WARNINGS_AS_ERRORS:BOOL=OFF$' "$work/build-static/CMakeCache.txt" ||
    fail "warnings are errors in a user's build"
test -f "$work/static/lib/libmexpo.a" || test -f "$work/static/lib64/libmexpo.a" || fail "no libmexpo.a installed"
# The whole output is read before grep looks at it: grep -q stops at its
# first match, and under pipefail the writer's broken pipe would fail the line.
if grep -q libmexpo <<< "$(ldd "$work/my_exporter")"; then fail "the static program loads libmexpo.so"; fi
"$work/my_exporter" > "$work/static.out" 2> "$work/static.err" && [ ! -s "$work/static.err" ] ||
    fail "the static program failed: $(cat "$work/static.err")"
promtool check metrics < "$work/static.out" > /dev/null 2>&1 || fail "promtool refused the static program's output"
cmake -S "$source_dir/tests/consumer" -B "$work/consumer-static" -DCMAKE_PREFIX_PATH="$work/static" \
    > "$work/consumer-static.log" 2>&1 && cmake --build "$work/consumer-static" >> "$work/consumer-static.log" 2>&1 ||
    fail "CMake consumers against the static library: $(tail -n 15 "$work/consumer-static.log")"
"$work/consumer-static/consumer" > /dev/null && "$work/consumer-static/cpp_consumer" > /dev/null ||
    fail "CMake consumers of the static library failed"
echo "static: libmexpo.a linked from C through pkg-config --static and from CMake; all ran"

# ---- Push, against the installed shared libraries -------------------------------
cmake --install "$build_dir" --prefix "$work/prefix" > /dev/null
start_server pushgateway /-/ready "$pushgateway" --web.listen-address=127.0.0.1:{PORT} \
    --persistence.file="$work/pushgateway.data" --log.level=warn
gateway="http://127.0.0.1:$port"
pushed() {  # the README example's group holds its gauge
    local page
    page=$(curl -sf --max-time 5 "$gateway/metrics") &&
        grep -qx 'backup_last_success_unixtime{instance="db-1",job="backup"} 1.7e+09' <<< "$page"
}
for how in cmake pkg-config; do
    mkdir -p "$work/job-$how"
    block push-example > "$work/job-$how/my_job.c"
    [ "$how" = cmake ] && block push-cmake > "$work/job-$how/CMakeLists.txt"
    curl -sf --max-time 5 -X DELETE "$gateway/metrics/job/backup/instance/db-1" > /dev/null
    for _ in $(seq 50); do pushed || break; sleep 0.1; done
    pushed && fail "the gateway still holds the group"
    [ "$how" = cmake ] && steps=push-cmake-build || steps=push-pkg-config
    run_steps "$steps" "$work/job-$how" "s|/opt/mexpo|$work/prefix|g; s|http://127.0.0.1:9091|$gateway|g"
    pushed || fail "$how: the pushed group is not in the gateway: $(curl -s "$gateway/metrics" | grep backup)"
done
echo "push: the README's example built with CMake (mexpo::push) and pkg-config (mexpo-push); both pushed"

# ---- Push, the static archives through pkg-config --static ----------------------
mkdir -p "$work/job-static"
block push-example > "$work/job-static/my_job.c"
curl -sf --max-time 5 -X DELETE "$gateway/metrics/job/backup/instance/db-1" > /dev/null
for _ in $(seq 50); do pushed || break; sleep 0.1; done
run_steps push-static "$work/job-static" "s|/opt/mexpo-static|$work/static|g; s|http://127.0.0.1:9091|$gateway|g"
if grep -q libmexpo <<< "$(ldd "$work/job-static/my_job")"; then fail "the static push program loads libmexpo"; fi
pushed || fail "static: the pushed group is not in the gateway"
echo "push: libmexpo-push.a linked through pkg-config --static; it pushed"
