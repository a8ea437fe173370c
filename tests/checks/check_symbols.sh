#!/bin/sh
# The shared library must export the mexpo_ functions and nothing else; the
# push library, when given, its four mexpo_push functions and nothing else;
# the http library, when given, its mexpo_http functions and nothing else.
#   check_symbols.sh LIBMEXPO [LIBMEXPO_PUSH [LIBMEXPO_HTTP]]
set -eu
lib="$1"; push_lib="${2:-}"; http_lib="${3:-}"
all=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }')
others=$(printf '%s\n' "$all" | grep -v '^mexpo_' || true)
count=$(printf '%s\n' "$all" | grep -c '^mexpo_' || true)
if [ -n "$others" ]; then
    echo "exported symbols outside the C interface:"; printf '%s\n' "$others"; exit 1
fi
[ "$count" -eq 87 ] || { echo "expected 87 mexpo_ functions, found $count"; exit 1; }
# The functions of 1.0 keep their version node; those added later have their own.
versioned=$(nm -D --defined-only "$lib" | awk '$3 ~ /^mexpo_/ { print $3 }')
for f in mexpo_emit_sample mexpo_escape_label_value; do
    printf '%s\n' "$versioned" | grep -qx "$f@@MEXPO_1.0" || { echo "$f is not in MEXPO_1.0"; exit 1; }
done
for f in mexpo_emit_sample_labels mexpo_emit_histogram mexpo_emit_summary_labels; do
    printf '%s\n' "$versioned" | grep -qx "$f@@MEXPO_1.1" || { echo "$f is not in MEXPO_1.1"; exit 1; }
done
for f in mexpo_buffer_last_error mexpo_write_textfile mexpo_negotiate mexpo_content_type mexpo_series_create \
         mexpo_series_create_json mexpo_series_free mexpo_series_text mexpo_emit_series \
         mexpo_negotiate_among mexpo_native_bucket_index; do
    printf '%s\n' "$versioned" | grep -qx "$f@@MEXPO_1.2" || { echo "$f is not in MEXPO_1.2"; exit 1; }
done
for f in mexpo_last_error_code mexpo_buffer_last_error_code mexpo_error_message mexpo_bounds_create \
         mexpo_emit_series_counter mexpo_emit_series_histogram mexpo_emit_series_native_histogram \
         mexpo_registry_write mexpo_counter_inc mexpo_observe; do
    printf '%s\n' "$versioned" | grep -qx "$f@@MEXPO_1.3" || { echo "$f is not in MEXPO_1.3"; exit 1; }
done
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libmexpo.so.1" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
echo "exported: $count mexpo_ functions, soname $soname"
if [ -n "$push_lib" ]; then
    got=$(nm -D --defined-only "$push_lib" | awk '$2 != "A" { print $3 }' | sort | tr '\n' ' ')
    want="mexpo_push@@MEXPO_PUSH_1.0 mexpo_push_delete@@MEXPO_PUSH_1.0 mexpo_push_last_error@@MEXPO_PUSH_1.0 mexpo_push_last_error_code@@MEXPO_PUSH_1.3 "
    [ "$got" = "$want" ] || { echo "the push library exports: $got"; exit 1; }
    soname=$(readelf -d "$push_lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
    [ "$soname" = "libmexpo-push.so.1" ] || { echo "unexpected push SONAME '$soname'"; exit 1; }
    echo "push library exports its 4 functions, soname $soname"
fi
if [ -n "$http_lib" ]; then
    got=$(nm -D --defined-only "$http_lib" | awk '$2 != "A" { print $3 }' | sort | tr '\n' ' ')
    # mexpo_http_server_start: the handler of 1.3 by default, the first one's
    # for programs built before.
    want=$(for f in mexpo_http_last_error mexpo_http_last_error_detail mexpo_http_scrape_seconds_left \
                    mexpo_http_server_port mexpo_http_server_stop mexpo_http_server_url \
                    mexpo_http_server_write_metrics; do
               echo "$f@@MEXPO_HTTP_1.0"
           done
           echo "mexpo_http_server_start@@MEXPO_HTTP_1.3"
           echo "mexpo_http_server_start@MEXPO_HTTP_1.0")
    want=$(printf '%s\n' "$want" | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || { echo "the http library exports: $got"; echo "expected: $want"; exit 1; }
    soname=$(readelf -d "$http_lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
    [ "$soname" = "libmexpo-http.so.1" ] || { echo "unexpected http SONAME '$soname'"; exit 1; }
    needed=$(readelf -d "$lib" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    case "$needed" in *microhttpd*|*gnutls*|*yaml*|*libz.*|*crypt*)
        echo "libmexpo itself needs the http library's dependencies: $needed"; exit 1;; esac
    echo "http library exports its 8 functions (server_start in two versions), soname $soname; libmexpo needs none of its libraries"
fi
