"""What the end-to-end checkers share: failures collected as they are met,
Prometheus' HTTP API through curl (to loopback only), and the exact native
histogram bucket of a value."""
import json
import math
import subprocess
from fractions import Fraction

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def api(base, path, *params):
    args = ["curl", "-sS", "--fail-with-body", "--max-time", "10", "-G", base + path]
    for key, value in params:
        args += ["--data-urlencode", f"{key}={value}"]
    out = subprocess.run(args, capture_output=True, timeout=15)
    if out.returncode != 0:
        raise RuntimeError(f"{path} {params}: curl exit {out.returncode}: {out.stdout[:500]!r}")
    body = json.loads(out.stdout)
    if body.get("status") != "success":
        raise RuntimeError(f"{path} {params}: {body}")
    return body["data"]


def query(base, expr):
    return api(base, "/api/v1/query", ("query", expr))["result"]


def native_index(value, schema):
    """The least i with value <= 2^(i/2^schema), exactly (value > 0),
    decided with rationals."""
    if schema < 0:
        # 2^(i * 2^-schema): integer powers of two
        step = 1 << -schema
        i = math.floor(math.log2(value) / step)
        while Fraction(value) > Fraction(2) ** (i * step):
            i += 1
        while Fraction(value) <= Fraction(2) ** ((i - 1) * step):
            i -= 1
        return i
    scale = 1 << schema
    power = Fraction(value) ** scale
    i = math.floor(math.log2(value) * scale)
    while power > Fraction(2) ** i:
        i += 1
    while power <= Fraction(2) ** (i - 1):
        i -= 1
    return i
