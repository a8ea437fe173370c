#!/usr/bin/python3
"""Prometheus stored every pushed series with its value exactly.

  check_pushed.py PROMETHEUS_URL JOB PUSHED_TEXT [NAME=VALUE ...]

PUSHED_TEXT is what was pushed to the gateway for JOB with the grouping
labels NAME=VALUE; Prometheus scrapes the gateway with honor_labels: true,
so each series must be stored with its own labels, job and the grouping
labels (an empty value is no label at all, as Prometheus stores it), and
the value parsed from the pushed text. Waits (bounded) for the scrapes.
"""
import json
import math
import subprocess
import sys
import time

from prometheus_client.parser import text_string_to_metric_families

base, job, pushed = sys.argv[1], sys.argv[2], sys.argv[3]
grouping = dict(arg.split("=", 1) for arg in sys.argv[4:])
grouping["job"] = job
grouping = {k: v for k, v in grouping.items() if v != ""}

expected = {}
with open(pushed, encoding="utf-8") as f:
    for family in text_string_to_metric_families(f.read()):
        for s in family.samples:
            labels = {k: v for k, v in s.labels.items() if v != ""}
            labels.update(grouping)
            labels["__name__"] = s.name
            expected[tuple(sorted(labels.items()))] = s.value


def stored():
    out = subprocess.run(["curl", "-sS", "--fail", "--max-time", "5", "-G", base + "/api/v1/query",
                          "--data-urlencode", 'query={job="%s"}' % job], capture_output=True, timeout=10)
    if out.returncode != 0:
        return {}
    result = json.loads(out.stdout)["data"]["result"]
    return {tuple(sorted(r["metric"].items())): float(r["value"][1]) for r in result}


deadline = time.monotonic() + 30
while True:
    have = stored()
    missing = [k for k in expected if k not in have]
    if not missing or time.monotonic() > deadline:
        break
    time.sleep(0.5)
bad = 0
for key, value in expected.items():
    got = have.get(key)
    if got is None or not (got == value or (math.isnan(got) and math.isnan(value))):
        print(f"stored {got!r}, pushed {value!r}: {dict(key)}")
        bad += 1
print(f"prometheus: {len(expected) - bad} of {len(expected)} pushed series stored exactly")
sys.exit(1 if bad or not expected else 0)
