#!/bin/sh
# The README's C usage example must compile as strict C99 against the
# built library, run cleanly, and write what the format's parser accepts.
#   readme_example.sh README INCLUDE_DIR LIBRARY
set -eu
readme="$1"; include_dir="$2"; lib="$3"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme" > "$work/example.c"
[ -s "$work/example.c" ] || { echo "no C example in $readme"; exit 1; }
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$include_dir" "$work/example.c" \
   -L"$(dirname "$lib")" -lmexpo -o "$work/example"
LD_LIBRARY_PATH="$(dirname "$lib")" "$work/example" > "$work/out" 2> "$work/err"
[ ! -s "$work/err" ] || { echo "the example reported:"; cat "$work/err"; exit 1; }
promtool check metrics < "$work/out" || { echo "promtool refused:"; cat "$work/out"; exit 1; }
echo "README example: $(wc -l < "$work/out") lines, accepted"
