#!/bin/sh
# One random exposition of openmetrics_gen: its OpenMetrics text through the
# strict parser (check_openmetrics.py), equal to what the generator meant to
# write and to the text-format twin written by the same calls; the twin
# through promtool (promtool_check.sh: lint remarks on random names allowed).
#   openmetrics_check.sh GENERATOR SEED FAMILIES SERIES_PER_FAMILY
set -u
here=$(cd "$(dirname "$0")" && pwd)
gen=$1 seed=$2 families=$3 series=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$gen" "$seed" "$families" "$series" "$dir/x" || { echo "openmetrics_gen failed"; exit 1; }
/usr/bin/python3 "$here/check_openmetrics.py" --expect "$dir/x.json" --text-twin "$dir/x.prom" "$dir/x.om" ||
    exit 1
"$here/../checks/promtool_check.sh" cat "$dir/x.prom" || exit 1
