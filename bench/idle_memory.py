#!/usr/bin/python3
"""Memory of idle keep-alive connections: opens N connections to a running
server (optionally one request each, answer read), waits, reads the server's
RSS, closes them all, waits again, and prints RSS before, while held and after,
with the increase per connection.

    bench/idle_memory.py PORT PID [N] [--request]

Loopback only (127.0.0.1). Not a test: it prints figures.
"""
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("no such process: %d" % pid)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) < 2:
        raise SystemExit(__doc__)
    port, pid = int(args[0]), int(args[1])
    count = int(args[2]) if len(args) > 2 else 10000
    request = "--request" in sys.argv
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))

    before = rss_kib(pid)
    connections = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if request:
            s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
        connections.append(s)
    if request:
        for s in connections:
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(65536)
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            body = head.split(b"\r\n\r\n", 1)[1]
            while len(body) < length:
                body += s.recv(65536)
    time.sleep(1.5)
    held = rss_kib(pid)
    for s in connections:
        s.close()
    time.sleep(2.5)
    after = rss_kib(pid)
    print("connections=%d request=%s rss_kib before=%d held=%d after_close=%d per_connection=%.2f KiB after/before=%.3f"
          % (count, request, before, held, after, (held - before) / count, after / before))


if __name__ == "__main__":
    main()
