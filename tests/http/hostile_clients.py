#!/usr/bin/python3
"""Hostile and broken clients against libmexpo-http's test exporter: each
case sends its bytes on a connection of its own and must be answered with
one of the statuses it allows, or closed ("closed" in the set), within a few
seconds; between the cases and after them, a good scrape is still answered
200. TLS cases go to the TLS port: plain HTTP, garbage, a ClientHello cut
short, hellos the server must refuse (TLS 1.1 at most), client certificates
a verifying server refuses. Loopback only.

  hostile_clients.py PLAIN_PORT TLS_PORT VERIFYING_PORT CERT_DIR PASSWORD
"""
import base64
import os
import socket
import ssl
import sys
import time

plain_port, tls_port, verifying_port = map(int, sys.argv[1:4])
certs, password = sys.argv[4], sys.argv[5]
failures = []
checked = 0
auth = "Authorization: Basic " + base64.b64encode(("prometheus:" + password).encode()).decode() + "\r\n"


def read_answer(sock, limit=10):
    """The status of the first answer, or "closed" when the server closed (or
    reset) the connection without one. Fails on silence past the limit."""
    sock.settimeout(limit)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        pass
    except socket.timeout:
        return "silent"
    if not data:
        return "closed"
    line = data.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[0].startswith(b"HTTP/") and parts[1].isdigit() else "garbage"


def send_plain(payload, port=plain_port, tls=None, limit=10):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        if tls is not None:
            sock = tls.wrap_socket(sock, server_hostname="127.0.0.1")
        try:
            sock.sendall(payload)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            pass
        return read_answer(sock, limit)
    finally:
        sock.close()


def check(name, got, allowed):
    global checked
    checked += 1
    if got not in allowed:
        failures.append(f"{name}: got {got}, want one of {sorted(map(str, allowed))}")


def tls_context(version_max=None, cert=None):
    ctx = ssl.create_default_context(cafile=os.path.join(certs, "ca.crt"))
    if version_max is not None:
        ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        ctx.maximum_version = version_max
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    if cert is not None:
        ctx.load_cert_chain(os.path.join(certs, cert + ".crt"), os.path.join(certs, cert + ".key"))
    return ctx


def good_scrape():
    check("good plain scrape", send_plain(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), {200})
    check("good TLS scrape", send_plain(("GET /metrics HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n").encode(),
                                        tls_port, tls_context()), {200})


def request(line, headers="Host: x\r\n"):
    return (line + "\r\n" + headers + "\r\n").encode("latin-1")


CLOSED = "closed"
cases = [
    ("huge header", request("GET /metrics HTTP/1.1", "Host: x\r\nX-Big: " + "a" * 100000 + "\r\n"), {431, 413, CLOSED}),
    ("many headers", request("GET /metrics HTTP/1.1", "Host: x\r\n" + "X-A: b\r\n" * 5000), {431, 413, CLOSED}),
    ("huge target", request("GET /metrics?" + "a" * 100000 + " HTTP/1.1"), {414, 431, CLOSED}),
    ("bad method", request("FOO /metrics HTTP/1.1"), {405}),
    ("lower-case method", request("get /metrics HTTP/1.1"), {405}),
    ("method of binary bytes", request("G\x01T /metrics HTTP/1.1"), {400, 405, CLOSED}),
    ("dot segments", request("GET /../../etc/passwd HTTP/1.1"), {404, 400}),
    ("dot segments to the path", request("GET /x/../metrics HTTP/1.1"), {404}),
    ("escaped dots", request("GET /%2e%2e/metrics HTTP/1.1"), {404}),
    ("NUL escape", request("GET /metrics%00junk HTTP/1.1"), {404}),
    ("NUL escape in the format", request("GET /metrics?format=text%00x HTTP/1.1"), {400}),
    # libmicrohttpd 0.9.75 hands on a target with a raw NUL cut there, before
    # anyone sees it: "/metrics" for it and for the server alike.
    ("raw NUL in the target", b"GET /metrics\x00junk HTTP/1.1\r\nHost: x\r\n\r\n", {200, 400, 404, CLOSED}),
    ("NUL in a header", b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", {200, 400, CLOSED}),
    ("unknown version", request("GET /metrics HTTP/9.9"), {505, 400, CLOSED}),
    ("HTTP/0.9", b"GET /metrics\r\n\r\n", {400, 505, CLOSED}),
    ("no Host in HTTP/1.1", b"GET /metrics HTTP/1.1\r\n\r\n", {400}),
    ("header without colon", request("GET /metrics HTTP/1.1", "Host: x\r\nno colon here\r\n"), {400, 200, CLOSED}),
    ("garbage", os.urandom(4096), {400, CLOSED, "garbage"}),
    ("only CRLFs", b"\r\n" * 1000, {400, CLOSED, "silent"}),
    ("bad chunked body", request("POST /metrics HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n") + b"zz\r\nx\r\n",
     {400, 405, CLOSED}),
    ("body shorter than its length", request("POST /metrics HTTP/1.1", "Host: x\r\nContent-Length: 100000\r\n") + b"x" * 10,
     {"silent", 405, CLOSED}),
    ("absurd Content-Length", request("POST /metrics HTTP/1.1", "Host: x\r\nContent-Length: 99999999999999999999999\r\n"),
     {400, 413, CLOSED}),
    ("absolute target", request("GET http://127.0.0.1/metrics HTTP/1.1"), {200}),
    ("Accept of 8 kB", request("GET /metrics HTTP/1.1", "Host: x\r\nAccept: " + "text/plain;q=0.5," * 480 + "\r\n"), {200}),
    ("odd Accept-Encoding", request("GET /metrics HTTP/1.1", "Host: x\r\nAccept-Encoding: ;;;,,,q=,gzip;q=\r\n"), {200}),
    ("odd timeout", request("GET /metrics HTTP/1.1", "Host: x\r\nX-Prometheus-Scrape-Timeout-Seconds: 1e999999\r\n"), {200}),
]
for name, payload, allowed in cases:
    # A body that never comes leaves the connection open until the idle
    # timeout; that is the one case where silence is right.
    got = send_plain(payload, limit=2 if "silent" in allowed else 10)
    check(name, got, allowed)
good_scrape()

# The same classes of bytes inside TLS, with and without credentials.
ctx = tls_context()
auth_cases = [
    ("no credentials", request("GET /metrics HTTP/1.1"), {401}),
    ("wrong password", request("GET /metrics HTTP/1.1", "Host: x\r\nAuthorization: Basic cHJvbWV0aGV1czp3cm9uZw==\r\n"), {401}),
    ("garbage credentials", request("GET /metrics HTTP/1.1", "Host: x\r\nAuthorization: Basic " + "%" * 8000 + "\r\n"), {401}),
    ("credentials of 8 kB", request("GET /metrics HTTP/1.1", "Host: x\r\nAuthorization: Basic " +
                                    base64.b64encode(b"prometheus:" + b"x" * 6000).decode() + "\r\n"), {401}),
    ("other scheme", request("GET /metrics HTTP/1.1", "Host: x\r\nAuthorization: Digest x\r\n"), {401}),
    ("good credentials, bad path", request("GET /metrics%00 HTTP/1.1", "Host: x\r\n" + auth), {404}),
    ("good credentials, huge header", request("GET /metrics HTTP/1.1", "Host: x\r\n" + auth + "X-Big: " + "a" * 100000 + "\r\n"),
     {431, 413, CLOSED}),
]
for name, payload, allowed in auth_cases:
    check("TLS: " + name, send_plain(payload, tls_port, ctx), allowed)

# Handshakes the server must refuse, or bytes that are no handshake at all.
def refused_handshake(name, port, context):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        tls = context.wrap_socket(sock, server_hostname="127.0.0.1")
        tls.sendall(request("GET /metrics HTTP/1.1", "Host: x\r\n" + auth).decode().encode())
        got = read_answer(tls)
        check(name, got, {CLOSED})
        tls.close()
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError, OSError):
        pass
    finally:
        sock.close()


refused_handshake("TLS 1.1 at most", tls_port, tls_context(ssl.TLSVersion.TLSv1_1))
refused_handshake("TLS 1.0 at most", tls_port, tls_context(ssl.TLSVersion.TLSv1))
refused_handshake("no client certificate", verifying_port, tls_context())
refused_handshake("a stranger's client certificate", verifying_port, tls_context(cert="stranger"))
refused_handshake("TLS 1.2 to a TLS 1.3 server", verifying_port, tls_context(ssl.TLSVersion.TLSv1_2, "client"))
check("verified client certificate",
      send_plain(request("GET /metrics HTTP/1.1"), verifying_port, tls_context(cert="client")), {200})

check("plain HTTP to the TLS port", send_plain(request("GET /metrics HTTP/1.1"), tls_port), {CLOSED, 400, "garbage"})
check("garbage to the TLS port", send_plain(os.urandom(4096), tls_port), {CLOSED, "garbage"})  # or a TLS alert
check("a record header claiming 16 kB", send_plain(b"\x16\x03\x01\x40\x00" + b"\x01" * 100, tls_port, limit=2),
      {CLOSED, "silent"})

# A ClientHello cut short, then the connection dropped; and one sent whole
# with nothing after it.
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
hello_side = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
try:
    hello_side.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
for cut in (5, len(hello) // 2, len(hello)):
    sock = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
    sock.sendall(hello[:cut])
    sock.close()

# Idle TLS connections from one address lock out nobody else.
idle = [socket.create_connection(("127.0.0.1", tls_port), timeout=10) for _ in range(100)]
start = time.monotonic()
prober = socket.socket()
prober.bind(("127.0.0.2", 0))
prober.settimeout(5)
prober.connect(("127.0.0.1", tls_port))
tls = ctx.wrap_socket(prober, server_hostname="127.0.0.1")
tls.sendall(request("GET /metrics HTTP/1.1", "Host: x\r\n" + auth + "Connection: close\r\n"))
check("TLS scrape from 127.0.0.2 beside 100 idle connections", read_answer(tls), {200})
waited = time.monotonic() - start
if waited > 1:
    failures.append(f"the scrape beside idle connections took {waited:.2f} s")
tls.close()
for s in idle:
    s.close()

good_scrape()
for f in failures:
    print("FAIL: " + f)
print(f"hostile clients: {checked} checks, {len(failures)} failed")
sys.exit(1 if failures else 0)
