#!/usr/bin/python3
"""Opens COUNT connections that send nothing (or half a request head with
--partial), holds them SECONDS seconds, then reports how many the server had
closed by then and closes the rest.

Usage: idle.py HOST:PORT COUNT SECONDS [--partial]
"""
import select
import socket
import sys
import time

host, port = sys.argv[1].rsplit(":", 1)
count, seconds = int(sys.argv[2]), float(sys.argv[3])
partial = "--partial" in sys.argv
socks, refused = [], 0
for _ in range(count):
    try:
        s = socket.create_connection((host, int(port)), timeout=5)
        if partial:
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: h\r\n")
        socks.append(s)
    except OSError:
        refused += 1
opened = time.monotonic()
time.sleep(seconds)
closed_by_server = 0
poller = select.poll()  # select() cannot take descriptors past 1023
for s in socks:
    poller.register(s, select.POLLIN)
# Readable means the server closed it (or answered, e.g. 408, before closing).
closed_by_server = len(poller.poll(0))
for s in socks:
    s.close()
print("idle: opened=%d refused=%d held_s=%.0f closed_by_server=%d" % (len(socks), refused, seconds, closed_by_server))
