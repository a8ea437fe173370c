#!/usr/bin/python3
"""Checks OpenMetrics texts with the strict parser of python3-prometheus-client.

  check_openmetrics.py [--expect JSON] [--text-twin FILE] [--quiet] PATH...

Each PATH is an OpenMetrics text, or a directory whose files all are. A text
is accepted when it is UTF-8, ends with "# EOF\\n", and
prometheus_client.openmetrics.parser reads it to the end; and, beyond what
that parser checks, when no series is written twice (the parser drops a
repeated one silently) and every le and quantile label is in canonical form.

With one PATH, two comparisons can be added:
  --expect JSON      the families and samples the text must hold, in order
                     (name, type, help, unit; each sample's name, labels,
                     value, timestamp and exemplar), as the program that
                     wrote the text expected them:
      {"families": [{"name": "x", "type": "counter", "help": "", "unit": "",
                     "samples": [{"name": "x_total", "labels": {"a": "b"},
                                  "value": 1.5, "timestamp_ms": 1700000000123,
                                  "exemplar": {"labels": {...}, "value": 0.5,
                                               "timestamp_ms": ...}}]}]}
                     Values are numbers or "NaN", "+Inf", "-Inf"; le and
                     quantile values are compared as numbers; timestamp_ms
                     and exemplar may be left out (none).
  --text-twin FILE   a text-format exposition written by the same calls in a
                     text buffer, read with prometheus_client.parser: the
                     same families, help texts and samples, less what only
                     OpenMetrics has (units, _created, exemplars), with the
                     text format's names for the types it lacks.

Exits 0 when everything holds; otherwise prints each file's reason (the
parser's own message included) and exits 1. Run it with /usr/bin/python3,
the interpreter Debian's package is installed for.
"""
import json
import math
import os
import sys

try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families as read_openmetrics
    from prometheus_client.parser import text_string_to_metric_families as read_text
except ImportError as e:  # the wrong interpreter, or the package missing
    sys.exit(f"check_openmetrics: {e} (install python3-prometheus-client, run with /usr/bin/python3)")


class Refused(Exception):
    pass


def canonical(d):
    """The canonical text of an le or quantile value: Go's shortest form
    with a ".0" on whole numbers (1.0, 0.25, 100000.0, 1e+06, +Inf)."""
    if math.isnan(d):
        return "NaN"
    if math.isinf(d):
        return "+Inf" if d > 0 else "-Inf"
    if d == 0:
        return "0.0"
    if d < 0:
        return "-" + canonical(-d)
    s = repr(d)
    dot = s.find(".")
    if dot > 6:  # Go writes an exponent from 1e+06 up
        digits = (s[:dot] + s[dot + 1:]).rstrip("0")
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{mantissa}e+{dot - 1:02d}"
    return s


def sample_key(line):
    """The name and label block of a sample line, as written."""
    quoted = escaped = False
    for i, c in enumerate(line):
        if quoted:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c == " ":
            return line[:i]
    return line


def read_file(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Refused(f"not UTF-8: {e}")
    if not text.endswith("# EOF\n"):
        raise Refused(f"does not end with '# EOF\\n' (ends with {text[-40:]!r})")
    try:
        families = list(read_openmetrics(text))
    except Exception as e:  # the parser reports every fault as an exception
        raise Refused(f"refused by the OpenMetrics parser: {type(e).__name__}: {e}")
    # Series written twice: the parser keeps only the first.
    lines = [line for line in text.split("\n")[:-2] if not line.startswith("#")]
    kept = sum(len(f.samples) for f in families)
    if kept != len(lines):
        seen = set()
        for line in lines:
            key = sample_key(line)
            if key in seen:
                raise Refused(f"series written twice: {key}")
            seen.add(key)
        raise Refused(f"{len(lines)} sample lines, but the parser kept {kept}")
    for f in families:
        label = {"histogram": "le", "gaugehistogram": "le", "summary": "quantile"}.get(f.type)
        for s in f.samples if label else ():
            v = s.labels.get(label)
            if v is not None and v != canonical(float(v)):
                raise Refused(f"{s.name}: {label}=\"{v}\" is not in canonical form ({canonical(float(v))})")
    return text, families


# ---- Comparisons ------------------------------------------------------------

def number(v):
    return float(v)  # "NaN", "+Inf", "-Inf" and numbers alike


def same_number(a, b):
    a, b = number(a), number(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b  # -0 and 0 alike: the parser reads "-0" as the integer 0


def ms_of(timestamp):
    """A parsed timestamp in milliseconds: the OpenMetrics parser gives a
    Timestamp (seconds and nanoseconds), the text parser float seconds."""
    if timestamp is None:
        return None
    if hasattr(timestamp, "sec"):
        if timestamp.nsec % 1000000:
            return (timestamp.sec * 1000000000 + timestamp.nsec) / 1e6
        return timestamp.sec * 1000 + timestamp.nsec // 1000000
    return round(timestamp * 1000)


def same_labels(got, want):
    if set(got) != set(want):
        return False
    for k, v in want.items():
        if k in ("le", "quantile"):
            if not same_number(got[k], v):
                return False
        elif got[k] != v:
            return False
    return True


def show(labels):
    return "{" + ",".join(f"{k}={json.dumps(v, ensure_ascii=False)}" for k, v in sorted(labels.items())) + "}"


def compare_expectation(families, expect):
    problems = []
    want_families = expect["families"]
    if [f.name for f in families] != [f["name"] for f in want_families]:
        got_names, want_names = [f.name for f in families], [f["name"] for f in want_families]
        first = next((i for i, (a, b) in enumerate(zip(got_names, want_names)) if a != b),
                     min(len(got_names), len(want_names)))
        return [f"families differ from family {first}: got {got_names[first:first + 3]}, "
                f"expected {want_names[first:first + 3]} ({len(got_names)} vs {len(want_names)} families)"]
    for f, w in zip(families, want_families):
        for field, got, want in (("type", f.type, w["type"]), ("help", f.documentation, w.get("help", "")),
                                 ("unit", f.unit, w.get("unit", ""))):
            if got != want:
                problems.append(f"family {f.name}: {field} {got!r}, expected {want!r}")
        if len(f.samples) != len(w["samples"]):
            problems.append(f"family {f.name}: {len(f.samples)} samples, expected {len(w['samples'])}")
            continue
        for s, ws in zip(f.samples, w["samples"]):
            where = f"{s.name}{show(s.labels)}"
            if s.name != ws["name"] or not same_labels(s.labels, ws.get("labels", {})):
                problems.append(f"sample {where}, expected {ws['name']}{show(ws.get('labels', {}))}")
                continue
            if not same_number(s.value, ws["value"]):
                problems.append(f"sample {where}: value {s.value!r}, expected {ws['value']!r}")
            if ms_of(s.timestamp) != ws.get("timestamp_ms"):
                problems.append(f"sample {where}: timestamp {ms_of(s.timestamp)!r} ms, "
                                f"expected {ws.get('timestamp_ms')!r}")
            we = ws.get("exemplar")
            if (s.exemplar is None) != (we is None):
                problems.append(f"sample {where}: exemplar {s.exemplar!r}, expected {we!r}")
            elif we is not None:
                e = s.exemplar
                if (e.labels != we.get("labels", {}) or not same_number(e.value, we["value"]) or
                        ms_of(e.timestamp) != we.get("timestamp_ms")):
                    problems.append(f"sample {where}: exemplar {show(e.labels)} {e.value!r} "
                                    f"{ms_of(e.timestamp)!r} ms, expected {show(we.get('labels', {}))} "
                                    f"{we['value']!r} {we.get('timestamp_ms')!r} ms")
    return problems


# The text format's type for each OpenMetrics type, as its parser names it.
TEXT_TYPE = {"counter": "counter", "gauge": "gauge", "histogram": "histogram", "summary": "summary",
             "unknown": "unknown", "info": "gauge", "stateset": "gauge", "gaugehistogram": "histogram"}


def strip(name, suffix):
    return name[:-len(suffix)] if name.endswith(suffix) else name


def samples_view(f, suffix, renames=None, skip=lambda s: False):
    """A family's samples as (name, labels, value, ms): le and quantile as
    numbers, NaN comparable, `suffix` (a counter's _total, an info's _info)
    taken off the names, which the two formats may spell differently."""
    view = []
    for s in f.samples:
        if skip(s):
            continue
        name = strip((renames or {}).get(s.name, s.name), suffix) if suffix else s.name
        if renames and not suffix:
            name = renames.get(s.name, s.name)
        labels = tuple(sorted((k, repr(float(v)) if k in ("le", "quantile") else v) for k, v in s.labels.items()))
        view.append((name, labels, "NaN" if math.isnan(s.value) else s.value, ms_of(s.timestamp)))
    return view


def compare_family(om, text):
    """One OpenMetrics family against the text twin's family at its place:
    the same name, type, help and samples, less what only OpenMetrics has
    (units, _created, exemplars), with the text format's names for the
    types it lacks, and a counter or info named with or without its suffix."""
    suffix = {"counter": "_total", "info": "_info"}.get(om.type, "")
    om_name = om.name
    text_name = strip(text.name, suffix) if suffix else text.name
    problems = []
    if (om_name, TEXT_TYPE.get(om.type)) != (text_name, text.type):
        return [f"family {om.name}: OpenMetrics ({om.name}, {om.type}), text ({text.name}, {text.type})"]
    # The text parser strips every line before it undoes the escapes: the
    # HELP texts are compared as the text format writes them, stripped.
    def written(help_text):
        return help_text.replace("\\", "\\\\").replace("\n", "\\n").strip()
    if written(om.documentation) != written(text.documentation):
        problems.append(f"family {om.name}: help {om.documentation!r} in OpenMetrics, {text.documentation!r} in text")
    renames = None
    if om.type == "gaugehistogram":
        renames = {om.name + "_gsum": om.name + "_sum", om.name + "_gcount": om.name + "_count"}
    # Beside a negative bucket OpenMetrics has no _sum and _count; the text
    # format does.
    negative = {tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
                for s in om.samples if s.name == om.name + "_bucket" and float(s.labels["le"]) < 0}
    a = samples_view(om, suffix, renames, skip=lambda s: s.name == om.name + "_created")
    b = samples_view(text, suffix, skip=lambda s: s.name in (text.name + "_sum", text.name + "_count") and
                     tuple(sorted(s.labels.items())) in negative)
    if a != b:
        only_om = [s for s in a if s not in b][:2]
        only_text = [s for s in b if s not in a][:2]
        problems.append(f"family {om.name}: samples differ; only in OpenMetrics {only_om}, only in text {only_text}")
    return problems


def compare_text_twin(families, twin_path):
    with open(twin_path, encoding="utf-8", newline="") as f:  # a carriage return stays one
        twin = list(read_text(f.read()))
    # The text parser starts a family at every sample of a family without
    # metadata: join those again.
    joined = []
    for f in twin:
        if joined and (joined[-1].name, joined[-1].type) == (f.name, f.type) and not f.documentation:
            joined[-1].samples.extend(f.samples)
        else:
            joined.append(f)
    problems = []
    for om, text in zip(families, joined):
        problems += compare_family(om, text)
        if problems and problems[-1].startswith(f"family {om.name}: OpenMetrics ("):
            return problems  # out of step from here on
    if len(families) != len(joined):
        problems.append(f"{len(families)} OpenMetrics families, {len(joined)} text families")
    return problems


def main(argv):
    args = argv[1:]
    expect_path = twin_path = None
    quiet = False
    paths = []
    while args:
        a = args.pop(0)
        if a == "--expect" and args:
            expect_path = args.pop(0)
        elif a == "--text-twin" and args:
            twin_path = args.pop(0)
        elif a == "--quiet":
            quiet = True
        elif a.startswith("-"):
            sys.exit(__doc__)
        else:
            paths.append(a)
    if not paths or ((expect_path or twin_path) and len(paths) != 1):
        sys.exit(__doc__)
    files = []
    for p in paths:
        if os.path.isdir(p):
            files += sorted(os.path.join(p, n) for n in os.listdir(p) if os.path.isfile(os.path.join(p, n)))
        else:
            files.append(p)
    if not files:
        print(f"check_openmetrics: no files in {' '.join(paths)}")
        return 1
    refused = 0
    families_seen = samples_seen = exemplars_seen = 0
    for path in files:
        try:
            _, families = read_file(path)
            problems = []
            if expect_path:
                with open(expect_path, encoding="utf-8") as f:
                    problems += compare_expectation(families, json.load(f))
            if twin_path:
                problems += compare_text_twin(families, twin_path)
            if problems:
                raise Refused("differs from what was expected:\n  " + "\n  ".join(problems[:20]) +
                              (f"\n  ... and {len(problems) - 20} more" if len(problems) > 20 else ""))
        except Refused as e:
            refused += 1
            print(f"{path}: {e}")
            continue
        except (OSError, ValueError, KeyError) as e:
            refused += 1
            print(f"{path}: cannot be checked: {type(e).__name__}: {e}")
            continue
        families_seen += len(families)
        samples_seen += sum(len(f.samples) for f in families)
        exemplars_seen += sum(s.exemplar is not None for f in families for s in f.samples)
    if refused:
        print(f"check_openmetrics: {refused} of {len(files)} file(s) refused")
        return 1
    if not quiet:
        compared = " and ".join(x for x, on in (("its expectation", expect_path), ("its text twin", twin_path)) if on)
        print(f"check_openmetrics: {len(files)} file(s) accepted: {families_seen} families, {samples_seen} samples, "
              f"{exemplars_seen} exemplars" + (f"; equal to {compared}" if compared else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
