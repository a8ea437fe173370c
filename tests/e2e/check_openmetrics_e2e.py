#!/usr/bin/python3
"""Checks, through a Prometheus server's HTTP API, what it stored from the
served example scraped in both formats (see openmetrics_e2e.sh).

  check_openmetrics_e2e.py PROMETHEUS_URL EXPORTER_LOG [--wait SECONDS]

Job "openmetrics" scrapes with Prometheus' own Accept header, job "text"
with ?format=text. The checker waits (bounded) for three good scrapes of
each, then checks:
- both targets up, each answered in its format (the OpenMetrics job has
  _created series, the text job none);
- the same series in both jobs, le written as each format writes it
  (OpenMetrics' canonical 1.0, 0.0001; the text format's 1, 0.0001), the
  OpenMetrics job's _created series aside; constant values equal;
- a created time for every counter and histogram series (but the native
  histogram of collection durations, which has none): the boot time for
  the CPU and network counters, the exporter's start for the histograms;
- per job, the metadata: the same help texts, the types (info as gauge in
  the text format), the units in OpenMetrics only (seconds and bytes where
  the names end so), counters and info named without _total and _info in
  OpenMetrics; /api/v1/metadata holding both;
- /api/v1/query_exemplars: exemplars on the scrape-duration buckets of the
  OpenMetrics job only, each within its bucket and one the example wrote
  (its --log-scrapes log: trace id, value, time), and every exemplar an
  OpenMetrics scrape by Prometheus was shown among them.
HTTP goes through curl, to loopback only.
"""
import calendar
import json
import math
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "openmetrics"))
from check_openmetrics import canonical  # noqa: E402  (the checker's canonical le)

OM, TEXT = "openmetrics", "text"
JOBS = (OM, TEXT)
SYNTHETIC = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
             "scrape_samples_post_metric_relabeling", "scrape_series_added"}
HISTOGRAM = "http_exporter_scrape_duration_seconds"
COLLECT_HISTOGRAM = "http_exporter_collect_duration_seconds"

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def curl(url, *params):
    args = ["curl", "-sS", "--fail-with-body", "--max-time", "10", "-G", url]
    for key, value in params:
        args += ["--data-urlencode", f"{key}={value}"]
    out = subprocess.run(args, capture_output=True, timeout=15)
    if out.returncode != 0:
        raise RuntimeError(f"{url} {params}: curl exit {out.returncode}: "
                           f"{out.stderr.decode(errors='replace')}{out.stdout[:500]!r}")
    return out.stdout


def api(base, path, *params):
    doc = json.loads(curl(base + path, *params))
    if doc.get("status") != "success":
        raise RuntimeError(f"{path} {params}: {doc}")
    return doc["data"]


def query(base, expr):
    data = api(base, "/api/v1/query", ("query", expr))
    assert data["resultType"] == "vector", data
    return data["result"]


def per_job(base, expr):
    return {r["metric"].get("job"): float(r["value"][1]) for r in query(base, expr)}


def targets(base):
    return {t["labels"]["job"]: t for t in api(base, "/api/v1/targets")["activeTargets"]}


def wait_for_scrapes(base, seconds):
    deadline = time.monotonic() + seconds
    while True:
        for job, t in targets(base).items():
            if t["health"] == "down":
                fail(f"job {job}: target {t['scrapeUrl']} is down: {t['lastError']}")
                return False
        ok = per_job(base, "sum_over_time(up[5m])")
        worst = per_job(base, "min_over_time(up[5m])")
        if any(worst.get(job, 1) != 1 for job in JOBS):
            fail(f"a scrape failed: {worst}, last errors {[t['lastError'] for t in targets(base).values()]}")
            return False
        if all(ok.get(job, 0) >= 3 for job in JOBS):
            return True
        if time.monotonic() > deadline:
            fail(f"no three good scrapes of each job within {seconds} s: {ok}")
            return False
        time.sleep(0.25)


def rfc3339_ms(text):
    """Prometheus' lastScrape ("2026-12-24T17:03:42.627452271Z") in ms."""
    m = re.fullmatch(r"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)(?:\.(\d+))?Z", text)
    if not m:
        raise RuntimeError(f"unexpected time {text!r}")
    whole = calendar.timegm(tuple(int(g) for g in m.groups()[:6]))
    return whole * 1000 + int(((m.group(7) or "0") + "000")[:3])


def series(base, job):
    """{(name, labels without job): value} of a job, Prometheus' own series aside."""
    found = {}
    for r in query(base, f'{{job="{job}"}}'):
        labels = dict(r["metric"])
        name = labels.pop("__name__")
        labels.pop("job")
        if name not in SYNTHETIC:
            found[(name, tuple(sorted(labels.items())))] = float(r["value"][1])
    return found


def text_le(le):
    """le as the text format writes it: 14 digits, or +Inf."""
    return "+Inf" if float(le) == math.inf else "%.14g" % float(le)


def as_text(key):
    """An OpenMetrics series' key with le written as the text format writes it."""
    name, labels = key
    return name, tuple((k, text_le(v) if k == "le" else v) for k, v in labels)


def check_series(base):
    om, text = series(base, OM), series(base, TEXT)
    created = {k: v for k, v in om.items() if k[0].endswith("_created")}
    if not created:
        fail("the OpenMetrics job has no _created series: was it answered in OpenMetrics?")
    if any(k[0].endswith("_created") for k in text):
        fail("the text job has _created series: was it answered in the text format?")
    for job, found in ((OM, om), (TEXT, text)):
        written = canonical if job == OM else text_le
        for name, labels in found:
            le = dict(labels).get("le")
            if le is not None and le != written(float(le)):
                fail(f"job {job}: {name} le=\"{le}\", the format writes {written(float(le))!r}")
    # The collection-duration histogram gains a bucket whenever a collection
    # falls in a new one, which one job's latest scrape may show and the
    # other's not yet: its buckets are compared by their le texts above only.
    def compared(key):
        return key[0] != COLLECT_HISTOGRAM + "_bucket"
    mapped = {as_text(k): v for k, v in om.items() if k not in created and compared(k)}
    text_keys = {k for k in text if compared(k)}
    missing = sorted(text_keys - set(mapped))
    extra = sorted(set(mapped) - text_keys)
    for title, keys in (("only in the text job", missing), ("only in the OpenMetrics job", extra)):
        for k in keys[:10]:
            fail(f"series {title}: {k}")
        if len(keys) > 10:
            fail(f"... and {len(keys) - 10} more series {title}")
    # Values that do not change between the two jobs' scrapes.
    for name in ("node_memory_MemTotal_bytes", "http_exporter_build_info"):
        got = {job: [v for (n, _), v in found.items() if n == name] for job, found in ((OM, om), (TEXT, text))}
        if len(got[OM]) != 1 or got[OM] != got[TEXT]:
            fail(f"{name}: {got}")
    return om, text, created


def check_created(om, created):
    with open("/proc/stat") as f:
        boot = next(float(line.split()[1]) for line in f if line.startswith("btime "))
    now = time.time()
    counters = [k for k in om if k[0].endswith("_total")]
    # The collection-duration histogram is written by the native histogram
    # call, which takes no created time.
    histograms = [k for k in om if k[0].endswith("_count") and k[0] != COLLECT_HISTOGRAM + "_count"]
    for name, labels in counters + histograms:
        base = name[:-len("_total")] if name.endswith("_total") else name[:-len("_count")]
        value = created.get((base + "_created", labels))
        if value is None:
            fail(f"{name}{dict(labels)}: no {base}_created")
        elif name.startswith(("node_cpu_", "node_network_")) and value != boot:
            fail(f"{base}_created{dict(labels)} = {value}, the boot time is {boot}")
        elif name.endswith("_count") and not 0 <= now - value < 300:
            fail(f"{base}_created = {value}: not the start of this exporter (now {now})")
    return len(counters), len(histograms)


def expected_unit(family):
    for unit in ("seconds", "bytes"):
        if family.endswith("_" + unit):
            return unit
    return ""


def check_metadata(base):
    per_job_metadata = {}
    for job in JOBS:
        entries = api(base, "/api/v1/targets/metadata", ("match_target", f'{{job="{job}"}}'))
        per_job_metadata[job] = {e["metric"]: (e["type"], e["help"], e.get("unit", "")) for e in entries}
    om, text = per_job_metadata[OM], per_job_metadata[TEXT]
    want = {}
    for metric, (kind, help_text, unit) in text.items():
        if unit:
            fail(f"text job: {metric} has unit {unit!r}")
        family, om_kind = metric, kind
        if kind == "counter" and metric.endswith("_total"):
            family = metric[:-len("_total")]
        elif kind == "gauge" and metric.endswith("_info") and om.get(metric[:-len("_info")], ("",))[0] == "info":
            family, om_kind = metric[:-len("_info")], "info"
        want[family] = (om_kind, help_text, expected_unit(family) if om_kind != "info" else "")
    for family in sorted(set(want) | set(om)):
        if om.get(family) != want.get(family):
            fail(f"metadata of {family}: OpenMetrics job {om.get(family)!r}, expected {want.get(family)!r} "
                 f"from the text job's")
    # The merged view holds both jobs' entries of a family with a unit.
    merged = api(base, "/api/v1/metadata", ("metric", "node_memory_MemTotal_bytes"))
    units = sorted(e["unit"] for e in merged.get("node_memory_MemTotal_bytes", []))
    if units != ["", "bytes"]:
        fail(f"/api/v1/metadata of node_memory_MemTotal_bytes: {merged}")
    return len(om), sum(1 for v in om.values() if v[2])


# The example's --log-scrapes line of each answered scrape.
SCRAPE_LINE = re.compile(r"http_exporter: scrape (\d+) (openmetrics|text) (\S+) (\d+) bytes by (\S+): (\S+) s, "
                         r"trace_id ([0-9a-f]{32}) at (\d+) ms, collection \d+ of \S+ s")


def check_exemplars(base, exporter_log):
    now = time.time()
    data = api(base, "/api/v1/query_exemplars", ("query", HISTOGRAM + "_bucket"),
               ("start", f"{now - 600:.3f}"), ("end", f"{now:.3f}"))
    with open(exporter_log, encoding="utf-8") as f:
        scrapes = [m.groups() for m in map(SCRAPE_LINE.fullmatch, f.read().splitlines()) if m]
    # trace id -> (value as the OpenMetrics buffer writes it: 14 digits, ms)
    written = {s[6]: (float("%.14g" % float(s[5])), int(s[7])) for s in scrapes}
    stored = set()
    for group in data:
        labels = group["seriesLabels"]
        if labels.get("job") != OM:
            fail(f"exemplars stored for job {labels.get('job')}: {labels}")
            continue
        le = float(labels["le"])
        for e in group["exemplars"]:
            value, ms = float(e["value"]), round(e["timestamp"] * 1000)
            trace = e["labels"].get("trace_id")
            if set(e["labels"]) != {"trace_id"} or written.get(trace) != (value, ms):
                fail(f"exemplar {e} on le={le}: not one the example wrote ({written.get(trace)})")
            if not value <= le:
                fail(f"exemplar {e} above its bucket's bound {le}")
            stored.add(trace)
    # A Prometheus scrape in OpenMetrics shows the exemplar the scrape just
    # before it left (the latest of its bucket): each of those is stored,
    # once that Prometheus scrape is a second old.
    due = [scrapes[i - 1][6] for i in range(1, len(scrapes))
           if scrapes[i][1] == OM and scrapes[i][4].startswith("Prometheus/") and
           int(scrapes[i][7]) < now * 1000 - 1000]
    for trace in due:
        if trace not in stored:
            fail(f"exemplar trace_id {trace} {written[trace]} was shown to Prometheus but is not stored")
    if len(due) < 2:
        fail(f"only {len(due)} exemplars shown to Prometheus in {len(scrapes)} logged scrapes")
    return len(stored), len(due), len(scrapes)


def main():
    args = sys.argv[1:]
    wait = 30.0
    if "--wait" in args:
        i = args.index("--wait")
        wait = float(args[i + 1])
        del args[i:i + 2]
    base, exporter_log = args
    started = time.monotonic()
    if not wait_for_scrapes(base, wait):
        return 1
    waited = time.monotonic() - started
    t = targets(base)
    if sorted(t) != sorted(JOBS):
        fail(f"jobs {sorted(t)}")
    if not t[TEXT]["scrapeUrl"].endswith("/metrics?format=text") or not t[OM]["scrapeUrl"].endswith("/metrics"):
        fail(f"scrape URLs {[x['scrapeUrl'] for x in t.values()]}")
    om, text, created = check_series(base)
    counters, histograms = check_created(om, created)
    families, with_units = check_metadata(base)
    exemplars, compared, logged = check_exemplars(base, exporter_log)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(f"three scrapes of each job after {waited:.1f} s; {len(text)} series in both jobs "
          f"(+{len(created)} _created in OpenMetrics: {counters} counter and {histograms} histogram series); "
          f"metadata of {families} families alike, {with_units} with units; {exemplars} exemplars stored, "
          f"each one of the {logged} the example logged, and the {compared} shown to Prometheus all there")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.TimeoutExpired, json.JSONDecodeError, KeyError, StopIteration,
            AssertionError, ValueError) as e:
        print(f"FAIL: {type(e).__name__}: {e}")
        sys.exit(1)
