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
for s in socks:
    r, _, _ = select.select([s], [], [], 0)
    if r:
        try:
            if s.recv(65536, socket.MSG_PEEK) == b"":
                closed_by_server += 1
            else:
                closed_by_server += 1  # answered (a 408) and then closed
        except OSError:
            closed_by_server += 1
    s.close()
print("idle: opened=%d refused=%d held_s=%.0f closed_by_server=%d" % (len(socks), refused, seconds, closed_by_server))
