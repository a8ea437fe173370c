#!/bin/sh
# The shared library must export the mexpo_ functions and nothing else.
set -eu
lib="$1"
all=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }')
others=$(printf '%s\n' "$all" | grep -v '^mexpo_' || true)
count=$(printf '%s\n' "$all" | grep -c '^mexpo_' || true)
if [ -n "$others" ]; then
    echo "exported symbols outside the C interface:"; printf '%s\n' "$others"; exit 1
fi
[ "$count" -eq 13 ] || { echo "expected 13 mexpo_ functions, found $count"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libmexpo.so.1" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
echo "exported: $count mexpo_ functions, soname $soname"
