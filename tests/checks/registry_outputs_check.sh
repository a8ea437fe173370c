#!/bin/sh
# A registry of every kind (registry_outputs) through each format's reference
# reader: the text format through promtool, OpenMetrics through the strict
# parser (and against its text twin), protobuf through the strict reader.
#   registry_outputs_check.sh REGISTRY_OUTPUTS READ_DELIMITED
set -u
here=$(cd "$(dirname "$0")" && pwd)
gen=$1 reader=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$gen" "$dir" || { echo "registry_outputs failed"; exit 1; }
"$here/promtool_check.sh" cat "$dir/metrics.prom" || exit 1
/usr/bin/python3 "$here/../openmetrics/check_openmetrics.py" --text-twin "$dir/metrics.prom" "$dir/metrics.om" || exit 1
/usr/bin/python3 "$reader" "$dir/metrics.pb" > "$dir/pb.txt" || { echo "the protobuf reader refused the buffer"; exit 1; }
families=$(wc -l < "$dir/pb.txt")
[ "$families" -eq "$(grep -c '^# TYPE' "$dir/metrics.prom")" ] ||
    { echo "protobuf: $families families, text: $(grep -c '^# TYPE' "$dir/metrics.prom")"; exit 1; }
"$here/promtool_check.sh" cat "$dir/process.prom" || exit 1
/usr/bin/python3 "$here/../openmetrics/check_openmetrics.py" "$dir/process.om" || exit 1
/usr/bin/python3 "$reader" "$dir/process.pb" > "$dir/process.txt" ||
    { echo "the protobuf reader refused the process metrics"; exit 1; }
[ "$(wc -l < "$dir/process.txt")" -eq 6 ] || { echo "process metrics: not 6 families"; exit 1; }
echo "registry outputs: text, OpenMetrics and protobuf ($families families, and the 6 process ones) read back"
