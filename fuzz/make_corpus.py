#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are the cases of the test suite in each target's input layout:
typical replies, chunked and 100-continue replies, cookies and the edge
cases the reader has to get right.  Run it after changing a case; the
files it writes are committed.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- reply reader: byte 0 piece size, byte 1 host/clock flags, then the reply
COOKIE_NOW = 0x04  # flags: clock 1700000000
HOST_GW = 0x01     # flags: host gw.example.com

REPLIES = {
    "ok-length": b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "ok-length-zero": b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
    "ok-gateway-zero": b"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0",
    "no-content-204": b"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "chunked-two-ext": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                       b"3 ;x=y\r\nabc\r\na\r\n0123456789\r\n0\r\nTrailer: t\r\n",
    "chunked-cut": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
    "chunked-bad-size": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
    "until-close": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\neverything up to the close",
    "length-cut": b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
    "length-invalid": b"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nbody",
    "length-huge": b"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nbody",
    "length-spaces": b"HTTP/1.0 200 OK\r\nContent-Length:   3  \r\n\r\nabcdef",
    "continue-then-ok": b"HTTP/1.1 100 Continue\r\nSet-Cookie: a=1; path=/\r\n\r\n"
                        b"HTTP/1.1 200 OK\r\nSet-Cookie: b=2; path=/\r\nContent-Length: 2\r\n\r\nOK",
    "continue-twice": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                      b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
    "redirect-302": b"HTTP/1.1 302 Found\r\nLocation: http://example.com/\r\nContent-Length: 5\r\n\r\nmoved",
    "ok-with-location": b"HTTP/1.1 201 Created\r\nLocation: /sdk/x\r\nContent-Length: 0\r\n\r\n",
    "ok-empty-location": b"HTTP/1.1 200 OK\r\nLocation:\r\nContent-Length: 1\r\n\r\n0",
    "not-modified-304": b"HTTP/1.1 304 Not Modified\r\n\r\n",
    "not-found-404": b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
    "error-500-chunked": b"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n4\r\noops\r\n0\r\n\r\n",
    "status-no-code": b"HTTP/1.0 abc OK\r\nContent-Length: 2\r\n\r\nhi",
    "status-bare": b"garbage\r\n\r\n",
    "unauthorized-401": b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n\r\n",
    "proxy-auth-407": b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
    "informational-101": b"HTTP/1.1 101 Switching Protocols\r\n\r\n",
    "cookies": b"HTTP/1.0 200 OK\r\nSet-Cookie: sid=abc; path=/\r\nSet-Cookie: sec=1; secure\r\n"
               b"Set-Cookie: empty=; path=/\r\nSet-Cookie: other=1; domain=elsewhere.org\r\n"
               b"Set-Cookie: old=1; expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"
               b"set-cookie2: v2=x; Version=1; Path=\"/sdk\"\r\n"
               b"Set-Cookie: age=1; max-age=3600; domain=.example.com\r\nContent-Length: 0\r\n\r\n",
    "cookie-on-error": b"HTTP/1.1 403 Forbidden\r\nSet-Cookie: e=1\r\nContent-Length: 0\r\n\r\n",
    "keep-alive": b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nOK",
    "proxy-keep-alive": b"HTTP/1.0 404 No\r\nProxy-Connection:  Keep-Alive \r\nContent-Length: 0\r\n\r\n",
    "continuation": b"HTTP/1.0 200 OK\r\nX-Long: one\r\n  two\r\n\tthree\r\nContent-Length:\r\n 2\r\n\r\nOK",
    "lf-only": b"HTTP/1.0 200 OK\nContent-Length: 2\n\nOK",
    "headers-cut-after-first": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Len",
    "headers-cut-error": b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n",
    "status-cut": b"HTTP/1.0 20",
    "status-only": b"HTTP/1.0 200 OK\r\n",
    "empty": b"",
    "header-first-cut": b"HTTP/1.0 200 OK\r\nConte",
    "line-at-limit": b"HTTP/1.0 200 OK\r\nX: " + b"a" * (16384 - 3) + b"\r\n\r\n",
    "line-over-limit": b"HTTP/1.0 200 OK\r\nX: " + b"a" * 16384 + b"\r\n\r\n",
    "chunk-line-over-limit": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"0" * 16390 + b"\r\n",
    "continue-cut-in-headers": b"HTTP/1.1 100 Continue\r\nX: 1\r\n",
    "failed-chunked-cut": b"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbus",
    "location-beats-cut-headers": b"HTTP/1.1 200 OK\r\nLocation: /x\r\n",
    "status-code-overflow": b"HTTP/1.1 2147483648 X\r\nContent-Length: 0\r\n\r\n",
    "status-line-at-limit": b"HTTP/1.1 200 " + b"s" * (16384 - 13) + b"\r\nContent-Length: 1\r\n\r\nz",
    "trailing-bytes": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 500 Trailing\r\n\r\n",
    "bytes-high": b"HTTP/1.0 200 \xe6\x88\x90\xe5\x8a\x9f\r\nContent-Length: 6\r\n\r\n\xe6\x88\x90\xe5\x8a\x9f",
}

# Kept from findings: max-age under a clock before the epoch overflowed the
# expiry sum; a domain attribute with two leading dots matched a parent.
write("fuzz_reply_reader", "found-max-age-clock-before-epoch",
      bytes([0, 0x0C]) + b"HTTP/1.0 200 OK\r\nSet-Cookie: a=1; max-age=3600\r\nContent-Length: 0\r\n\r\n")
write("fuzz_reply_reader", "found-domain-two-dots",
      bytes([1, 0x05]) + b"HTTP/1.0 200 OK\r\nSet-Cookie: a=1; domain=..com\r\nContent-Length: 0\r\n\r\n")

# Each reply at a few piece sizes; flags vary host and clock.
for i, (name, reply) in enumerate(sorted(REPLIES.items())):
    step = (0, 1, 7, 3)[i % 4]
    flags = COOKIE_NOW | (HOST_GW if "cookie" in name else 0)
    write("fuzz_reply_reader", name, bytes([step, flags]) + reply)

# Chunk extensions, skipped; chunk sizes that are not hexadecimal, where the
# body is cut short.
write("fuzz_reply_reader", "chunk-extension",
      bytes([1, COOKIE_NOW]) + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=1\r\n0\r\n0\r\n\r\n")
write("fuzz_reply_reader", "chunk-extensions-blanks",
      bytes([3, COOKIE_NOW]) + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      b"3 ;a=1\r\nabc\r\n2\t; b=\"x;y\"\r\nde\r\n0;z\r\n\r\n")
write("fuzz_reply_reader", "chunked-bad-size-after-data",
      bytes([0, COOKIE_NOW]) + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n-1\r\n\r\n")

# Limits: a body past a limit of 16 bytes (flag 0x40), read to the close
# and chunked, and more than 256 header lines.
LIMIT_16 = 0x40
write("fuzz_reply_reader", "body-over-limit",
      bytes([0, COOKIE_NOW | LIMIT_16]) + b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 17)
write("fuzz_reply_reader", "chunked-over-limit",
      bytes([3, COOKIE_NOW | LIMIT_16]) + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      b"a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n")
write("fuzz_reply_reader", "header-lines-over-limit",
      bytes([0, COOKIE_NOW]) + b"HTTP/1.0 200 OK\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(257))
      + b"Content-Length: 1\r\n\r\n0")

# --- form body: byte 0 separator, lines after it
PWD = b"E10ADC3949BA59ABBE56E057F20F883E"
FORMS = {
    "send-five-lines": b"\n" + b"\n".join([b"accName=demo", b"accPwd=" + PWD,
                                         b"content=\xe7\x9f\xad\xe4\xbf\xa1\xe5\x86\x85\xe5\xae\xb9",
                                         b"aimcodes=13800000000", b"dataTypestring"]),
    "edge-four-lines": b"\n" + b"\n".join([b"accName=x y", b"accPwd=" + PWD, b"content=\xe4\xb8\xad",
                                         b"aimcodes=123,456"]),
    "specials": b"\nv=.-_~*+=&%/\nw=a b",
    "crlf-in-value": b"\x00v=line one\r\nline two\x00bare line with spaces\x00x=",
    "empty-value": b"\naccName=\ncontent=x",
    "one-line": b"\naccName=a b",
    "one-bare-line": b"\n  bare  ",
    "empty-list": b"\n",
    "bare-crlf": b"\x00 a\r\nb \x00c=d\x00\r\n",
    "high-bytes": b"\nname=\x80\xff\x00\x01\nn\xe4me=v",
}
for name, data in FORMS.items():
    write("fuzz_form_body", name, data)

# --- reply decoder: the reply body itself
BODIES = {
    "ascii-zero": b"0",
    "ascii-text": b"-1 account not found",
    "utf8-chinese": "成功".encode(),
    "gbk": b"\xb3\xc9\xb9\xa6",
    "cut-sequence": b"ok \xe4\xb8",
    "four-byte": b"\xf0\x9f\x98\x80 smile",
    "nul-inside": b"before\x00after",
    "overlong": b"\xc0\x80\xe0\x80\xaf",
    "surrogate": b"\xed\xa0\x80\xed\xbf\xbf",
    "above-max": b"\xf4\x90\x80\x80\xf5",
    "lines": b"line1\r\nline2\n",
    "empty": b"",
    # Long enough for the scanner's blocks (64 bytes of ASCII, 16 Chinese
    # characters), with a malformed sequence of the same shape inside.
    "chinese-long": ("短信已提交，等待网关确认。" * 6).encode(),
    "chinese-overlong-inside": ("短信已提交，等待" * 3).encode() + b"\xe0\x80\x80" + ("网关确认" * 5).encode(),
    "chinese-surrogate-inside": ("短信已提交" * 4).encode() + b"\xed\xa0\x80" + ("网关确认" * 5).encode(),
    "ascii-long-then-cut": b"x" * 100 + b"\xe4\xb8",
}
for name, data in BODIES.items():
    write("fuzz_reply_decoder", name, data)

# --- cookie parser: FuzzedDataProvider layout.  Strings come from the
# front (a backslash and any other byte end one; a doubled backslash is one
# backslash), integers from the back, most significant byte first.


class Script:
    def __init__(self):
        self.front = b""
        self.back = []  # bytes in the order they are consumed

    def string(self, s):
        self.front += s.replace(b"\\", b"\\\\") + b"\\x"

    def byte(self, v):
        self.back.append(v & 0xFF)

    def int64(self, v):
        u = (v + 2**63) % 2**64
        self.back.extend(struct.pack(">Q", u))

    def range_int(self, v, hi_bytes=1):
        # a value in a small range: one byte (the value itself)
        self.back.append(v)

    def pick_host(self, index=None, text=None):
        if text is not None:
            self.byte(1)
            self.string(text)
        else:
            self.byte(0)
            self.range_int(index)

    def pick_path(self, index=None, text=None):
        self.pick_host(index, text)

    def time(self, t):
        self.range_int(1)
        self.int64(t)

    def store(self, value, host=1, path=0, t=1700000000):
        self.range_int(0)
        self.pick_host(host)
        self.pick_path(path)
        self.time(t)
        self.string(value)

    def parse(self, value, host=1, path=0, t=1700000000):
        self.range_int(1)
        self.pick_host(host)
        self.pick_path(path)
        self.time(t)
        self.string(value)

    def date(self, text):
        self.range_int(2)
        self.string(text)

    def expire(self, t):
        self.range_int(3)
        self.time(t)

    def header(self, host=1, path=2):
        self.range_int(4)
        self.pick_host(host)
        self.pick_path(path)

    def bytes(self):
        return self.front + bytes(reversed(self.back))


def cookie_seed(name, build):
    s = Script()
    build(s)
    write("fuzz_cookie_parser", name, s.bytes())


cookie_seed("path-root-sent", lambda s: (s.store(b"sid=abc; path=/"), s.header()))
cookie_seed("not-sent", lambda s: (s.store(b"sec=1; secure"), s.store(b"empty=; path=/"),
                                  s.store(b"other=1; domain=elsewhere.org"),
                                  s.store(b"old=1; expires=Thu, 01 Jan 1970 00:00:00 GMT"),
                                  s.expire(1700000000), s.header()))
cookie_seed("replace-ignoring-case", lambda s: (s.store(b"SID=1; path=/"), s.store(b"sid=2; Path=/"),
                                               s.header()))
cookie_seed("max-age", lambda s: (s.store(b"a=1; max-age=60"), s.store(b"b=2; Max-Age=-1"),
                                 s.store(b"c=3; max-age=99999999999999999999"),
                                 s.expire(1700000061), s.header()))
cookie_seed("max-age-at-end-of-time", lambda s: (s.store(b"a=1; max-age=9223372036854775807",
                                                         t=2**63 - 1), s.expire(2**63 - 1)))
cookie_seed("domain-dot", lambda s: (s.parse(b"a=1; domain=.Example.COM; path=\"/sdk\"", host=4),
                                    s.store(b"a=1; domain=.example.com", host=4), s.header(host=4)))
cookie_seed("ip-host", lambda s: (s.store(b"a=1; domain=0.0.1", host=0), s.store(b"b=2", host=0),
                                 s.header(host=0)))
cookie_seed("dates", lambda s: (s.date(b"Sun, 06 Nov 1994 08:49:37 GMT"),
                               s.date(b"Sunday, 06-Nov-94 08:49:37 GMT"),
                               s.date(b"Sun Nov  6 08:49:37 1994"),
                               s.date(b"Wed, 09-Jun-2021 10:18:14 GMT"),
                               s.date(b"Fri, 31 Dec 9999 23:59:59 GMT"),
                               s.date(b"Mon, 99 Foo 12345678901 99:99:99 GMT")))
cookie_seed("attributes", lambda s: (s.store(b" n = v ; Version=1; Comment=hi; secure=no; ; path; expires"),
                                    s.store(b"=nameless; path=/"), s.store(b"novalue"),
                                    s.store(b"a=b=c; PATH=/sdk/"), s.header()))

cookie_seed("found-max-age-clock-before-epoch",
            lambda s: (s.store(b"a=1; max-age=9223372036854775807", t=-5), s.expire(-1)))
cookie_seed("found-domain-two-dots", lambda s: (s.parse(b"a=1; domain=..com", host=4),
                                               s.store(b"a=1; domain=..com", host=4), s.header(host=4)))

# --- settings: the file's text
SETTINGS = {
    "every-key": "\ufeff; written by hand\r\n[gateway]\r\naddress = sms.example.com:8081   ; host:port\r\n"
                 "codepage=GBK\nconnect_timeout = 2.5\nmax_time = 30\nsuccess_reply = 0\n"
                 "max_reply_bytes = 1048576\ncafile = /etc/ssl/ca.pem\n\n  # the demo account\n"
                 "[Start]\nUser = 演示\npassword = \" pa;ss \\\"w\\\\rd \"  ; quoted\n"
                 "tel = 13800000000,13900000000\n",
    "inner-comment-characters": "[start]\nuser = a;b#c ; comment\ntel = 1 # two\n",
    "empty-address": "[gateway]\naddress =\n",
    "empty-success-reply": "[gateway]\nsuccess_reply = 0\nsuccess_reply = \"\"\n",
    "unknown-keys": "top = 1\n[start]\npasword = x\n[other]\nk = v\n",
    "missing-quote": "[start]\npassword = \"open\n",
    "bad-escape": "[start]\npassword = \"a\\nb\"\n",
    "text-after-quote": "[start]\nuser = \"a\" b\n",
    "bad-section": "[gateway\naddress = x\n",
    "no-equals": "[gateway]\naddress\n",
    "no-key": "[gateway]\n = x\n",
    "bad-seconds": "[gateway]\nmax_time = 1e3\n",
    "tiny-seconds": "[gateway]\nconnect_timeout = 0.000000000000000000000000000001\n",
    "year-of-seconds": "[gateway]\nmax_time = 31622400\nconnect_timeout = 31622400.1\n",
    "zero-bytes": "[gateway]\nmax_reply_bytes = 0\n",
    "huge-bytes": "[gateway]\nmax_reply_bytes = 18446744073709551615\n",
    "empty-password": "[start]\npassword =\n",
    "controls-in-quotes": "[start]\npassword = \"a\rb\tc\x00d\"\n",
    "last-line-without-end": "[start]\ntel = 1",
}
for name, text in SETTINGS.items():
    write("fuzz_settings", name, text.encode())

# --- gateway address and endpoint URL: the text itself
ADDRESSES = [
    ("host", "sms.example.com"), ("host-port", "sms.example.com:8081"), ("ip-port", "127.0.0.1:8080"),
    ("port-80", "gw:80"), ("port-zero", "gw:0"), ("port-high", "gw:65536"), ("port-long", "gw:000080"),
    ("port-empty", "gw:"), ("no-host", ":80"), ("ipv6", "[::1]:80"), ("two-colons", "a:b:c"),
    ("scheme", "http://gw:80"), ("https", "https://gw"), ("https-port", "HTTPS://gw:8443/"),
    ("https-two-slashes", "https://gw//"), ("scheme-only", "https://"), ("other-scheme", "ftp://gw"),
    ("url-https", "https://gw:443/sdk/send"), ("bad-char", "g w"),
    ("url-full", "http://user:pw@gw.example.com:8080/sdk/send?x=1#frag"),
    ("url-ipv6", "http://[fe80::1]:81/a/b"), ("url-ipv6-no-port", "http://[::1]/"),
    ("url-no-path", "HTTP://gw"), ("url-query-only", "gw?a/b"), ("url-unknown-scheme", "ftp://gw/"),
    ("url-bad-port", "http://gw:99999/"), ("url-bracket-then-text", "http://[a]b:80/"),
    ("demo-url", "http://127.0.0.1:8080/sdk/send"), ("path-other", "gw:8080/sdk/sendx"),
    ("ipv6-https", "https://[2001:db8::1]/"), ("ipv6-unclosed", "[::1:80"),
    ("ipv6-mapped", "[::ffff:127.0.0.1]:8443/sdk/send"),
    ("proxy-credentials", "http://us%40er:p%3Ass@proxy.example:3128/"),
    ("proxy-ipv6", "http://[fd00::1]:8080"),
    ("noproxy-list", ".example.com, 10.0.0.0/8 [::1]\0sms.example.com"),
    ("noproxy-cidr6", "2001:db8::/32\x002001:db8::5"),
    ("empty", ""),
]
for name, text in ADDRESSES:
    write("fuzz_gateway_address", name, text.encode())
# Kept from a finding: a NUL inside the brackets hid the rest of the
# address from inet_pton, and "[::ffff:127\0 .0.1]" passed for an address.
write("fuzz_gateway_address", "found-nul-in-ipv6", b"[::ffff:127\x00 .0.1]:8443/sdk/send")

# --- code page: byte 0 picks the code page (fuzz_codepage.cpp's list), then the text
PAGES = ["GBK", "CP936", "GB18030", "BIG5", "UTF-8", "ASCII", "ISO-8859-1", "SHIFT_JIS",
         "EUC-JP", "ISO-2022-JP", "UTF-7", "ASCII//TRANSLIT", "GBK//IGNORE"]
TEXTS = {
    "ascii": b"demo 123",
    "chinese": "张三 你好".encode(),
    "emoji": "a😀b".encode(),
    "japanese": "日本語のテキスト".encode(),
    "latin": "café ü".encode(),
    "malformed": b"a\xff b\xe4\xbd",
    "surrogate": b"\xed\xa0\x80x",
    "nul": b"a\x00b",
    "mixed-long": ("张😀ab" * 1200).encode(),
}
for i, page in enumerate(PAGES):
    for name, text in TEXTS.items():
        if name == "mixed-long" and page not in ("GBK", "ISO-2022-JP"):
            continue
        write("fuzz_codepage", "%s-%s" % (page.replace("/", "_").lower(), name), bytes([i]) + text)

# Kept from a finding: with "//IGNORE" the "?" for a missing character went
# to the end of the text instead of where the character was.
write("fuzz_codepage", "found-ignore-question-at-end", bytes([PAGES.index("GBK//IGNORE")]) + b"\x00-\xed\x81\xb0&")

# Kept from a finding: iconv's UTF-8 decoder took F4 9F 98 80 (above
# U+10FFFF) as text.
write("fuzz_codepage", "found-utf8-above-max", bytes([PAGES.index("UTF-8")]) + b"\xf4\x9f\x98\x80")

# --- options: the arguments, separated by NUL bytes
OPTIONS = {
    "send": ["--gateway", "gw:8080", "--user", "demo", "--tel", "1", "--password-stdin",
             "--message", "你好"],
    "joined": ["--config=/x.conf", "--message-file=-", "--tel=1,2", "--trace"],
    "limits": ["--connect-timeout", "2.5", "--max-time=30", "--success-reply", "0", "--cacert", "ca.pem"],
    "value-looks-like-option": ["--message", "--trace", "--tel", "-"],
    "value-with-equals": ["--message=a=b", "--user="],
    "repeated": ["--tel", "1", "--tel", "2", "--trace", "--trace"],
    "batch": ["--batch", "list.csv", "--batch-charset=GBK", "--journal", "j", "--parallel", "4",
              "--rate=10", "--report", "r.csv", "--skip-invalid", "--resend-uncertain",
              "--resend-rejected", "-q", "--quiet"],
    "help": ["-h"], "version": ["--version"],
    "double-dash-end": ["--tel", "1", "--"],
    "double-dash-then-more": ["--", "x"],
    "unknown": ["--bogus"], "password": ["--password=x"], "flag-with-value": ["--trace=1"],
    "missing-value": ["--message"], "stray": ["extra"], "single-dash": ["-"], "empty-arg": [""],
}
for name, args in OPTIONS.items():
    write("fuzz_options", name, b"\x00".join(a.encode() for a in args))

# --- batch: journals in both layouts (the CSV seeds are kept as they are).
# The header names the batch "tel\n1\n"; version 1 records are
# [crc of type and payload][length][type][payload], version 2 ones
# [crc of all after it][length][type][number][payload].
def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def record(version, kind, number, payload):
    if version == 1:
        covered = bytes([kind]) + payload
        return struct.pack("<II", crc32c(covered), len(payload)) + covered
    covered = struct.pack("<IBQ", len(payload), kind, number) + payload
    return struct.pack("<I", crc32c(covered)) + covered


def journal(version, entries, run=None):
    import hashlib
    batch = b"tel\n1\n"
    out = record(version, 1, 0, ("tarvik-sms journal %d" % version).encode()
                 + hashlib.md5(batch).digest() + struct.pack("<Q", len(batch)))
    number = 1
    if run is not None and version != 1:
        out += record(2, 6, number, struct.pack("<QQ", run[1], run[2]) + run[0])
        number += 1
    for kind, line, text in entries:
        out += record(version, kind, number, struct.pack("<Q", line) + text)
        number += 1
    return out


ENTRIES = [(2, 2, b""), (3, 2, b"0"), (5, 3, b"Read Timeout")]
RUN = (b"/data/list.csv", 1, 1700000000)
old = journal(1, ENTRIES)
write("fuzz_batch", "journal-whole", old)
write("fuzz_batch", "journal-torn", old[:-3])
write("fuzz_batch", "entries-only", old[53:])
new = journal(2, ENTRIES, RUN)
write("fuzz_batch", "journal2-whole", new)
write("fuzz_batch", "journal2-torn", new[:-3])
write("fuzz_batch", "journal2-zero-tail", new + bytes(40))
damaged = bytearray(new)
damaged[61 + 47 + 6] ^= 0x01  # the first entry's length runs past the end
write("fuzz_batch", "journal2-damaged-length", bytes(damaged))
write("fuzz_batch", "journal2-two-runs", journal(2, ENTRIES, RUN) + record(2, 6, 5, struct.pack("<QQ", 1, 1700000060) + RUN[0])
      + record(2, 2, 6, struct.pack("<Q", 3)))

print("corpora written under", os.path.join(HERE, "corpus"), file=sys.stderr)
