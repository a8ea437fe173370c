#!/usr/bin/python3
"""read_delimited.py itself: the buffers it must read, family by family, and
the ones it must refuse, each with its reason, one buffer at a time and with
--dir. A reader that accepted everything would let every protobuf test pass.
The buffers are written here with the runtime's own generated classes.

  read_delimited_test.py READER      (metrics_pb2 on PYTHONPATH)
"""
import os
import subprocess
import sys
import tempfile

from google.protobuf import text_format
from google.protobuf.internal import encoder
import metrics_pb2 as pb

READER = sys.argv[1]
failures = []


def varint(n):
    return encoder._VarintBytes(n)


def delimited(*messages):
    out = b""
    for m in messages:
        body = m.SerializeToString()
        out += varint(len(body)) + body
    return out


def run(args, data=None):
    return subprocess.run([sys.executable, READER] + args, input=data, capture_output=True)


def families():
    counter = pb.MetricFamily(name="requests_total", help="Requests served.", type=pb.COUNTER)
    for code in ("200", "500"):
        m = counter.metric.add()
        m.label.add(name="code", value=code)
        m.counter.value = 3 if code == "200" else 0.5
    gauge = pb.MetricFamily(name="temperature", help="Degrees, \"inside\".\n", type=pb.GAUGE)
    g = gauge.metric.add()
    g.label.add(name="room", value="k\u00fcche")
    g.gauge.value = -1.25
    g.timestamp_ms = 1700000000123
    hist = pb.MetricFamily(name="latency_seconds", type=pb.HISTOGRAM)
    h = hist.metric.add().histogram
    h.sample_count = 7
    h.sample_sum = 1.5
    h.schema = 3
    h.zero_threshold = 1e-128
    h.zero_count = 1
    h.negative_span.add(offset=-2, length=1)
    h.negative_delta.extend([2])
    h.positive_span.add(offset=0, length=2)
    h.positive_span.add(offset=3, length=1)
    h.positive_delta.extend([1, 1, -1])
    b = h.bucket.add(cumulative_count=4, upper_bound=0.5)
    b.exemplar.label.add(name="trace_id", value="ab")
    b.exemplar.value = 0.25
    b.exemplar.timestamp.seconds = 1700000000
    b.exemplar.timestamp.nanos = 5
    return [counter, gauge, hist]


def check(what, ok):
    if not ok:
        failures.append(what)


def expect_read(what, data, fams):
    r = run([], data)
    want = "".join(text_format.MessageToString(f, as_one_line=True) + "\n" for f in fams)
    check(f"{what}: exit {r.returncode}, stderr {r.stderr!r}", r.returncode == 0 and r.stderr == b"")
    check(f"{what}: printed {r.stdout.decode()!r}, not {want!r}", r.stdout.decode() == want)


def expect_refused(what, data, reason):
    r = run([], data)
    err = r.stderr.decode(errors="replace")
    check(f"{what}: exit {r.returncode}, stdout {r.stdout!r}", r.returncode == 1 and r.stdout == b"")
    check(f"{what}: reason {err!r} lacks {reason!r}", reason in err)


fams = families()
good = delimited(*fams)

# Several families, a gauge, a native histogram's spans and deltas, an
# exemplar with its timestamp; stdin and a file read alike.
expect_read("three families", good, fams)
expect_read("empty buffer", b"", [])
line = text_format.MessageToString(fams[2], as_one_line=True)
check(f"histogram line {line!r}", all(s in line for s in (
    "schema: 3", "negative_span { offset: -2 length: 1 }", "negative_delta: 2",
    "positive_span { offset: 3 length: 1 }", "positive_delta: -1", "nanos: 5")))
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "buffer")
    with open(path, "wb") as f:
        f.write(good)
    r = run([path])
    check(f"file: exit {r.returncode}, {r.stderr!r}", r.returncode == 0 and r.stdout.count(b"\n") == 3)
    # A family longer than 127 bytes: a two-byte prefix, minimal.
    big = pb.MetricFamily(name="x" * 300, type=pb.UNTYPED)
    big.metric.add().untyped.value = 1
    expect_read("two-byte prefix", delimited(big), [big])

# The framing.
body = fams[1].SerializeToString()
expect_refused("padded prefix", bytes([0x80 | len(body), 0x00]) + body,
               "message 1 at byte 0: length prefix not in its shortest form (2 bytes for")
expect_refused("padded prefix of a later message", good + bytes([0x80 | len(body), 0x80, 0x00]) + body,
               f"message 4 at byte {len(good)}: length prefix not in its shortest form (3 bytes for")
expect_refused("cut message", good[:-1], "message 3 at byte")
expect_refused("cut message, its reason", good[:-1], "cut off: ")
expect_refused("cut prefix", good + b"\x85", f"message 4 at byte {len(good)}: length prefix cut off")
expect_refused("trailing garbage", good + b"\x03ab", "message 4")
expect_refused("eleven-byte prefix", b"\x80" * 10 + b"\x01", "longer than 10 bytes")
expect_refused("not a message", b"\x02\x0a\x05", "not a MetricFamily of 2 bytes")

# What parses but is not a MetricFamily of this library's proto.
def with_extra(msg, extra):
    raw = msg.SerializeToString() + extra
    return varint(len(raw)) + raw


expect_refused("unknown field in a later family", delimited(fams[0]) + with_extra(fams[1], b"\x48\x01"),
               "message 2 at byte")
expect_refused("unknown field in the family", with_extra(fams[1], b"\x48\x01"),
               "unknown field in MetricFamily: 9 (wire type 0)")
expect_refused("unknown enum value", with_extra(fams[1], b"\x18\x63"), "unknown field in MetricFamily: 3")
nested = fams[1].metric[0]
g_raw = nested.gauge.SerializeToString() + b"\x15\x00\x00\x00\x00"  # field 2, fixed32
lab = nested.label[0].SerializeToString()
m_raw = b"\x0a" + varint(len(lab)) + lab + b"\x12" + varint(len(g_raw)) + g_raw
f_raw = b"\x0a\x01g" + b"\x22" + varint(len(m_raw)) + m_raw
expect_refused("unknown field in a nested gauge", varint(len(f_raw)) + f_raw,
               "unknown field in MetricFamily.metric[0].gauge: 2 (wire type 5)")
bad_utf8 = b"\x0a\x01g\x22\x06\x0a\x04\x0a\x02\xc3\x28"
expect_refused("label name not UTF-8", varint(len(bad_utf8)) + bad_utf8,
               "MetricFamily.metric[0].label[0].name is not valid UTF-8")

# --dir: every buffer checked, the first bad one named.
with tempfile.TemporaryDirectory() as d:
    for i, data in enumerate([good, delimited(fams[0]), b""]):
        with open(os.path.join(d, f"buffer-{i}"), "wb") as f:
            f.write(data)
    r = run(["--dir", d])
    check(f"--dir: {r.returncode} {r.stdout!r} {r.stderr!r}",
          r.returncode == 0 and r.stdout == b"protobuf: 3 buffers, 4 families decoded\n")
    with open(os.path.join(d, "buffer-1"), "ab") as f:
        f.write(b"\x01")
    r = run(["--dir", d])
    err = r.stderr.decode()
    check(f"--dir with a bad buffer: {r.returncode} {r.stdout!r} {err!r}",
          r.returncode == 1 and r.stdout == b"" and
          f"{os.path.join(d, 'buffer-1')}: message 2 at byte" in err and "cut off" in err)
with tempfile.TemporaryDirectory() as d:
    r = run(["--dir", d])
    check(f"--dir on an empty directory: {r.returncode} {r.stderr!r}",
          r.returncode == 1 and b"no buffers in" in r.stderr)

for f in failures:
    print("FAIL:", f)
print(f"read_delimited: {'all checks held' if not failures else f'{len(failures)} checks failed'}")
sys.exit(1 if failures else 0)
