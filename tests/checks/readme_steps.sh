#!/usr/bin/env bash
# The README's own steps, run as written with /opt/... and the build and
# program names pointed into a scratch directory:
#   static      a static build installed, a C program linked through
#               pkg-config --static (the README's first C example); it runs,
#               promtool takes its output, it needs no libmexpo.so; the CMake
#               consumers build against the same static install
#   http-*      the README's scrape endpoint example built with its CMake and
#               its pkg-config steps against the same install, started on a
#               free port and scraped by curl (plain, then OpenMetrics)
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
# The README's scrape endpoint against the static libraries, through pkg-config --static.
block http-example > "$work/static_exporter.c"
PKG_CONFIG_PATH="$work/static/lib/pkgconfig" sh -c 'cc "$1" $(pkg-config --static --cflags --libs mexpo-http) -o "$2"' \
    sh "$work/static_exporter.c" "$work/static_exporter" > "$work/static-http.log" 2>&1 ||
    fail "the static scrape endpoint does not link: $(tail -n 5 "$work/static-http.log")"
if ldd "$work/static_exporter" | grep -q libmexpo; then fail "the static scrape endpoint loads a libmexpo .so"; fi
start_proc "$work/static_exporter.log" "$work/static_exporter" 127.0.0.1:0
wait_until "$last_pid" 100 grep -q '^serving http://' "$work/static_exporter.log"
curl -sf --max-time 5 "$(sed -n 's/^serving //p' "$work/static_exporter.log")" | grep -qx 'queue_jobs 3' ||
    fail "the static scrape endpoint does not serve its gauge"
echo "static: libmexpo.a linked from C through pkg-config --static and from CMake; all ran; libmexpo-http.a served"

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

# ---- Scrape endpoint, against the same install ------------------------------------
for how in cmake pkg-config; do
    dir="$work/exporter-$how"
    mkdir -p "$dir"
    block http-example > "$dir/my_exporter.c"
    [ "$how" = cmake ] && block http-cmake > "$dir/CMakeLists.txt"
    [ "$how" = cmake ] && steps=http-cmake-build || steps=http-pkg-config
    # The run line starts the server in the background on a free port; its
    # exit status lands in exit.status.
    run_steps "$steps" "$dir" "s|/opt/mexpo|$work/prefix|g; s|^\(\./[a-z/_]*my_exporter\) 127.0.0.1:9100\$|{ \1 127.0.0.1:0 > served.url \& echo \$! > server.pid; wait \$!; echo \$? > exit.status; } \&|"
    for _ in $(seq 50); do [ -s "$dir/server.pid" ] && break; sleep 0.1; done
    pid=$(cat "$dir/server.pid")
    procs+=("$pid")
    wait_until "$pid" 100 grep -q '^serving http://' "$dir/served.url" || fail "$how: the exporter did not start"
    url=$(sed -n 's/^serving //p' "$dir/served.url")
    curl -sf --max-time 5 "$url" > "$dir/text" || fail "$how: no answer from $url"
    grep -qx 'queue_jobs 3' "$dir/text" && grep -q '^mexpo_http_scrapes_total{code="200"} 0$' "$dir/text" ||
        fail "$how: the scrape holds: $(head -5 "$dir/text")"
    curl -sf --max-time 5 -H 'Accept: application/openmetrics-text;version=1.0.0' "$url" > "$dir/om" &&
        tail -n 1 "$dir/om" | grep -qx '# EOF' && grep -q '^mexpo_http_scrapes_total{code="200"} 1$' "$dir/om" ||
        fail "$how: the OpenMetrics scrape holds: $(cat "$dir/om")"
    kill -TERM "$pid"
    for _ in $(seq 50); do [ -s "$dir/exit.status" ] && break; sleep 0.1; done
    [ "$(cat "$dir/exit.status" 2>/dev/null)" = 0 ] || fail "$how: the exporter did not exit 0 on SIGTERM"
done
echo "http: the README's exporter built with CMake (mexpo::http) and pkg-config (mexpo-http); both served"
