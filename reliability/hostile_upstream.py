#!/usr/bin/python3
"""An API that misbehaves on purpose, for reliability/run.sh.

The first path segment after /api/v1/ picks the misbehaviour, e.g.
GET /api/v1/reset-mid-body/things or POST /api/v1/token-control/auth/login.
Anything else answers a small JSON body at once. Prints "listening on HOST:PORT".
Usage: hostile_upstream.py [PORT]
"""
import gzip
import json
import os
import socket
import socketserver
import sys
import time
import zlib

OK = b'{"ok":true}'


def head(status, headers, length=None):
    lines = ["HTTP/1.1 %d X" % status, "Content-Type: application/json"]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    lines += headers
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def full(status, body, headers=()):
    return head(status, list(headers), len(body)) + body


def token_body(access, refresh="r" * 32, access_expire=4102444800, refresh_expire=4102444800):
    return json.dumps({"accessToken": access, "refreshToken": refresh, "accessExpire": access_expire,
                       "refreshExpire": refresh_expire}).encode()


def gzip_bomb(decoded_size):
    """A gzip member of `decoded_size` zero bytes, built without holding them."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [c.compress(block) for _ in range(decoded_size >> 20)]
    parts.append(c.flush())
    return b"".join(parts)


BOMB = gzip_bomb(256 << 20)  # 256 MiB of zeros in some 250 KB
RANDOM_HEX = os.urandom(50000).hex().encode()


TOKEN_CASES = None


def token_cases():
    global TOKEN_CASES
    if TOKEN_CASES is not None:
        return TOKEN_CASES
    TOKEN_CASES = _token_cases()
    return TOKEN_CASES


def _token_cases():
    return {
        "token-number": json.dumps({"accessToken": 12345, "refreshToken": ["x"], "accessExpire": "soon",
                                    "refreshExpire": {"a": 1}}).encode(),
        "token-null": json.dumps({"accessToken": None, "refreshToken": None, "accessExpire": None}).encode(),
        "token-float-expire": token_body("a" * 32, access_expire=1e300, refresh_expire=-1e300),
        "token-huge-expire": b'{"accessToken":"' + b"a" * 32 + b'","accessExpire":' + b"9" * 5000 + b"}",
        "token-enormous": token_body("A" * (16 << 20)),
        "token-control": token_body("abc\r\nSet-Cookie: injected=1\r\nX-Evil: 1"),
        "token-nul": token_body("abc\u0000def;Domain=evil.example"),
        "token-semicolon": token_body("abc; Domain=evil.example; Path=/x"),
        "token-unicode": token_body("\u00e9\u2028\ud83d\ude00"),
        "token-deep": b"[" * 100000 + b"]" * 100000,
        "token-deep-object": b'{"accessToken":"a","x":' + b'{"a":' * 100000 + b"1" + b"}" * 100000 + b"}",
        "token-deeper-object": b'{"accessToken":"a","x":' + b'{"a":' * 5000000 + b"1" + b"}" * 5000000 + b"}",
        "token-deeper-array": b'{"accessToken":"a","x":' + b"[" * 20000000 + b"]" * 20000000 + b"}",
        "token-many-keys": b'{"accessToken":"a",' + b",".join(b'"k%d":%d' % (i, i) for i in range(2000000)) + b"}",
        "token-not-json": b"<html>not json</html>",
        "token-array": b'[1,2,3]',
        "token-dup-keys": b'{"accessToken":"a","accessToken":"b","refreshToken":"c"}',
        "token-bad-utf8": b'{"accessToken":"\xff\xfe","refreshToken":"c"}',
    }


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return None
            data += chunk
        headline, rest = data.split(b"\r\n\r\n", 1)
        lines = headline.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            rest += chunk
        return method, target

    def handle(self):
        s = self.request
        try:
            while True:
                req = self.read_request()
                if req is None:
                    return
                method, target = req
                parts = target.split("?")[0].split("/")
                mode = parts[3] if len(parts) > 3 else ""
                if mode == "reset-mid-body":
                    s.sendall(head(200, [], 100000) + b'{"a":"' + b"x" * 1000)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    return
                if mode == "close-mid-body":
                    s.sendall(head(200, [], 100000) + b'{"a":"' + b"x" * 1000)
                    return
                if mode == "close-mid-chunked":
                    s.sendall(head(200, ["Transfer-Encoding: chunked"]) + b"400\r\n" + b"x" * 100)
                    return
                if mode == "close-before-answer":
                    return
                if mode == "truncated-gzip":
                    # Half a gzip member, with a Content-Length that matches what is sent.
                    packed = gzip.compress(b'{"a":"' + RANDOM_HEX + b'"}')
                    s.sendall(full(200, packed[:len(packed) // 2], ["Content-Encoding: gzip"]))
                elif mode == "gzip-no-trailer":
                    # The whole deflate stream, without the CRC and length that end a member.
                    s.sendall(full(200, gzip.compress(b'{"a":"' + RANDOM_HEX + b'"}')[:-8],
                                   ["Content-Encoding: gzip"]))
                elif mode == "gzip-empty":
                    s.sendall(full(200, b"", ["Content-Encoding: gzip"]))
                elif mode == "invalid-gzip":
                    s.sendall(full(200, b"this is not gzip at all" * 10, ["Content-Encoding: gzip"]))
                elif mode == "gzip-bomb":
                    s.sendall(full(200, BOMB, ["Content-Encoding: gzip"]))
                elif mode == "gzip-bomb-chunked":
                    s.sendall(head(200, ["Content-Encoding: gzip", "Transfer-Encoding: chunked"]) +
                              b"%x\r\n" % len(BOMB) + BOMB + b"\r\n0\r\n\r\n")
                elif mode == "huge-body":
                    # 200 MiB declared and sent, far past what an API answer should be.
                    total = 200 << 20
                    s.sendall(head(200, [], total))
                    block = b"x" * (1 << 20)
                    for _ in range(total >> 20):
                        s.sendall(block)
                elif mode == "huge-chunked":
                    s.sendall(head(200, ["Transfer-Encoding: chunked"]))
                    block = b"x" * (1 << 20)
                    for _ in range(200):
                        s.sendall(b"100000\r\n" + block + b"\r\n")
                    s.sendall(b"0\r\n\r\n")
                elif mode == "drip":
                    # One byte every 200 ms, forever (until the gateway hangs up).
                    s.sendall(head(200, [], 1000000))
                    while True:
                        s.sendall(b"x")
                        time.sleep(0.2)
                elif mode == "drip-headers":
                    s.sendall(b"HTTP/1.1 200 OK\r\n")
                    while True:
                        s.sendall(b"X-A: b\r\n")
                        time.sleep(0.2)
                elif mode == "endless-headers":
                    s.sendall(b"HTTP/1.1 200 OK\r\n")
                    line = b"X-" + b"a" * 1000 + b": b\r\n"
                    for _ in range(200000):
                        s.sendall(line)
                    s.sendall(b"Content-Length: 0\r\n\r\n")
                elif mode == "redirect-loop":
                    s.sendall(full(302, b"{}", ["Location: " + target]))
                elif mode == "redirect-other":
                    s.sendall(full(307, b"{}", ["Location: http://127.0.0.2:1/elsewhere"]))
                elif mode == "bad-status":
                    s.sendall(b"HTTP/1.1 9999 What\r\nContent-Length: 2\r\n\r\n{}")
                elif mode == "not-http":
                    s.sendall(b"\x00\x01\x02 garbage garbage\r\n\r\n")
                    return
                elif mode == "cl-te":
                    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                              b"2\r\n{}\r\n0\r\n\r\n")
                elif mode == "many-set-cookie":
                    s.sendall(full(200, b"{}", ["Set-Cookie: a%d=b" % i for i in range(10000)]))
                elif mode in token_cases():
                    s.sendall(full(200, token_cases()[mode]))
                else:
                    s.sendall(full(200, OK))
        except (BrokenPipeError, ConnectionResetError, OSError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    with Server(("127.0.0.1", port), Handler) as server:
        print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
        server.serve_forever()
