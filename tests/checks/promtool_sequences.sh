#!/bin/sh
# Feeds the texts that random call sequences leave in text-format exposition
# buffers (family_sequences, one text per seed) to promtool, each through
# promtool_check.sh.
#   promtool_sequences.sh GENERATOR FIRST_SEED COUNT CALLS [whole]
set -u
generator=$1 first=$2 count=$3 calls=$4 mode=${5:-}
here=$(dirname "$0")
seed=$first failed=0
while [ "$seed" -lt $((first + count)) ]; do
    if ! verdict=$("$here/promtool_check.sh" "$generator" "$seed" "$calls" $mode); then
        echo "seed $seed: $verdict"
        failed=$((failed + 1))
    fi
    seed=$((seed + 1))
done
echo "promtool accepted $((count - failed)) of $count sequences' texts"
[ "$failed" -eq 0 ]
