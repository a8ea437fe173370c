#!/usr/bin/env python3
"""Checks, through a Prometheus server's HTTP API, what it scraped.

  check_prometheus.py URL EXPECT_JSON JOB... [--wait SECONDS]

EXPECT_JSON is what the test exporter wrote (its job is "test_exporter");
every JOB must have been scraped. The checker waits (bounded) until every
job has two successful scrapes, then checks: every target up with no scrape
error; the test exporter's series exactly the expected ones (names, label
values, values; nothing missing, nothing extra); its sample count, HELP
and TYPE texts and timestamps; histogram_quantile over its histograms equal to the
value computed from their buckets. Of the http_exporter job: its node
metrics and its scrape-duration histogram. HTTP goes through curl, to loopback only.
"""
import json
import math
import subprocess
import sys
import time

TEST_JOB = "test_exporter"
# Series Prometheus adds to every target.
SYNTHETIC = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
             "scrape_samples_post_metric_relabeling", "scrape_series_added"}
QUANTILES = (0.0, 0.01, 0.25, 0.5, 0.9, 0.99, 1.0)

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def api(base, path, **params):
    args = ["curl", "-sS", "--fail-with-body", "--max-time", "10", "-G", base + path]
    for key, value in params.items():
        args += ["--data-urlencode", f"{key}={value}"]
    out = subprocess.run(args, capture_output=True, timeout=15)
    if out.returncode != 0:
        raise RuntimeError(f"{path} {params}: curl exit {out.returncode}: "
                           f"{out.stderr.decode(errors='replace')}{out.stdout[:500]!r}")
    doc = json.loads(out.stdout)
    if doc.get("status") != "success":
        raise RuntimeError(f"{path} {params}: {doc}")
    return doc["data"]


def query(base, expr):
    data = api(base, "/api/v1/query", query=expr)
    assert data["resultType"] == "vector", data
    return data["result"]


def number(text):
    return float(text)  # accepts NaN, +Inf, -Inf, -0


def same_number(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def key_of(labels):
    return tuple(sorted(labels.items()))


def show(key):
    return "{" + ", ".join(f"{k}={v!r}" for k, v in key) + "}"


def per_job(base, expr):
    return {r["metric"].get("job"): number(r["value"][1]) for r in query(base, expr)}


def wait_for_scrapes(base, jobs, seconds):
    """Until every job has two successful scrapes and none failed; bounded."""
    deadline = time.monotonic() + seconds
    while True:
        targets = api(base, "/api/v1/targets")["activeTargets"]
        for t in targets:
            if t["health"] == "down":
                fail(f"target {t['scrapeUrl']} is down: {t['lastError']}")
                return False
        ok = per_job(base, "sum_over_time(up[5m])")
        worst = per_job(base, "min_over_time(up[5m])")
        for job in jobs:
            if worst.get(job, 1) != 1:
                last = [t["lastError"] for t in targets if t["labels"]["job"] == job]
                fail(f"job {job}: a scrape failed (last error: {last!r})")
                return False
        if all(ok.get(job, 0) >= 2 for job in jobs):
            return True
        if time.monotonic() > deadline:
            fail(f"no two successful scrapes of every job within {seconds} s: {ok}")
            return False
        time.sleep(0.25)


def check_targets(base, jobs):
    targets = api(base, "/api/v1/targets")["activeTargets"]
    seen = {t["labels"]["job"] for t in targets}
    if seen != set(jobs):
        fail(f"targets are {sorted(seen)}, expected {sorted(jobs)}")
    for t in targets:
        if t["health"] != "up" or t["lastError"] != "":
            fail(f"target {t['scrapeUrl']}: health {t['health']}, lastError {t['lastError']!r}")
        if not t["scrapeUrl"].startswith("http://127.0.0.1:"):
            fail(f"target not on loopback: {t['scrapeUrl']}")
    samples = per_job(base, "scrape_samples_scraped")
    for job in jobs:
        if samples.get(job, 0) <= 0:
            fail(f"job {job}: no samples scraped")
    return samples


def check_series(base, expect, instance):
    wanted = {}
    for s in expect["series"]:
        labels = dict(s["labels"], __name__=s["name"], job=TEST_JOB, instance=instance)
        wanted[key_of(labels)] = number(s["value"])
    got = {}
    for r in query(base, f'{{job="{TEST_JOB}"}}'):
        if r["metric"]["__name__"] not in SYNTHETIC:
            got[key_of(r["metric"])] = number(r["value"][1])
    missing = [k for k in wanted if k not in got]
    extra = [k for k in got if k not in wanted]
    wrong = [k for k in wanted if k in got and not same_number(wanted[k], got[k])]
    for title, keys in (("missing", missing), ("unexpected", extra)):
        for k in keys[:10]:
            fail(f"{title} series {show(k)}")
        if len(keys) > 10:
            fail(f"... and {len(keys) - 10} more {title} series")
    for k in wrong[:10]:
        fail(f"series {show(k)}: value {got[k]!r}, expected {wanted[k]!r}")
    return len(got), len(wanted)


def check_timestamps(base, expect):
    for s in expect["series"]:
        if "timestamp_ms" not in s:
            continue
        result = query(base, f'timestamp({s["name"]}{{job="{TEST_JOB}"}})')
        got = [number(r["value"][1]) for r in result]
        if got != [s["timestamp_ms"] / 1000]:
            fail(f"{s['name']}: timestamps {got}, expected {s['timestamp_ms'] / 1000}")


def check_help(base, expect):
    for name, meta in expect["help"].items():
        entries = api(base, "/api/v1/metadata", metric=name).get(name, [])
        got = [(e["type"], e["help"]) for e in entries]
        if got != [(meta["type"], meta["help"])]:
            fail(f"metadata of {name}: {got!r}, expected {[(meta['type'], meta['help'])]!r}")


def expected_quantile(q, h):
    # Prometheus' rule: rank q * count; the first bucket holding the rank;
    # linear interpolation inside it, from 0 for the first bucket (unless its
    # bound is not above 0); the +Inf bucket gives the highest finite bound.
    bounds = [float(le) for le in h["le"]] + [math.inf]
    counts = [float(c) for c in h["counts"]] + [float(h["count"])]
    if len(bounds) < 2 or counts[-1] == 0:
        return math.nan
    rank = q * counts[-1]
    b = next((i for i in range(len(bounds) - 1) if counts[i] >= rank), len(bounds) - 1)
    if b == len(bounds) - 1:
        return bounds[-2]
    if b == 0 and bounds[0] <= 0:
        return bounds[0]
    start, end, count = 0.0, bounds[b], counts[b]
    if b > 0:
        start = bounds[b - 1]
        count -= counts[b - 1]
        rank -= counts[b - 1]
    return start + (end - start) * (rank / count if count else math.nan)


def check_histograms(base, expect, instance):
    checked = 0
    names = sorted({h["name"] for h in expect["histograms"]})
    for name in names:
        for q in QUANTILES:
            result = query(base, f'histogram_quantile({q}, {name}_bucket{{job="{TEST_JOB}"}})')
            got = {key_of(r["metric"]): number(r["value"][1]) for r in result}
            for h in (h for h in expect["histograms"] if h["name"] == name):
                key = key_of(dict(h["labels"], job=TEST_JOB, instance=instance))
                want = expected_quantile(q, h)
                if key not in got:
                    fail(f"histogram_quantile({q}, {name}_bucket) has no series {show(key)}")
                elif not same_number(got[key], want):
                    fail(f"histogram_quantile({q}, {name}_bucket{show(key)}) = {got[key]!r}, "
                         f"computed from the buckets: {want!r}")
                checked += 1
    return checked


def check_http_exporter(base, job):
    """The HTTP example: its node metrics, and a histogram of its own scrapes
    that histogram_quantile can use once it has seen a scrape."""
    names = {r["metric"]["__name__"] for r in query(base, f'group by (__name__) ({{job="{job}"}})')}
    for name in ("node_load1", "node_memory_MemTotal_bytes", "node_cpu_seconds_total", "node_uptime_seconds"):
        if name not in names:
            fail(f"job {job}: no {name}")
    # Histograms count every scrape so far: their counts never go back.
    for name in sorted(n for n in names if n.endswith(("_count", "_bucket"))):
        for r in query(base, f'resets({name}{{job="{job}"}}[5m])'):
            if number(r["value"][1]) != 0:
                fail(f"job {job}: {name}{r['metric']} went back {r['value'][1]} times")
    buckets = sorted(n for n in names if n.endswith("_bucket"))
    if not buckets:
        fail(f"job {job}: no histogram")
    for name in buckets:
        got = [number(r["value"][1]) for r in query(base, f'histogram_quantile(0.5, {name}{{job="{job}"}})')]
        if len(got) != 1 or not math.isfinite(got[0]) or got[0] < 0:
            fail(f"job {job}: histogram_quantile(0.5, {name}) = {got}")


def main():
    args = sys.argv[1:]
    wait = 30.0
    if "--wait" in args:
        i = args.index("--wait")
        wait = float(args[i + 1])
        del args[i:i + 2]
    base, expect_path, jobs = args[0], args[1], args[2:]
    with open(expect_path, encoding="utf-8") as f:
        expect = json.load(f)

    started = time.monotonic()
    if not wait_for_scrapes(base, jobs, wait):
        check_targets(base, jobs)
        return 1
    waited = time.monotonic() - started
    samples = check_targets(base, jobs)
    instance = next(t["labels"]["instance"] for t in api(base, "/api/v1/targets")["activeTargets"]
                    if t["labels"]["job"] == TEST_JOB)
    if samples.get(TEST_JOB) != expect["samples"]:
        fail(f"Prometheus scraped {samples.get(TEST_JOB)} samples, the exporter wrote {expect['samples']}")
    got, wanted = check_series(base, expect, instance)
    check_timestamps(base, expect)
    check_help(base, expect)
    quantiles = check_histograms(base, expect, instance)
    if "http_exporter" in jobs:
        check_http_exporter(base, "http_exporter")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(f"two scrapes of {', '.join(jobs)} after {waited:.1f} s; {got} of {wanted} series exact "
          f"({expect['bytes']} bytes a scrape); {len(expect['help'])} HELP and TYPE texts; "
          f"{quantiles} histogram_quantile values")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.TimeoutExpired, json.JSONDecodeError, KeyError, StopIteration,
            AssertionError) as e:
        print(f"FAIL: {type(e).__name__}: {e}")
        sys.exit(1)
