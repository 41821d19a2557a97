#!/usr/bin/python3
"""Writes the seed inputs of fuzz/corpus/ from the cases the tests use.

Run from anywhere: /usr/bin/python3 fuzz/make_seeds.py (it needs Debian's
python3-hpack for the HTTP/2 header blocks). The CSRF session seeds are
signed with the key the HTTP/1.1 target configures; its cookies have no age
limit, so the seeds stay valid.
"""
import base64
import hashlib
import hmac
import os
import struct
import hpack

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
KEY = b"0123456789abcdef0123456789abcdef"


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def session(token=bytes(range(32)), pad=bytes(range(100, 132)), now=1700000000):
    """A signed "zk-csrf" cookie value and a masked copy of its token."""
    payload = base64.urlsafe_b64encode(b'"' + base64.b64encode(token) + b'"\n')
    signed = str(now).encode() + b"|" + payload
    mac = hmac.new(KEY, b"zk-csrf|" + signed, hashlib.sha256).digest()
    cookie = base64.urlsafe_b64encode(signed + b"|" + mac).decode()
    masked = base64.b64encode(pad + bytes(a ^ b for a, b in zip(pad, token))).decode()
    return cookie, masked


def http1():
    cookie, masked = session()
    t = "fuzz_http1_connection"
    write(t, "get_index", "GET / HTTP/1.1\r\nHost: ui.example\r\n\r\n")
    write(t, "get_asset_gzip_range",
          "GET /app.js HTTP/1.1\r\nHost: ui.example\r\nAccept-Encoding: br, gzip\r\nRange: bytes=0-3,5-\r\n"
          "If-None-Match: \"x\", W/\"y\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"
          "HEAD /missing/../app.js?x=1 HTTP/1.1\r\nHost: ui.example\r\n\r\n")
    write(t, "pipelined_http10", "GET /a%20b HTTP/1.0\r\n\r\nGET http://ui.example/x HTTP/1.1\r\nHost: ui.example\r\n\r\n")
    write(t, "login_json",
          f"POST /api/v1/auth/login HTTP/1.1\r\nHost: ui.example\r\nOrigin: https://ui.example\r\n"
          f"Cookie: zk-csrf={cookie}\r\nX-CSRF-Token: {masked}\r\nContent-Type: application/json\r\n"
          f"Authorization: Basic dTpw\r\nContent-Length: 27\r\n\r\n{{\"username\":\"u\",\"pw\":\"p\"}}\n")
    write(t, "form_chunked",
          f"POST /api/v1/things HTTP/1.1\r\nHost: ui.example\r\nReferer: https://ui.example/page\r\n"
          f"Cookie: zk-csrf={cookie}; access=tok\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          f"Transfer-Encoding: chunked\r\n\r\n1a\r\nname=Delta&csrf_token={masked[:4]}\r\n"
          f"{len(masked) - 4:x}\r\n{masked[4:]}\r\n0\r\n\r\n")
    body = (f"--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n{masked}\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n--XyZ--\r\n")
    write(t, "multipart",
          f"POST /api/v1/upload HTTP/1.1\r\nHost: ui.example\r\nOrigin: https://ui.example\r\n"
          f"Cookie: zk-csrf={cookie}; access=tok\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
          f"Content-Length: {len(body)}\r\n\r\n{body}")
    write(t, "refresh_upstream_error",
          f"POST /api/v1/auth/refresh HTTP/1.1\r\nHost: ui.example\r\nOrigin: https://ui.example\r\n"
          f"Cookie: zk-csrf={cookie}; refresh=r\r\nX-CSRF-Token: {masked}\r\nContent-Length: 0\r\n\r\n"
          "@@UPSTREAM@@HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
          "{\"error\":\"bad\",\"refreshToken\":\"secret1\"}")
    write(t, "whoami_gzip_upstream",
          "GET /api/v1/auth/whoami?code=abc&state=def HTTP/1.1\r\nHost: ui.example\r\nAccept-Encoding: gzip\r\n"
          "Cookie: access=tok\r\n\r\n@@UPSTREAM@@HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
          "X-Query-Count: 3\r\n\r\n5\r\n{\"a\":\r\n3\r\n\"b\"}\r\n0\r\n\r\n")
    write(t, "cors_preflight",
          "OPTIONS /api/v1/things HTTP/1.1\r\nHost: ui.example\r\nOrigin: https://ui.example\r\n"
          "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: content-type, x-csrf-token\r\n\r\n")
    write(t, "idp_callback",
          "GET /api/v1/auth/idp/callback?code=c0de&state=st HTTP/1.1\r\nHost: ui.example\r\n\r\n"
          "@@UPSTREAM@@HTTP/1.1 200 OK\r\nContent-Length: 52\r\n\r\n"
          "{\"loginURL\":\"https://idp.example/x\",\"mfaRequired\":true}")
    write(t, "expect_continue_public",
          "PUT /api/v1/public HTTP/1.1\r\nHost: ui.example\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello")
    write(t, "smuggling",
          "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"
          "GET / HTTP/1.1\r\nHost: a\r\n folded\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx")
    write(t, "options_star_connect", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nCONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def http2():
    t = "fuzz_http2_session"
    enc = hpack.Encoder()
    settings = frame(4, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
    ack = frame(4, 1, 0)
    get = enc.encode([(":method", "GET"), (":scheme", "https"), (":path", "/"), (":authority", "ui.example"),
                      ("accept-encoding", "gzip"), ("cookie", "a=1"), ("cookie", "b=2")])
    write(t, "get", b"\x00" + settings + ack + frame(1, 5, 1, get))
    enc = hpack.Encoder()
    post = enc.encode([(":method", "POST"), (":scheme", "https"), (":path", "/upload"),
                       (":authority", "ui.example"), ("content-length", "10"), ("content-type", "text/plain")])
    write(t, "post_data_in_pieces", b"\x07" + settings + frame(1, 4, 1, post) + frame(0, 0, 1, b"01234") +
          frame(8, 0, 1, struct.pack(">I", 1000)) + frame(0, 1, 1, b"56789"))
    enc = hpack.Encoder()
    stream = enc.encode([(":method", "GET"), (":scheme", "https"), (":path", "/stream"), (":authority", "a")])
    write(t, "stream_window_ping_reset", b"\x00" + settings + frame(1, 5, 1, stream) +
          frame(8, 0, 0, struct.pack(">I", 100000)) + frame(6, 0, 0, b"12345678") + frame(3, 0, 1, struct.pack(">I", 8)) +
          frame(1, 5, 3, stream) + frame(2, 0, 3, struct.pack(">IB", 1, 16)) + frame(7, 0, 0, struct.pack(">II", 0, 0)))
    enc = hpack.Encoder()
    block = enc.encode([(":method", "GET"), (":scheme", "https"), (":path", "/cont"), (":authority", "a"),
                        ("x-long", "v" * 200)])
    write(t, "continuation", b"\x00" + settings + frame(1, 1, 1, block[:20]) + frame(9, 0, 1, block[20:60]) +
          frame(9, 4, 1, block[60:]))
    enc = hpack.Encoder()
    bad = enc.encode([(":method", "GET"), (":path", "/"), ("connection", "close"), ("te", "trailers")])
    write(t, "malformed_and_priority", b"\x00" + settings + frame(1, 0x25, 1, struct.pack(">IB", 0, 10) + bad) +
          frame(1, 0x08 | 5, 3, b"\x02" + get + b"\x00\x00"))


def units():
    for name, text in [("origin", "/a/b/../c?x=1&y"), ("absolute", "http://Host.example:80/p%20q?r"),
                       ("authority", "host.example:443"), ("star", "*"), ("dots", "/../..//./%2e%2e/x"),
                       ("join", "/srv/www\n../../etc/passwd"), ("nul", "/a%00b"), ("ipv6", "http://[::1]:8080/")]:
        write("fuzz_path_target", name, text)
    for name, text in [("origin", "https://ui.example:8443/path?q=1#frag"), ("userinfo", "http://u:p@h/"),
                       ("mailto", "mailto:x@y"), ("relative", "../a/b?c"), ("escapes", "/a%2Fb+c%zz"),
                       ("ipv6", "http://[fe80::1%25eth0]:1/"), ("plus", "a+b%20c")]:
        write("fuzz_url", name, text)
    ok = "HTTP/1.1 200 OK\r\n"
    for name, text in [("length", "\x10" + ok + "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}"),
                       ("chunked", "\x03" + ok + "Transfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\nT: 1\r\n\r\n"),
                       ("interim", "\x00HTTP/1.1 100 Continue\r\n\r\n" + ok + "Connection: close\r\n\r\nrest"),
                       ("head", "\x81" + ok + "Content-Length: 10\r\n\r\n"),
                       ("http10", "\x05HTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx"),
                       ("odd_status", "\x02HTTP/2 1000 X\r\nX-A: 1\r\n folded\r\n\r\n"),
                       ("conflict", "\x07" + ok + "Content-Length: 1\r\nContent-Length: 1, 2\r\n\r\nx")]:
        write("fuzz_http1_response", name, text)
    write("fuzz_forms", "urlencoded", "XyZ\nname=Delta&csrf_token=abc%2B%3D&note=a+b&&x;y=1&bad=%zz")
    write("fuzz_forms", "multipart", "XyZ\n--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\nT0k\r\n"
          "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
          "data\r\n--XyZ--\r\n")
    write("fuzz_forms", "multipart_lf", "b\n--b\nContent-Disposition: form-data; name=a\n\n1\n--b--\n")
    write("fuzz_cookie", "header", "a=1; b=\"two\"; zk-csrf=abc==\nsession=x;bad name=1;c\nname\nvalue with space\n/p;ath\n.Example.com")
    write("fuzz_cookie", "attributes", "n\nv,\"\\;\x7f\n/\nexample.com\x00\x00\x00\x00\x60\x00\x00\x00")
    cookie, masked = session()
    write("fuzz_csrf", "valid", cookie + "\n" + masked)
    write("fuzz_csrf", "garbage", "MTcwMDAwMDAwMHx8\n" + "A" * 88)
    write("fuzz_cors_headers", "list", "Content-Type,X-CSRF-Token,Authorization\ncontent-type, x-csrf-token\n,,authorization")
    write("fuzz_cors_headers", "unsorted", "a,b,c\n b ,a\n\tc\t")
    write("fuzz_header_values", "all", b"\x00\x00\x10\x00\x12\x34\x56\x78" +
          b"gzip, br;q=0.5, identity\nbytes=0-9, -5, 100-\n\"v1\", W/\"v2\"\n*\n"
          b"Sun, 06 Nov 1994 08:49:37 GMT\nSunday, 06-Nov-94 08:49:37 GMT\nSun Nov  6 08:49:37 1994")
    write("fuzz_header_values", "ranges", b"\x00\x00\x00\x00\x00\x00\x00\x64BR\nBytes=-0,5-4,0-0,99-200\nW/\"x\"")
    write("fuzz_token_response", "login", '{"accessToken":"a","refreshToken":"r","accessExpire":1700000000,'
          '"refreshExpire":1700003600,"mfaRequired":false}')
    write("fuzz_token_response", "idp", '{"LOGINURL":"https://idp/<x>&y","mfaSetupRequired":true,'
          '"mfaSetupURL":"otpauth://x","mfaSetupOtpauthUrl":"\\u00e9\\ud83d\\ude00"}')
    write("fuzz_token_response", "wrong_types", '{"accessExpire":1.5,"refreshExpire":99999999999999999999}')
    write("fuzz_token_response", "null", "null")
    write("fuzz_secret_mask", "nested", '{"a":[{"ACCESSTOKEN":"s1"}],"refresh\\u0054oken":{"x":"s2"},"n":-1.5e3}')
    write("fuzz_secret_mask", "invalid", '{"accessToken":"s1",oops "unterminated')
    write("fuzz_secret_mask", "query", "GET /cb?code=abc&state=x%20y&c%6fde=z HTTP/1.1")
    for name, text in [("mixed", "1h30m0.5s"), ("negative", "-1.5h"), ("micro", "3\u00b5s4us5ns"), ("zero", "0"),
                       ("big", "2562047h47m16.854775807s"), ("int", "0x_1F"), ("octal", "0o17"), ("bool", "True")]:
        write("fuzz_duration", name, text.encode("utf-8"))
    write("fuzz_command_line", "flags", "-tls\n--http-port\n8443\n-api-timeout=1m\n-csrf=false\n-cors-allowed-origins=a,b\n\n"
          "ZENTRIK_UI_SERVER_APP_CACHE=2h\nZENTRIK_UI_SERVER_CSP=0")
    write("fuzz_command_line", "bad", "-http-port=0x\n-unknown")
    write("fuzz_command_line", "help", "-h")


http1()
http2()
units()
