#!/usr/bin/python3
"""Checks what a real Prometheus stored from registry_exporter (see
registry_e2e.sh): the exporter's three servers (text only, OpenMetrics only,
every format: protobuf for this Prometheus, which ingests native
histograms), one job each.

  check_registry_e2e.py PROMETHEUS_URL EXPECT_JSON [--wait SECONDS]

Once every target is up and has been scraped three times (bounded wait),
for the latest stored samples:
- every "sample" of EXPECT_JSON, in every job (or those it names): exactly
  one series with those labels, its value the one put in, bit for bit;
- every "classic" histogram in its jobs: each _bucket's count (le read as a
  number, as each format spells it), _count and _sum exactly;
- every "native" histogram in its jobs: stored as a native histogram, its
  count and sum exact, and its buckets those of its schema holding the
  observations: index and boundaries computed here exactly (v is in
  bucket i when 2^((i-1)/2^s) < |v| <= 2^(i/2^s), decided with rationals),
  positive buckets (lower, upper], negative ones [lower, upper).
HTTP goes through curl, to loopback only.
"""
import json
import math
import sys
import time

from prometheus_api import api, fail, failures, native_index, query

JOBS = ["text", "openmetrics", "protobuf"]


def selector(name, job, labels=None):
    parts = [f'__name__="{name}"', f'job="{job}"'] + [f'{k}="{v}"' for k, v in (labels or {}).items()]
    return "{" + ",".join(parts) + "}"


def wait_for_scrapes(base, seconds):
    deadline = time.time() + seconds
    while True:
        counts = {}
        for r in query(base, "count_over_time(up[1m])"):
            counts[r["metric"]["job"]] = float(r["value"][1])
        ups = {r["metric"]["job"]: float(r["value"][1]) for r in query(base, "up")}
        if all(counts.get(j, 0) >= 3 and ups.get(j) == 1 for j in JOBS):
            return
        if time.time() > deadline:
            targets = api(base, "/api/v1/targets")["activeTargets"]
            raise RuntimeError(f"targets not up three times in {seconds} s: "
                               f"{[(t['labels']['job'], t['health'], t.get('lastError')) for t in targets]}")
        time.sleep(0.3)


def check_sample(base, e):
    for job in e.get("jobs", JOBS):
        got = query(base, selector(e["name"], job, e["labels"]))
        # Exactly these labels besides job and instance.
        got = [r for r in got if set(r["metric"]) - {"__name__", "job", "instance"} == set(e["labels"])]
        if len(got) != 1:
            fail(f"{job}: {e['name']}{e['labels']}: {len(got)} series stored")
            continue
        value = float(got[0]["value"][1])
        if value != e["value"] and not (math.isnan(value) and math.isnan(e["value"])):
            fail(f"{job}: {e['name']}{e['labels']}: stored {value!r}, put in {e['value']!r}")


def check_classic(base, e):
    name = e["name"]
    for job in e["jobs"]:
        buckets = {float(r["metric"]["le"]): float(r["value"][1]) for r in query(base, selector(name + "_bucket", job))}
        want = {float(b): float(n) for b, n in e["buckets"]}
        want[math.inf] = float(e["count"])
        if buckets != want:
            fail(f"{job}: {name}: buckets {sorted(buckets.items())}, put in {sorted(want.items())}")
        for suffix, value in (("_count", float(e["count"])), ("_sum", e["sum"])):
            got = [float(r["value"][1]) for r in query(base, selector(name + suffix, job))]
            if got != [value]:
                fail(f"{job}: {name}{suffix}: stored {got}, put in {value!r}")


def edge(i, schema):
    return 2.0 ** (i / (1 << schema)) if schema >= 0 else 2.0 ** (i * (1 << -schema))


def check_native(base, e):
    name, schema, observed = e["name"], e["schema"], e["observations"]
    for job in e["jobs"]:
        got = query(base, selector(name, job))
        if len(got) != 1 or "histogram" not in got[0]:
            fail(f"{job}: {name}: not one native histogram: {got}")
            continue
        h = got[0]["histogram"][1]
        total = 0.0
        for v in observed:
            total += v
        if int(h["count"]) != len(observed) or float(h["sum"]) != total:
            fail(f"{job}: {name}: count {h['count']} sum {h['sum']}, put in {len(observed)} and {total!r}")
        want = {}
        for v in observed:
            key = ("+" if v > 0 else "-", native_index(abs(v), schema))
            want[key] = want.get(key, 0) + 1
        stored = {}
        for rule, lower, upper, count in h.get("buckets", []):
            lower, upper = float(lower), float(upper)
            if upper > 0:
                i = round(math.log2(upper) * (1 << schema)) if schema >= 0 else round(math.log2(upper) / (1 << -schema))
                key, edges, wanted_rule = ("+", i), (edge(i - 1, schema), edge(i, schema)), 0
            else:
                i = round(math.log2(-lower) * (1 << schema)) if schema >= 0 else round(math.log2(-lower) / (1 << -schema))
                key, edges, wanted_rule = ("-", i), (-edge(i, schema), -edge(i - 1, schema)), 1
            if rule != wanted_rule:
                fail(f"{job}: {name}: bucket {key} has boundary rule {rule}, not {wanted_rule}")
            if not (math.isclose(lower, edges[0], rel_tol=1e-14) and math.isclose(upper, edges[1], rel_tol=1e-14)):
                fail(f"{job}: {name}: bucket {key}: edges {lower!r} {upper!r}, schema {schema} gives {edges}")
            stored[key] = int(float(count))
        if stored != want:
            fail(f"{job}: {name}: buckets {sorted(stored.items())}, the observations fall in {sorted(want.items())}")


def main():
    base, expect_path = sys.argv[1], sys.argv[2]
    wait = float(sys.argv[sys.argv.index("--wait") + 1]) if "--wait" in sys.argv else 30
    with open(expect_path, encoding="utf-8") as f:
        expected = json.load(f)
    wait_for_scrapes(base, wait)
    checks = {"sample": check_sample, "classic": check_classic, "native": check_native}
    for e in expected:
        checks[e["kind"]](base, e)
    if failures:
        print(f"check_registry_e2e: {len(failures)} failures")
        return 1
    print(f"check_registry_e2e: {len(expected)} expectations stored exactly by Prometheus, "
          f"scraped in the text format, OpenMetrics and protobuf")
    return 0


if __name__ == "__main__":
    sys.exit(main())
