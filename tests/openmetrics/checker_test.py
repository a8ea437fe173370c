#!/usr/bin/python3
"""check_openmetrics.py itself: what it must refuse, each with its reason,
and what it must accept, with and without an expectation and a text twin.
A checker that accepted everything would let every other test pass.

  checker_test.py CHECKER
"""
import json
import os
import subprocess
import sys
import tempfile

GOOD = """\
# TYPE a counter
# HELP a say \\"hi\\"
a_total{x="1"} 3 # {trace_id="ab"} 0.5 1700000000.123
a_created{x="1"} 1700000000.5
# TYPE h_seconds histogram
# UNIT h_seconds seconds
h_seconds_bucket{le="1.0"} 1 # {t="x"} 0.5 17.5
h_seconds_bucket{le="+Inf"} 2
h_seconds_sum 3
h_seconds_count 2
# TYPE g gauge
g{a="\u00e9\\n"} 1 1700000000.001
# EOF
"""

GOOD_TEXT = """\
# HELP a_total say "hi"
# TYPE a_total counter
a_total{x="1"} 3
# TYPE h_seconds histogram
h_seconds_bucket{le="1"} 1
h_seconds_bucket{le="+Inf"} 2
h_seconds_sum 3
h_seconds_count 2
# TYPE g gauge
g{a="\u00e9\\n"} 1 1700000000001
"""

GOOD_EXPECT = {"families": [
    {"name": "a", "type": "counter", "help": 'say "hi"', "unit": "", "samples": [
        {"name": "a_total", "labels": {"x": "1"}, "value": 3,
         "exemplar": {"labels": {"trace_id": "ab"}, "value": 0.5, "timestamp_ms": 1700000000123}},
        {"name": "a_created", "labels": {"x": "1"}, "value": 1700000000.5}]},
    {"name": "h_seconds", "type": "histogram", "help": "", "unit": "seconds", "samples": [
        {"name": "h_seconds_bucket", "labels": {"le": "1"}, "value": 1,
         "exemplar": {"labels": {"t": "x"}, "value": 0.5, "timestamp_ms": 17500}},
        {"name": "h_seconds_bucket", "labels": {"le": "+Inf"}, "value": 2},
        {"name": "h_seconds_sum", "labels": {}, "value": 3},
        {"name": "h_seconds_count", "labels": {}, "value": 2}]},
    {"name": "g", "type": "gauge", "help": "", "unit": "", "samples": [
        {"name": "g", "labels": {"a": "\u00e9\n"}, "value": 1, "timestamp_ms": 1700000000001}]}]}

# Texts the checker must refuse, each with a piece of its reason.
REFUSED = [
    ("le not canonical", GOOD.replace('le="1.0"', 'le="1"'), 'le="1" is not in canonical form'),
    ("a series twice", GOOD.replace("1 1700000000.001\n", "1\ng{a=\"\u00e9\\n\"} 2\n"), "series written twice"),
    ("no # EOF", GOOD[:-len("# EOF\n")], "does not end with"),
    ("no line feed after # EOF", GOOD[:-1], "does not end with"),
    ("not UTF-8", GOOD.replace("\u00e9", "\udce9"), "not UTF-8"),
    ("untyped", GOOD.replace("# TYPE g gauge", "# TYPE g untyped"), "Invalid TYPE"),
    ("a blank line", GOOD.replace("# TYPE g gauge\n", "\n# TYPE g gauge\n"), "blank line"),
    ("an exemplar on a gauge", GOOD.replace("1 1700000000.001", "1 # {a=\"b\"} 1"), "exemplars"),
    ("a NaN counter", GOOD.replace("a_total{x=\"1\"} 3", "a_total{x=\"1\"} NaN"), "cannot be NaN"),
    ("a negative sum", GOOD.replace("h_seconds_sum 3", "h_seconds_sum -3"), "cannot be negative"),
    ("a unit the name lacks", GOOD.replace("# UNIT h_seconds seconds", "# UNIT h_seconds bytes"),
     "Unit does not match"),
    ("metadata after samples", GOOD.replace("# EOF\n", "# HELP g late\n# EOF\n"), "parser"),
    ("a split family", GOOD.replace("# EOF\n", "g{a=\"b\"} 1\n# EOF\n").replace(
        "# TYPE g gauge\n", "# TYPE g gauge\ng{a=\"c\"} 1\n# TYPE o gauge\no 1\n"), "Clashing name"),
    ("millisecond timestamps", GOOD.replace("1700000000.001", "1700000000001"), "timestamp"),
]


def run(checker, *args):
    out = subprocess.run(["/usr/bin/python3", checker, *args], capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout + out.stderr


def main():
    checker = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        def write(name, text):
            path = os.path.join(d, name)
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)
            return path

        good, twin = write("good.om", GOOD), write("good.prom", GOOD_TEXT)
        expect = write("good.json", json.dumps(GOOD_EXPECT))
        rc, out = run(checker, "--expect", expect, "--text-twin", twin, good)
        if rc != 0 or "1 file(s) accepted: 3 families, 7 samples, 2 exemplars" not in out:
            print(f"FAIL: the good text was not accepted (exit {rc}):\n{out}")
            failures += 1
        # The millisecond case is only caught by the expectation.
        for what, text, reason in REFUSED:
            path = write("bad.om", text)
            args = ("--expect", expect, path) if what == "millisecond timestamps" else (path,)
            rc, out = run(checker, *args)
            if rc != 1 or reason not in out or "bad.om" not in out:
                print(f"FAIL: {what}: exit {rc}, expected 1 with '{reason}':\n{out}")
                failures += 1
        # Differences from the expectation and from the twin.
        for what, change in (("a value", ('"value": 2}', '"value": 3}')),
                             ("an exemplar", ('"value": 0.5, "timestamp_ms": 17500', '"value": 0.5')),
                             ("a unit", ('"unit": "seconds"', '"unit": ""')),
                             ("a help text", ("say \\\"hi\\\"", "say hi"))):
            changed = json.dumps(GOOD_EXPECT).replace(*change)
            assert changed != json.dumps(GOOD_EXPECT), what
            rc, out = run(checker, "--expect", write("bad.json", changed), good)
            if rc != 1 or "differs from what was expected" not in out:
                print(f"FAIL: expectation with another {what} accepted (exit {rc}):\n{out}")
                failures += 1
        for what, change in (("a sum", ("h_seconds_sum 3", "h_seconds_sum 4")),
                             ("a bucket", ('le="1"} 1', 'le="2"} 1')),
                             ("a timestamp", ("1700000000001", "1700000000002")),
                             ("a help text", ('say "hi"', "say hi"))):
            rc, out = run(checker, "--text-twin", write("bad.prom", GOOD_TEXT.replace(*change)), good)
            if rc != 1 or "differs from what was expected" not in out:
                print(f"FAIL: text twin with another {what} accepted (exit {rc}):\n{out}")
                failures += 1
        # A directory: every file in it, each refusal named.
        sub = os.path.join(d, "dir")
        os.mkdir(sub)
        for i in range(3):
            with open(os.path.join(sub, f"t{i}"), "w", encoding="utf-8") as f:
                f.write(GOOD if i != 1 else GOOD[:-1])
        rc, out = run(checker, sub)
        if rc != 1 or "t1: does not end with" not in out or "1 of 3 file(s) refused" not in out:
            print(f"FAIL: directory: exit {rc}:\n{out}")
            failures += 1
    total = 1 + len(REFUSED) + 8 + 1
    print(f"checker_test: {total - failures} of {total} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
