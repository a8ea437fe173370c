#!/usr/bin/python3
"""Reads buffers of varint-length-delimited io.prometheus.client.MetricFamily
messages, strictly, with the python3-protobuf runtime.

  read_delimited.py [FILE]   one buffer (stdin without FILE, or with "-"):
                             prints each family as one line of protobuf text
                             format (text_format, as_one_line), in order
  read_delimited.py --dir D  every file in D is one buffer: checks them all,
                             prints "protobuf: N buffers, M families decoded"

A buffer is accepted when:
  - every length prefix is a varint in its shortest form (no padding 0x80
    bytes) of at most 10 bytes,
  - every message of that length parses as a MetricFamily (DecodeError
    otherwise), with no unknown field, no unknown enum value (proto2 keeps
    those as unknown fields too) and only valid UTF-8 in string fields, in
    the family and in every message nested in it,
  - the last message ends at the buffer's last byte: a cut prefix, a cut
    message or bytes after the last message are refused.
Otherwise prints the buffer's name, the message's index and byte offset and
the reason on stderr and exits 1 (2 for bad arguments). With --dir the first
bad buffer stops the run.

The generated metrics_pb2 module must be on PYTHONPATH (the build puts it
there); run with /usr/bin/python3, the interpreter Debian's python3-protobuf
is installed for.
"""
import os
import sys

try:
    from google.protobuf import descriptor, text_format
    from google.protobuf.message import DecodeError
    import metrics_pb2
except ImportError as e:
    sys.exit(f"read_delimited: {e} (install python3-protobuf, run with /usr/bin/python3, "
             "and put the directory of protoc's metrics_pb2.py on PYTHONPATH)")

try:  # newer runtimes read unknown fields through this class only
    from google.protobuf.unknown_fields import UnknownFieldSet

    def unknown_fields(msg):
        return UnknownFieldSet(msg)
except ImportError:
    def unknown_fields(msg):
        return msg.UnknownFields()


class Refused(Exception):
    pass


def read_varint(data, pos):
    """The varint at pos and the offset after it; refuses a cut or padded
    one, and one longer than 10 bytes."""
    value = 0
    shift = 0
    start = pos
    while True:
        if pos >= len(data):
            raise Refused(f"length prefix cut off at the end of the buffer ({pos - start} of its bytes there)")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            break
        shift += 7
        if pos - start == 10:
            raise Refused("length prefix longer than 10 bytes")
    if pos - start > 1 and data[pos - 1] == 0:
        raise Refused(f"length prefix not in its shortest form ({pos - start} bytes for {value})")
    return value, pos


def check_fields(msg, path):
    """Refuses unknown fields and strings that are not UTF-8, in msg and in
    every message below it."""
    unknown = unknown_fields(msg)
    if len(unknown):
        numbers = ", ".join(f"{f.field_number} (wire type {f.wire_type})" for f in unknown)
        raise Refused(f"unknown field in {path}: {numbers}")
    for field, value in msg.ListFields():
        values = value if field.label == descriptor.FieldDescriptor.LABEL_REPEATED else [value]
        for i, v in enumerate(values):
            where = f"{path}.{field.name}" + (f"[{i}]" if field.label == descriptor.FieldDescriptor.LABEL_REPEATED else "")
            if field.type == descriptor.FieldDescriptor.TYPE_MESSAGE:
                check_fields(v, where)
            elif field.type == descriptor.FieldDescriptor.TYPE_STRING and not isinstance(v, str):
                # The runtime hands a string field that is not UTF-8 back as bytes.
                raise Refused(f"{where} is not valid UTF-8: {bytes(v)!r}")


def read_buffer(data):
    """The families of one buffer, in order."""
    families = []
    pos = 0
    while pos < len(data):
        start = pos
        where = f"message {len(families) + 1} at byte {start}"
        try:
            length, pos = read_varint(data, pos)
            if length > len(data) - pos:
                raise Refused(f"message of {length} bytes cut off: {len(data) - pos} bytes left in the buffer")
            body = data[pos:pos + length]
            pos += length
            try:
                mf = metrics_pb2.MetricFamily.FromString(body)
            except DecodeError as e:
                raise Refused(f"not a MetricFamily of {length} bytes: {e}") from None
            check_fields(mf, "MetricFamily")
        except Refused as e:
            raise Refused(f"{where}: {e}") from None
        families.append(mf)
    return families


def main(argv):
    if len(argv) == 2 and argv[0] == "--dir":
        d = argv[1]
        try:
            names = sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n)))
        except OSError as e:
            sys.exit(f"read_delimited: {e}")
        if not names:
            sys.exit(f"read_delimited: no buffers in {d}")
        count = 0
        for n in names:
            path = os.path.join(d, n)
            with open(path, "rb") as f:
                data = f.read()
            try:
                count += len(read_buffer(data))
            except Refused as e:
                sys.exit(f"read_delimited: {path}: {e}")
        print(f"protobuf: {len(names)} buffers, {count} families decoded")
        return 0
    if len(argv) > 1 or (argv and argv[0].startswith("--")):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    name = argv[0] if argv and argv[0] != "-" else "<stdin>"
    try:
        if name == "<stdin>":
            data = sys.stdin.buffer.read()
        else:
            with open(name, "rb") as f:
                data = f.read()
    except OSError as e:
        sys.exit(f"read_delimited: {e}")
    try:
        families = read_buffer(data)
    except Refused as e:
        sys.exit(f"read_delimited: {name}: {e}")
    out = sys.stdout
    for mf in families:
        out.write(text_format.MessageToString(mf, as_one_line=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
