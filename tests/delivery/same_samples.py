#!/usr/bin/python3
"""Every sample of the first exposition is in the second, with the same value.

  same_samples.py WRITTEN SERVED [MIN_SAMPLES]

Both are read with the client library's text parser, so label order and the
spelling of numbers (1.5e12, 1.5e+12) do not matter; NaN equals NaN.
"""
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def samples(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            found[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return found


written, served = samples(sys.argv[1]), samples(sys.argv[2])
least = int(sys.argv[3]) if len(sys.argv) > 3 else 1
bad = 0
for key, value in written.items():
    got = served.get(key)
    if got is None or not (got == value or (math.isnan(got) and math.isnan(value))):
        print(f"not served as written: {key[0]}{dict(key[1])} {value} (served: {got})")
        bad += 1
if len(written) < least:
    print(f"only {len(written)} samples written")
    bad += 1
sys.exit(1 if bad else 0)
