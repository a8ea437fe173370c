#!/bin/sh
# Runs a command and feeds what it prints to promtool check metrics.
# Exit 0 is clean; exit 3 means only lint remarks (naming style, help
# texts), which are allowed for random names; anything else is a parse error.
# --strict allows one lint remark only: the kernel's camelCase field names in
# node_memory_* (as node_exporter names them, e.g. node_memory_MemTotal_bytes).
#   promtool_check.sh [--strict] COMMAND ARGS...
set -u
strict=0
[ "$1" = "--strict" ] && { strict=1; shift; }
out=$(mktemp); trap 'rm -f "$out" "$out.log"' EXIT
"$@" > "$out" || { echo "generator failed"; exit 1; }
promtool check metrics < "$out" > "$out.log" 2>&1
rc=$?
lines=$(wc -l < "$out")
camel="^node_memory_[A-Za-z0-9_]* metric names should be written in 'snake_case' not 'camelCase'\$"
if [ $rc -eq 0 ] || { [ $rc -eq 3 ] && [ $strict -eq 0 ] && ! grep -q "error while linting" "$out.log"; } ||
   { [ $rc -eq 3 ] && ! grep -qv "$camel" "$out.log"; }; then
    echo "promtool accepted $lines lines (exit $rc)"
    exit 0
fi
echo "promtool refused the exposition (exit $rc):"; head -20 "$out.log"
exit 1
