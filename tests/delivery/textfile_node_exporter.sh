#!/usr/bin/env bash
# The real node_exporter's textfile collector reading files that
# mexpo_write_textfile wrote: every series of a file served with
# node_textfile_scrape_error 0, and while a file is rewritten a thousand
# times (a reader thread in the tool checking each read whole), every scrape
# has one whole text.
#   textfile_node_exporter.sh NODE_EXPORTER TEXTFILE_TOOL [CRON_EXAMPLE]
set -euo pipefail
node_exporter="$1"; tool="$2"; cron_example="${3:-}"
. "$(dirname "$0")/procs.sh"
textdir="$work/textfiles"
mkdir "$textdir"

start_server node_exporter /metrics "$node_exporter" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textdir" --web.listen-address=127.0.0.1:{PORT}
url="http://127.0.0.1:$port/metrics"
scrape() { curl -sf --max-time 5 "$url"; }
no_error() { grep -qx 'node_textfile_scrape_error 0' "$1" || fail "scrape error: $(grep '^node_textfile' "$1")"; }

# ---- One file of every kind of family ----------------------------------------
"$tool" write "$textdir/backup.prom" > "$work/written"
scrape > "$work/scrape"
no_error "$work/scrape"
"$(dirname "$0")/same_samples.py" "$work/written" "$work/scrape" 13 || fail "the file was not served whole"
ls -A "$textdir" | grep -qvx 'backup.prom' && fail "files besides backup.prom: $(ls -A "$textdir")"

# ---- A thousand rewrites, scraped all the while ------------------------------
"$tool" rewrite "$textdir/gen.prom" 1000 > "$work/rewrite.out" 2> "$work/rewrite.log" &
writer=$!
procs+=("$writer")
scrapes=0
while kill -0 "$writer" 2>/dev/null; do
    scrape > "$work/gen" || fail "scrape failed during the rewrites"
    no_error "$work/gen"
    # Generation g has 10 series when even, 400 when odd, all of value g.
    awk '
        /^textfile_generation / { g = $2 }
        /^textfile_series\{/ { n++; if ($2 != g) bad++ }
        /^textfile_complete / { done = 1 }
        END {
            if (g == "") exit 0   # scraped before the first write
            want = (g % 2 == 0) ? 10 : 400
            if (n != want || bad || !done) { printf "generation %s: %d series (want %d), %d values off\n", g, n, want, bad; exit 1 }
        }' "$work/gen" || fail "partial text served"
    scrapes=$((scrapes + 1))
done
wait "$writer" || fail "the rewrite tool failed: $(cat "$work/rewrite.log")"
[ "$scrapes" -ge 2 ] || fail "only $scrapes scrapes during the rewrites"
echo "rewrites: $(cat "$work/rewrite.out") by the reader thread, $scrapes whole scrapes"

# ---- The cron-style example ----------------------------------------------------
if [ -n "$cron_example" ]; then
    mkdir "$work/tree" "$work/tree/sub"
    head -c 1000 /dev/zero > "$work/tree/a"
    head -c 234 /dev/zero > "$work/tree/sub/b"
    "$cron_example" --output "$textdir/dir_usage.prom" "$work/tree" || fail "the example failed"
    scrape > "$work/cron"
    no_error "$work/cron"
    grep -qxF "dir_usage_files{path=\"$work/tree\"} 2" "$work/cron" || fail "example: files: $(grep '^dir_usage' "$work/cron")"
    grep -qxF "dir_usage_bytes{path=\"$work/tree\"} 1234" "$work/cron" || fail "example: bytes: $(grep '^dir_usage' "$work/cron")"
    grep -q '^dir_usage_last_run_unixtime [0-9]' "$work/cron" || fail "example: no last-run time"
fi
echo "node_exporter served every textfile series with node_textfile_scrape_error 0"
