#!/usr/bin/python3
"""Checks what a Prometheus with native histograms stored from the test
exporter on libmexpo-http (see prometheus_http_e2e.sh and
http_test_exporter.c for the values), through its HTTP API.

  check_http_e2e.py PROMETHEUS_URL [--wait SECONDS]

Waits (bounded) until every target was scraped twice with the health it
should have, then for every job that is up: each series and value exactly,
the classic histogram's buckets under the le texts of its format, the
native histogram as a native one (protobuf) or its classic form (text,
OpenMetrics), the scrape timeout Prometheus sent as the fill saw it, and
on the HTTPS server the 401s the wrong passwords got, counted by the
server's own metrics. Down jobs must be down for the reason expected.
HTTP goes through curl, to loopback only.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from prometheus_api import api, fail, failures, query  # noqa: E402

UP = ["plain_text", "plain_openmetrics", "plain_protobuf", "plain_negotiated",
      "https_text", "https_openmetrics", "https_protobuf", "https_client_cert"]
# Down jobs and a part of the error each must show ("": any error; the
# server closes a connection without a client certificate).
DOWN = {"https_wrong_password": "401 Unauthorized", "https_no_password": "401 Unauthorized", "https_no_client_cert": ""}
# How each job's answers come: the classic le texts and whether the
# native histogram stays native.
NATIVE = {"plain_protobuf", "plain_negotiated", "https_protobuf", "https_client_cert"}
TEXT_LE = {"plain_text", "https_text"}


def targets(base):
    return {t["labels"]["job"]: t for t in api(base, "/api/v1/targets")["activeTargets"]}


def wait_for_targets(base, seconds):
    deadline = time.time() + seconds
    while True:
        found = targets(base)
        settled = all(
            job in found and found[job]["health"] == ("up" if job in UP else "down") for job in UP + list(DOWN))
        if settled:
            return found
        if time.time() > deadline:
            raise RuntimeError("targets not settled: " + ", ".join(
                f"{j}: {t['health']} {t.get('lastError', '')}" for j, t in sorted(found.items())))
        time.sleep(0.5)


def one_value(base, expr):
    result = query(base, expr)
    if len(result) != 1:
        fail(f"{expr}: {len(result)} series: {result}")
        return None
    return float(result[0]["value"][1])


def expect(base, expr, want):
    got = one_value(base, expr)
    if got is not None and got != want:
        fail(f"{expr}: stored {got!r}, written {want!r}")


def check_job(base, job):
    j = f'job="{job}"'
    expect(base, f'test_requests_total{{{j},code="200",method="get"}}', 1027)
    expect(base, f'test_requests_total{{{j},code="500",method="post"}}', 3)
    expect(base, f'test_temperature_celsius{{{j},room="kitchen"}}', -3.25)
    expect(base, f'test_scrape_timeout_seconds{{{j}}}', 1)
    ones = "1" if job in TEXT_LE else "1.0"
    for le, count in (("0.1", 2), ("0.5", 5), (ones, 7), ("+Inf", 8)):
        expect(base, f'test_latency_seconds_bucket{{{j},le="{le}"}}', count)
    if len(query(base, f'test_latency_seconds_bucket{{{j}}}')) != 4:
        fail(f"{job}: test_latency_seconds has other buckets: {query(base, f'test_latency_seconds_bucket{{{j}}}')}")
    expect(base, f'test_latency_seconds_sum{{{j}}}', 4.5)
    expect(base, f'test_latency_seconds_count{{{j}}}', 8)
    if job in NATIVE:
        result = query(base, f'test_sizes_bytes{{{j}}}')
        if len(result) != 1 or "histogram" not in result[0]:
            fail(f"{job}: test_sizes_bytes is not one native histogram: {result}")
        else:
            h = result[0]["histogram"][1]
            buckets = [(b[0], float(b[1]), float(b[2]), float(b[3])) for b in h.get("buckets", [])]
            want = [(0, 1.0, 2.0, 3.0), (0, 2.0, 4.0, 1.0), (0, 8.0, 16.0, 2.0)]
            if (float(h["count"]), float(h["sum"]), buckets) != (6.0, 27.5, want):
                fail(f"{job}: test_sizes_bytes stored {h}, written count 6, sum 27.5, buckets {want}")
        if query(base, f'test_sizes_bytes_bucket{{{j}}}'):
            fail(f"{job}: classic buckets of the native histogram stored too")
    else:
        suffix = "" if job in TEXT_LE else ".0"
        for le, count in (("2" + suffix, 3), ("4" + suffix, 4), ("16" + suffix, 6), ("+Inf", 6)):
            expect(base, f'test_sizes_bytes_bucket{{{j},le="{le}"}}', count)
        expect(base, f'test_sizes_bytes_sum{{{j}}}', 27.5)
        expect(base, f'test_sizes_bytes_count{{{j}}}', 6)
    expect(base, f'up{{{j}}}', 1)


def main():
    base = sys.argv[1]
    wait = float(sys.argv[sys.argv.index("--wait") + 1]) if "--wait" in sys.argv else 30
    wait_for_targets(base, wait)
    time.sleep(2.5)  # two scrapes more of each, so every query has a sample
    found = targets(base)
    for job in UP:
        if found[job]["health"] != "up":
            fail(f"{job}: {found[job]['health']}: {found[job].get('lastError')}")
            continue
        check_job(base, job)
    for job, reason in DOWN.items():
        error = found[job].get("lastError", "")
        if found[job]["health"] != "down" or reason not in error or not error:
            fail(f"{job}: {found[job]['health']} with '{error}', want down with '{reason}'")
        expect(base, f'up{{job="{job}"}}', 0)
    # The HTTPS server counted the wrong passwords' scrapes, and Prometheus
    # stored that count from a good scrape.
    counted = one_value(base, 'mexpo_http_scrapes_total{job="https_text",code="401"}')
    if counted is None or counted < 2:
        fail(f"mexpo_http_scrapes_total{{code=\"401\"}} is {counted}, two jobs scrape with wrong credentials")
    served = one_value(base, 'mexpo_http_scrapes_total{job="https_text",code="200"}')
    if served is None or served < 6:
        fail(f"mexpo_http_scrapes_total{{code=\"200\"}} is {served}")
    if failures:
        print(f"check_http_e2e: {len(failures)} failures")
        return 1
    reasons = ", ".join(f"{j}: {found[j].get('lastError')}" for j in DOWN)
    print(f"check_http_e2e: {len(UP)} jobs up with every value stored exactly (text, OpenMetrics, protobuf; "
          f"HTTP, HTTPS with basic auth, client certificates); {len(DOWN)} down as they should be ({reasons})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
