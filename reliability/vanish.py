#!/usr/bin/python3
"""Clients that go away at the worst moments, COUNT of each kind:
mid-head, mid-body (close and reset), after the request before the answer
(an API call that takes its time), and mid-response (a large file).

Usage: vanish.py HOST:PORT COUNT [BIG_PATH]
"""
import socket
import struct
import sys

host, port = sys.argv[1].rsplit(":", 1)
port = int(port)
count = int(sys.argv[2])
big = sys.argv[3] if len(sys.argv) > 3 else "/big.bin"


def connect():
    return socket.create_connection((host, port), timeout=5)


def reset(s):
    # SO_LINGER 0: close() sends a TCP reset instead of a FIN.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


kinds = {
    "mid-head": lambda s: (s.sendall(b"GET /index.html HTTP/1.1\r\nHost: h\r\nX-A: "), s.close()),
    "mid-body-close": lambda s: (s.sendall(b"POST /api/v1/echo/callback HTTP/1.1\r\nHost: h\r\n"
                                           b"Content-Length: 100000\r\n\r\n" + b"x" * 5000), s.close()),
    "mid-body-reset": lambda s: (s.sendall(b"POST /api/v1/echo/callback HTTP/1.1\r\nHost: h\r\n"
                                           b"Content-Length: 100000\r\n\r\n" + b"x" * 5000), reset(s)),
    "before-answer": lambda s: (s.sendall(b"GET /api/v1/things?mock=delay=2000 HTTP/1.1\r\nHost: h\r\n"
                                          b"Cookie: zk-at=x\r\n\r\n"), reset(s)),
    "mid-response": lambda s: (s.sendall(b"GET " + big.encode() + b" HTTP/1.1\r\nHost: h\r\n\r\n"),
                               s.recv(1000), reset(s)),
}
failures = {}
for name, act in kinds.items():
    for _ in range(count):
        try:
            act(connect())
        except OSError as e:
            failures[name] = failures.get(name, 0) + 1
print("vanish: %d of each of %s; client-side failures=%s" % (count, ",".join(kinds), failures))
