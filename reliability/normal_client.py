#!/usr/bin/python3
"""The normal client of a reliability run: one request after another, each on
a new connection, until the file STOP exists (at most 10 minutes); prints one
line: requests served, failures, worst and median latency in milliseconds.

Usage: normal_client.py BASE_URL STOP [PATH...]   (default path: /index.html)
"""
import os
import http.client
import ssl
import statistics
import sys
import time
import urllib.parse

base = urllib.parse.urlsplit(sys.argv[1])
stop = sys.argv[2]
paths = sys.argv[3:] or ["/index.html"]
context = ssl._create_unverified_context() if base.scheme == "https" else None

served, failed, latencies, errors = 0, 0, [], {}
end = time.monotonic() + 600
i = 0
while time.monotonic() < end and not os.path.exists(stop):
    path = paths[i % len(paths)]
    i += 1
    start = time.monotonic()
    try:
        if context:
            c = http.client.HTTPSConnection(base.hostname, base.port, timeout=10, context=context)
        else:
            c = http.client.HTTPConnection(base.hostname, base.port, timeout=10)
        c.request("GET", path, headers={"Cookie": "zk-at=normal"})
        r = c.getresponse()
        r.read()
        c.close()
        ok = r.status < 500
        key = str(r.status)
    except Exception as e:  # a refused or timed out request is what we count
        ok = False
        key = type(e).__name__
    latencies.append((time.monotonic() - start) * 1000)
    if ok:
        served += 1
    else:
        failed += 1
        errors[key] = errors.get(key, 0) + 1
    time.sleep(0.02)

worst = max(latencies) if latencies else 0
median = statistics.median(latencies) if latencies else 0
print("normal: served=%d failed=%d worst_ms=%.0f median_ms=%.1f errors=%s" % (served, failed, worst, median, errors))
