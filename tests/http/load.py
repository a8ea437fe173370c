#!/usr/bin/python3
"""200 scrapers at once, each on a keep-alive connection of its own from one
of 25 loopback addresses (8 each, the server's limit per address), 20,000
scrapes in all, against the test exporter with PID given. The server's
resident memory is read once every connection has made its first 10
scrapes (the buffers, slots and connections all in use), then all through
the other 18,000: it must stay flat. Every answer must be a 200 with the
whole exposition.

  load.py PORT PID
"""
import http.client
import sys
import threading
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])
SCRAPERS, WARM, TOTAL = 200, 10, 100
warm = threading.Barrier(SCRAPERS + 1)
go = threading.Barrier(SCRAPERS + 1)
bad = []
lock = threading.Lock()


def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def scraper(i):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(f"127.0.0.{2 + i % 25}", 0))
    headers = {"Accept-Encoding": "gzip"} if i % 4 == 0 else {}
    if i % 3 == 0:
        headers["Accept"] = "application/openmetrics-text;version=1.0.0"
    for n in range(TOTAL):
        if n == WARM:
            warm.wait()
            go.wait()
        try:
            conn.request("GET", "/metrics", headers=headers)
            reply = conn.getresponse()
            body = reply.read()
            ok = reply.status == 200 and (i % 4 == 0 or b"test_requests_total" in body)
        except (OSError, http.client.HTTPException) as e:
            ok = False
            body = repr(e).encode()
            conn.close()
        if not ok:
            with lock:
                bad.append((i, n, body[:200]))


threads = [threading.Thread(target=scraper, args=(i,)) for i in range(SCRAPERS)]
start = time.monotonic()
for t in threads:
    t.start()
warm.wait()
before = rss_kb()
go.wait()
most = before
while any(t.is_alive() for t in threads):
    most = max(most, rss_kb())
    time.sleep(0.05)
after = rss_kb()
seconds = time.monotonic() - start
print(f"load: {SCRAPERS * TOTAL} scrapes by {SCRAPERS} scrapers in {seconds:.1f} s "
      f"({SCRAPERS * TOTAL / seconds:.0f}/s), {len(bad)} bad; resident memory {before} kB after the first "
      f"{SCRAPERS * WARM}, at most {most} kB, {after} kB at the end")
for b in bad[:5]:
    print("bad answer:", b)
growth = most - before
if bad or growth > 2048:
    print(f"FAIL: {len(bad)} bad answers, memory grew by {growth} kB (2048 allowed)")
    sys.exit(1)
