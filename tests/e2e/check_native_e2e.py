#!/usr/bin/python3
"""Checks what a Prometheus with native histograms stored from the served
example (see native_histogram_e2e.sh), against the example's own log.

  check_native_e2e.py PROMETHEUS_URL EXPORTER_LOG [--wait SECONDS]

The checker waits (bounded) for three scrapes answered in protobuf, then
checks two native histograms stored from the same scrape (the latest):
- the collection durations: its count the number of collections N it
  covers (a scrape writes the histogram before its own collection: the
  sample of scrape N + 1), its sum the sum of the first N collection
  durations the log shows (added in the same order: exactly);
- the scrape durations (native, with classic buckets beside, which
  Prometheus leaves for the native ones): the scrapes answered before that
  scrape, their sum likewise;
- for both, the buckets are those of schema 3 holding those durations,
  each bucket's index computed here exactly (a duration d is in bucket i
  when 2^((i-1)/8) < d <= 2^(i/8), decided with rationals), its boundaries
  equal to 2^((i-1)/8) and 2^(i/8) and its count the durations in it.
HTTP goes through curl, to loopback only.
"""
import math
import re
import sys
import time

from prometheus_api import api, fail, failures, native_index

NATIVE = "http_exporter_collect_duration_seconds"
SCRAPES = "http_exporter_scrape_duration_seconds"
SCHEMA = 3
SCRAPE_LINE = re.compile(r"http_exporter: scrape (\d+) (\S+) (\S+) (\d+) bytes by (\S+): (\S+) s, "
                         r"trace_id [0-9a-f]{32} at \d+ ms, collection (\d+) of (\S+) s")

def scrapes(log):
    """The log's scrape lines: (scrape, format, seconds, collection, collect seconds)."""
    with open(log, encoding="utf-8") as f:
        found = [m.groups() for m in map(SCRAPE_LINE.fullmatch, f.read().splitlines()) if m]
    return [(int(s[0]), s[1], float(s[5]), int(s[6]), float(s[7])) for s in found]


def wait_for_protobuf(log, seconds):
    deadline = time.time() + seconds
    while True:
        if sum(1 for s in scrapes(log) if s[1] == "protobuf") >= 3:
            return
        if time.time() > deadline:
            raise RuntimeError(f"fewer than three protobuf scrapes in {seconds} s: {scrapes(log)[-3:]}")
        time.sleep(0.2)


def check_exact(name, h, durations, what):
    """A stored native histogram h against the durations it must hold: its
    count, its sum (added in the same order: exactly) and its buckets."""
    n = int(h["count"])
    if n != len(durations):
        fail(f"{name}: count {n}, the log gives {len(durations)} {what}")
    total = 0.0
    for d in durations:
        total += d
    if float(h["sum"]) != total:
        fail(f"{name}: sum {h['sum']}, the {len(durations)} {what} add up to {total!r}")
    want = {}
    for d in durations:
        i = native_index(d, SCHEMA)
        want[i] = want.get(i, 0) + 1
    got = {}
    for rule, lower, upper, count in h.get("buckets", []):
        lower, upper = float(lower), float(upper)
        i = round(math.log2(upper) * (1 << SCHEMA))
        if rule != 0:  # (lower, upper]: the rule of every positive bucket
            fail(f"{name}: bucket {i} has boundary rule {rule}")
        for edge_name, got_edge, power in (("lower", lower, i - 1), ("upper", upper, i)):
            edge = 2.0 ** (power / (1 << SCHEMA))
            if not math.isclose(got_edge, edge, rel_tol=1e-14):
                fail(f"{name}: bucket {i}: {edge_name} boundary {got_edge!r}, 2^({power}/8) is {edge!r}")
        got[i] = int(float(count))
    if got != want:
        fail(f"{name}: buckets {sorted(got.items())}, the {what} fall in {sorted(want.items())}")
    print(f"{name}: {len(durations)} {what} in {len(want)} buckets, sum {total!r}")


def stored_histogram(base, name, at=None):
    params = [("query", name)] + ([("time", f"{at}")] if at is not None else [])
    result = api(base, "/api/v1/query", *params)["result"]
    if len(result) != 1 or "histogram" not in result[0]:
        fail(f"{name}: not one native histogram: {result}")
        return None
    return result[0]["histogram"]


def check_collections(base, log):
    """The latest collection-duration sample: collections 1..N."""
    stored = stored_histogram(base, NATIVE)
    if stored is None:
        return None
    at, h = stored
    n = int(h["count"])
    collected = {s[3]: s[4] for s in scrapes(log)}
    durations = [collected.get(k) for k in range(1, n + 1)]
    if n == 0 or None in durations:
        fail(f"{NATIVE}: count {n}, but the log has collections {sorted(collected)}")
        return None
    check_exact(NATIVE, h, durations, "collections")
    return at, n


def check_scrapes(base, log, at, collection):
    """The scrape-duration histogram of the scrape whose collection was
    `collection` (same time): the scrapes answered before it."""
    lines = scrapes(log)
    scrape = next((s[0] for s in lines if s[3] == collection), None)
    if scrape is None:
        fail(f"no scrape line for collection {collection}")
        return
    before = sorted((s for s in lines if s[0] < scrape), key=lambda s: s[0])
    if [s[0] for s in before] != list(range(1, scrape)):
        fail(f"the log lacks some of scrapes 1..{scrape - 1}")
        return
    stored = stored_histogram(base, SCRAPES, at)
    if stored is not None:
        check_exact(SCRAPES, stored[1], [s[2] for s in before], f"scrapes before scrape {scrape}")


def main():
    base, log = sys.argv[1], sys.argv[2]
    wait = float(sys.argv[sys.argv.index("--wait") + 1]) if "--wait" in sys.argv else 30
    wait_for_protobuf(log, wait)
    # Two more scrapes after the third, so the stored sample is a protobuf one.
    time.sleep(2.5)
    target = api(base, "/api/v1/targets")["activeTargets"]
    if [t["health"] for t in target] != ["up"]:
        fail(f"target not up: {[(t['health'], t.get('lastError')) for t in target]}")
    formats = {s[1] for s in scrapes(log)}
    if formats != {"protobuf"}:
        fail(f"scrapes answered in {sorted(formats)}, not protobuf only")
    found = check_collections(base, log)
    if found is not None:
        at, collections = found
        check_scrapes(base, log, at, collections + 1)
    if failures:
        print(f"check_native_e2e: {len(failures)} failures")
        return 1
    print("check_native_e2e: both native histograms stored exactly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
