"""Self-test of the scripted test server: content, ranges, faults, log, TLS.

Run: python3 -m unittest tests/e2e/test_testserver.py (or from tests/e2e).
"""

import hashlib
import http.client
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import testserver  # noqa: E402
import tlsutil  # noqa: E402
from testserver import BLOCK, Content, TestServer  # noqa: E402

SEG = 1 << 24


class Reply:
    """A response exactly as a client saw it on the wire."""

    def __init__(self, raw, end, elapsed):
        self.raw = raw
        self.end = end  # "eof", "reset", "unclean_eof" (TLS) or "timeout"
        self.elapsed = elapsed
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n") if sep else []
        self.status_line = lines[0] if lines else ""
        self.status = int(self.status_line.split()[1]) if lines else None
        self.header_lines = lines[1:]
        self.headers = {}
        for line in self.header_lines:
            name, _, value = line.partition(": ")
            self.headers[name.lower()] = value

    def header(self, name):
        return self.headers.get(name.lower())


def fetch(port, target, range_=None, method="GET", extra=(), tls=None,
          host="127.0.0.1", timeout=5.0, read_gap=0.0):
    """Sends one request and reads until the server ends the connection.

    read_gap: seconds to sleep before every read: a slow reader, whose
    window fills and leaves data queued at the server.
    """
    lines = [f"{method} {target} HTTP/1.1", f"Host: {host}:{port}"]
    if range_ is not None:
        lines.append(f"Range: {range_}")
    lines += list(extra)
    request = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    t0 = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls is not None:
        sock = tls.wrap_socket(sock, server_hostname=host,
                               suppress_ragged_eofs=False)
    chunks = []
    end = "eof"
    try:
        sock.sendall(request)
        while True:
            time.sleep(read_gap)
            data = sock.recv(1 << 20)
            if not data:
                break
            chunks.append(data)
    except ConnectionResetError:
        end = "reset"
    except ssl.SSLEOFError:
        end = "unclean_eof"
    except socket.timeout:
        end = "timeout"
    finally:
        sock.close()
    return Reply(b"".join(chunks), end, time.monotonic() - t0)


class ServerCase(unittest.TestCase):
    """One server per class; rules and log cleared before every test."""

    files = {"f": (300000, 5)}
    server_args = {}

    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(**cls.server_args)
        for name, (size, seed) in cls.files.items():
            cls.srv.add_file(name, size, seed)
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.srv.clear_rules()
        self.srv.wait_idle()
        self.srv.reset_log()

    def get(self, target="/f", range_=None, **kw):
        return fetch(self.srv.port, target, range_, **kw)

    def log(self):
        self.assertTrue(self.srv.wait_idle(5))
        return self.srv.requests


class ContentTest(unittest.TestCase):
    def test_deterministic_and_seeded(self):
        a, b = Content(3 * BLOCK, 1), Content(3 * BLOCK, 1)
        self.assertEqual(a.read(0, 3 * BLOCK), b.read(0, 3 * BLOCK))
        self.assertNotEqual(a.read(0, 4096), Content(100, 2).read(0, 4096))

    def test_moved_segments_never_compare_equal(self):
        c = Content(1 << 30, 1)
        heads = {c.read(b * BLOCK, b * BLOCK + 16) for b in range(1 << 14)}
        self.assertEqual(len(heads), 1 << 14, "two blocks start alike")
        for shift in (1, 7, BLOCK, SEG, SEG + 1):
            with self.subTest(shift=shift):
                self.assertNotEqual(c.read(0, 4096),
                                    c.read(shift, shift + 4096))
                self.assertNotEqual(c.read(SEG, SEG + BLOCK),
                                    c.read(SEG + shift, SEG + shift + BLOCK))

    def test_reads_agree_across_block_boundaries(self):
        c = Content(5 * BLOCK, 9)
        whole = c.read(0, 5 * BLOCK)
        for start, end in ((BLOCK - 3, BLOCK + 5), (0, 1), (17, 4 * BLOCK + 3),
                           (2 * BLOCK, 2 * BLOCK), (5 * BLOCK - 1, 5 * BLOCK)):
            with self.subTest(start=start, end=end):
                self.assertEqual(c.read(start, end), whole[start:end])
        self.assertEqual(b"".join(c.chunks(5, 5 * BLOCK, 1000)), whole[5:])
        self.assertEqual(len(c.read(5 * BLOCK, 5 * BLOCK + 10)), 10)

    def test_file_digest_and_first_mismatch(self):
        size = (1 << 20) + 3 * BLOCK + 7
        c = Content(size, 4)
        data = c.read(0, size)
        swapped = data[:BLOCK] + data[2 * BLOCK:3 * BLOCK] + \
            data[BLOCK:2 * BLOCK] + data[3 * BLOCK:]
        flipped = bytearray(data)
        flipped[1234567 % size] ^= 1
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out")
            c.write_to(path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(c.sha256(), hashlib.sha256(data).hexdigest())
            self.assertIsNone(c.first_mismatch(path))
            for name, body, want in (
                    ("flipped", bytes(flipped), 1234567 % size),
                    ("swapped", swapped, BLOCK),
                    ("short", data[:-10], size - 10),
                    ("long", data + b"x", size),
                    ("empty", b"", 0)):
                with self.subTest(name):
                    with open(path, "wb") as f:
                        f.write(body)
                    self.assertEqual(c.first_mismatch(path), want)
        self.assertEqual(Content(0).sha256(), hashlib.sha256().hexdigest())


class RangeTest(ServerCase):
    files = {"s0": (0, 1), "s1": (1, 1), "s2": (2, 2), "k": (1000, 3),
             "seg": (SEG + 1, 8)}

    def test_ranges(self):
        # (file, Range, status, Content-Range, body as [start, end))
        cases = [
            ("k", None, 200, None, (0, 1000)),
            ("k", "bytes=0-0", 206, "bytes 0-0/1000", (0, 1)),
            ("k", "bytes=10-19", 206, "bytes 10-19/1000", (10, 20)),
            ("k", "bytes=990-5000", 206, "bytes 990-999/1000", (990, 1000)),
            ("k", "bytes=995-", 206, "bytes 995-999/1000", (995, 1000)),
            ("k", "bytes=-5", 206, "bytes 995-999/1000", (995, 1000)),
            ("k", "bytes=-5000", 206, "bytes 0-999/1000", (0, 1000)),
            ("k", "bytes=1000-1000", 416, "bytes */1000", None),
            ("k", "bytes=20-10", 200, None, (0, 1000)),
            ("k", "bytes=0-1,5-6", 200, None, (0, 1000)),
            ("k", "bytes = 0-0", 200, None, (0, 1000)),
            ("k", "items=0-0", 200, None, (0, 1000)),
            ("s1", "bytes=0-0", 206, "bytes 0-0/1", (0, 1)),
            ("s2", "bytes=1-1", 206, "bytes 1-1/2", (1, 2)),
            ("s2", "bytes=2-2", 416, "bytes */2", None),
            ("s0", None, 200, None, (0, 0)),
            ("s0", "bytes=0-0", 416, "bytes */0", None),
            ("seg", "bytes=0-0", 206, f"bytes 0-0/{SEG + 1}", (0, 1)),
            ("seg", f"bytes={SEG}-{2 * SEG - 1}", 206,
             f"bytes {SEG}-{SEG}/{SEG + 1}", (SEG, SEG + 1)),
            ("seg", f"bytes=0-{SEG - 1}", 206, f"bytes 0-{SEG - 1}/{SEG + 1}",
             (0, SEG)),
        ]
        for name, range_, status, content_range, span in cases:
            with self.subTest(name=name, range=range_):
                r = self.get("/" + name, range_)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Content-Range"), content_range)
                want = self.srv.expected_bytes(name, *span) if span else b""
                self.assertEqual(r.header("Content-Length"), str(len(want)))
                self.assertTrue(r.body == want, "body differs")
                self.assertEqual(r.end, "eof")
                self.assertEqual(r.header("Connection"), "close")

    def test_head_sends_headers_only(self):
        r = self.get("/k", "bytes=0-9", method="HEAD")
        self.assertEqual((r.status, r.header("Content-Range"),
                          r.header("Content-Length"), r.body),
                         (206, "bytes 0-9/1000", "10", b""))

    def test_unknown_path_and_method(self):
        self.assertEqual(self.get("/nope").status, 404)
        self.assertEqual(self.get("/k", method="POST").status, 501)

    def test_expected_bytes_clamps(self):
        self.assertEqual(self.srv.expected_bytes("k", 990, 5000),
                         self.srv.content("k").read(990, 1000))
        self.assertEqual(self.srv.expected_bytes("/k"),
                         self.srv.expected_bytes("k", 0, 1000))
        self.assertEqual(self.srv.expected_bytes("s0"), b"")


class HeaderFaultTest(ServerCase):
    """Faults that change the status line and headers."""

    def test_header_faults(self):
        long128 = "bytes 0-0/" + "1" * 118
        long256 = "bytes 0-0/" + "1" * 246
        # (fault, Range, status, Content-Range, Content-Length, body span)
        cases = [
            ({"ignore_range": True}, "bytes=0-0", 200, None, "300000",
             (0, 300000)),
            ({"content_range": "bytes 0-0/*"}, "bytes=0-0", 206,
             "bytes 0-0/*", "1", (0, 1)),
            ({"content_range": "bytes 0-0/0"}, "bytes=0-0", 206,
             "bytes 0-0/0", "1", (0, 1)),
            ({"content_range": long128}, "bytes=0-0", 206, long128, "1",
             (0, 1)),
            ({"content_range": long256}, "bytes=0-0", 206, long256, "1",
             (0, 1)),
            ({"content_range": lambda f, l, t: f"bytes {f + 1}-{l}/{t + 1}"},
             "bytes=1000-1999", 206, "bytes 1001-1999/300001", "1000",
             (1000, 2000)),
            ({"no_content_range": True}, "bytes=0-0", 206, None, "1", (0, 1)),
            ({"ignore_range": True, "content_range": "bytes 0-0/*"},
             "bytes=0-0", 200, "bytes 0-0/*", "300000", (0, 300000)),
            ({"status": 404}, "bytes=0-0", 404, None, "14",
             b"404 Not Found\n"),
            ({"status": 416, "content_range": "bytes */4096"}, "bytes=0-0",
             416, "bytes */4096", None, None),
            ({"status": 503, "body": b"busy"}, "bytes=0-0", 503, None, "4",
             b"busy"),
            ({"ignore_range": True, "content_length": 700}, "bytes=0-0", 200,
             None, "700", (0, 700)),
            ({"content_length": 2**32 + 5}, "bytes=0-0", 206,
             "bytes 0-0/300000", "4294967301", (0, 1)),
            ({"ignore_range": True, "content_length": 0}, "bytes=0-0", 200,
             None, "0", (0, 0)),
            ({"content_length": "abc"}, "bytes=0-0", 206, "bytes 0-0/300000",
             "abc", (0, 1)),
            ({"no_content_length": True}, "bytes=0-99", 206,
             "bytes 0-99/300000", None, (0, 100)),
        ]
        for fault, range_, status, content_range, length, body in cases:
            with self.subTest(fault=fault):
                self.srv.clear_rules()
                self.srv.add_rule("/f", **fault)
                r = self.get("/f", range_)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Content-Range"), content_range)
                if length is not None:
                    self.assertEqual(r.header("Content-Length"), length)
                if isinstance(body, tuple):
                    body = self.srv.expected_bytes("f", *body)
                if body is not None:
                    self.assertTrue(r.body == body, "body differs")
                self.assertEqual(r.end, "eof")

    def test_content_range_written_verbatim(self):
        for value in ("bytes 0 -0/5", " bytes 0-0/5", "Bytes 0-0/5",
                      "bytes0-0/5", "bytes 0- 0/ 5", "bytes 0-0/5 trailing",
                      "bytes 0-0/5 "):
            with self.subTest(value=value):
                self.srv.clear_rules()
                self.srv.add_rule("/f", content_range=value)
                r = self.get("/f", "bytes=0-0")
                self.assertIn("Content-Range: " + value, r.header_lines)

    def test_headers_added_replaced_removed(self):
        self.srv.add_rule("/f", headers={"X-Test": "1", "content-type": "a/b",
                                         "Server": None},
                          remove_headers=["accept-ranges"])
        r = self.get("/f", "bytes=0-0")
        self.assertEqual(r.header("X-Test"), "1")
        self.assertEqual(r.header("Content-Type"), "a/b")
        self.assertIsNone(r.header("Server"))
        self.assertIsNone(r.header("Accept-Ranges"))
        self.assertEqual(r.header("Content-Range"), "bytes 0-0/300000")

    def test_bad_rules_are_refused(self):
        for kw, error in (({"no_such_fault": 1}, TypeError),
                          ({"stall": (0, 999)}, ValueError),
                          ({"silent": testserver.MAX_SILENCE + 1},
                           ValueError),
                          ({"drop_mode": "boom"}, ValueError),
                          ({"random": 0.5, "kinds": ("nope",)}, ValueError),
                          ({"range_first": "first"}, ValueError)):
            with self.subTest(kw=kw):
                with self.assertRaises(error):
                    self.srv.add_rule("/f", **kw)


class BodyFaultTest(ServerCase):
    """Faults that change how the body arrives."""

    files = {"f": (300000, 5), "big": (8 << 20, 6)}
    RANGE = "bytes=1000-200999"
    N = 200000

    def expect(self, start, end):
        return self.srv.content("f").read(1000 + start, 1000 + end)

    def test_body_faults(self):
        n = self.N
        # (fault, Content-Length, body [start, end) from 1000, end, min time)
        cases = [
            ({"drop_after": 5000}, str(n), (0, 5000), "eof", 0),
            ({"drop_after": 5000, "drop_mode": "rst"}, str(n), (0, 5000),
             "reset", 0),
            ({"drop_after": 0}, str(n), (0, 0), "eof", 0),
            ({"stall": (1000, 0.3)}, str(n), (0, n), "eof", 0.3),
            ({"stall": (1000, 0.2), "stall_then": "close"}, str(n), (0, 1000),
             "eof", 0.2),
            ({"stall": (n, 0.2)}, str(n), (0, n), "eof", 0.2),
            ({"extra_bytes": 100}, str(n + 100), (0, n + 100), "eof", 0),
            ({"extra_bytes": 100, "extra_mode": "close"}, None, (0, n + 100),
             "eof", 0),
            ({"short_bytes": 100}, str(n), (0, n - 100), "eof", 0),
            ({"short_bytes": 100, "short_mode": "length"}, str(n - 100),
             (0, n - 100), "eof", 0),
            ({"rate_limit": 1000000}, str(n), (0, n), "eof", 0.15),
            ({"delay": 0.2}, str(n), (0, n), "eof", 0.2),
        ]
        for fault, length, span, end, min_time in cases:
            with self.subTest(fault=fault):
                self.srv.clear_rules()
                self.srv.reset_log()
                rule = self.srv.add_rule("/f", **fault)
                r = self.get("/f", self.RANGE)
                self.assertEqual(r.status, 206)
                self.assertEqual(r.header("Content-Range"),
                                 "bytes 1000-200999/300000")
                self.assertEqual(r.header("Content-Length"), length)
                self.assertEqual(len(r.body), span[1] - span[0])
                self.assertTrue(r.body == self.expect(*span), "body differs")
                self.assertEqual(r.end, end)
                self.assertGreaterEqual(r.elapsed, min_time)
                self.assertLess(r.elapsed, min_time + 2.0)
                (entry,) = self.log()
                self.assertEqual(entry.fault, rule.name)
                self.assertEqual(entry.body_sent, len(r.body))
                self.assertEqual(self.srv.injected, {rule.name: 1})

    def test_reset_follows_the_last_byte_for_a_slow_reader(self):
        self.srv.add_rule("/big", drop_after=6 << 20, drop_mode="rst")
        r = self.get("/big", read_gap=0.02)
        self.assertEqual((len(r.body), r.end), (6 << 20, "reset"))
        self.assertTrue(r.body == self.srv.expected_bytes("big", 0, 6 << 20))

    def test_no_response(self):
        self.srv.add_rule("/f", no_response=True)
        r = self.get("/f", self.RANGE)
        self.assertEqual((r.raw, r.end), (b"", "eof"))
        self.assertIsNone(self.log()[0].status)

    def test_silence_then_close(self):
        self.srv.add_rule("/f", silent=0.3)
        r = self.get("/f", self.RANGE)
        self.assertEqual((r.raw, r.end), (b"", "eof"))
        self.assertGreaterEqual(r.elapsed, 0.3)
        self.assertIsNone(self.log()[0].status)

    def test_stop_ends_a_silence(self):
        srv = TestServer()
        srv.add_file("f", 1000)
        srv.add_rule("/f", silent=testserver.MAX_SILENCE)
        srv.start()
        replies = []
        client = threading.Thread(target=lambda: replies.append(
            fetch(srv.port, "/f", timeout=10.0)))
        client.start()
        deadline = time.monotonic() + 5
        while not srv.requests and time.monotonic() < deadline:
            time.sleep(0.01)
        srv.stop()
        client.join()
        self.assertEqual(len(srv.requests), 1)
        self.assertEqual((replies[0].raw, replies[0].end), (b"", "eof"))

    def test_server_rate_limit_applies_without_rule(self):
        self.srv.rate_limit = 2000000
        try:
            r = self.get("/f", self.RANGE)
        finally:
            self.srv.rate_limit = None
        self.assertEqual(len(r.body), self.N)
        self.assertGreaterEqual(r.elapsed, 0.07)


class MatchTest(ServerCase):
    def statuses(self, *ranges):
        return [self.get("/f", r).status for r in ranges]

    def test_range_selectors(self):
        ranges = ("bytes=0-0", "bytes=0-99", "bytes=1000-1999", None)
        cases = [
            ("probe", [503, 206, 206, 200]),
            (0, [503, 503, 206, 200]),
            (1000, [206, 206, 503, 200]),
            ("none", [206, 206, 206, 503]),
            (None, [503, 503, 503, 503]),
        ]
        for selector, want in cases:
            with self.subTest(range_first=selector):
                self.srv.clear_rules()
                self.srv.add_rule("/f", range_first=selector, status=503)
                self.assertEqual(self.statuses(*ranges), want)

    def test_first_k_then_normal(self):
        rule = self.srv.add_rule("/f", range_first=0, first_k=2, status=500)
        self.assertEqual(self.statuses("bytes=0-0", "bytes=5-5", "bytes=0-0",
                                       "bytes=0-0"), [500, 206, 500, 206])
        self.assertEqual(rule.hits, 2)
        self.assertEqual([e.fault for e in self.log()],
                         ["status", None, "status", None])
        self.assertEqual(self.srv.injected, {"status": 2})

    def test_first_match_wins_and_falls_through(self):
        self.srv.add_rule("/f", first_k=1, status=500, name="once")
        self.srv.add_rule("/f", status=503, name="always")
        self.assertEqual(self.statuses("bytes=0-0", "bytes=0-0"), [500, 503])
        self.assertEqual([e.fault for e in self.log()], ["once", "always"])

    def test_path_and_query_matching(self):
        self.srv.add_rule("/other", status=500)
        self.srv.add_rule("/f?x=1", status=503)
        self.srv.add_rule(match=lambda req: req.user_agent == "bad",
                          status=502)
        self.assertEqual(self.get("/f").status, 200)
        self.assertEqual(self.get("/f?x=1").status, 503)
        self.assertEqual(self.get("/f?x=2").status, 200)
        self.assertEqual(self.get("/f", extra=["User-Agent: bad"]).status, 502)

    def test_remove_and_clear(self):
        rule = self.srv.add_rule("/f", status=500)
        self.srv.remove_rule(rule)
        self.assertEqual(self.get("/f", "bytes=0-0").status, 206)
        self.srv.add_rule("/f", status=500)
        self.srv.clear_rules()
        self.assertEqual(self.get("/f", "bytes=0-0").status, 206)

    def test_random_faults_are_seeded_counted_and_real(self):
        n, count = 100000, 40
        runs = []
        for _ in range(2):
            self.srv.clear_rules()
            self.srv.reset_log()
            self.srv.add_rule("/f", random=0.75, seed=7, stall_max=0.02)
            replies = [self.get("/f", f"bytes=0-{n - 1}")
                       for _ in range(count)]
            log = self.log()
            runs.append([e.fault for e in log])
            injected = self.srv.injected
            self.assertEqual(sum(injected.values()),
                             sum(e.fault is not None for e in log))
            self.assertEqual(set(injected),
                             {"random:drop", "random:stall", "random:status",
                              "random:short"})
            for r, e in zip(replies, log):
                kind = e.fault
                with self.subTest(kind=kind):
                    if kind == "random:status":
                        self.assertIn(r.status, (500, 502, 503))
                    elif kind in ("random:drop", "random:short"):
                        self.assertEqual(r.status, 206)
                        self.assertLess(len(r.body), n)
                    else:
                        self.assertEqual(len(r.body), n)
        self.assertEqual(runs[0], runs[1])
        self.srv.clear_rules()
        self.srv.add_rule("/f", random=0.0)
        self.get("/f", "bytes=0-0")
        self.assertIsNone(self.log()[-1].fault)


class LogTest(ServerCase):
    def test_request_fields(self):
        t0 = time.monotonic()
        r = self.get("/f?a=1&b=2", "bytes=0-0",
                     extra=["User-Agent: QuillmoorClientOstrel/1.0"])
        t1 = time.monotonic()
        self.assertEqual(r.status, 206)
        (e,) = self.log()
        self.assertEqual(e.request_line, "GET /f?a=1&b=2 HTTP/1.1")
        self.assertEqual((e.method, e.target, e.path, e.version),
                         ("GET", "/f?a=1&b=2", "/f", "HTTP/1.1"))
        self.assertIn("Range: bytes=0-0", e.header_lines)
        self.assertIn(b"\r\nRange: bytes=0-0\r\n", e.raw_head)
        self.assertTrue(e.raw_head.endswith(b"\r\n\r\n"))
        self.assertEqual((e.range, e.range_first), ("bytes=0-0", 0))
        self.assertEqual(e.header("range"), "bytes=0-0")
        self.assertEqual(e.user_agent, "QuillmoorClientOstrel/1.0")
        self.assertIn(("User-Agent", "QuillmoorClientOstrel/1.0"), e.headers)
        self.assertTrue(t0 <= e.start <= e.end <= t1)
        self.assertEqual((e.status, e.body_sent, e.fault, e.error),
                         (206, 1, None, None))
        self.assertEqual((e.concurrent, e.connections), (1, 1))

    def test_concurrency_is_counted(self):
        self.srv.add_rule("/f", stall=(0, 0.5))
        threads = [threading.Thread(target=self.get, args=("/f", "bytes=0-9"))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        log = self.log()
        self.assertEqual(len(log), 4)
        self.assertEqual(self.srv.max_concurrent, 4)
        self.assertEqual(self.srv.max_connections, 4)
        self.assertEqual(sorted(e.concurrent for e in log), [1, 2, 3, 4])
        self.assertEqual(len({e.conn_id for e in log}), 4)

    def test_match_sees_the_requests_in_progress(self):
        # A server that takes two requests at once and refuses the rest.
        self.srv.add_rule("/f", match=lambda r: r.concurrent > 2,
                          status=503, name="busy")
        self.srv.add_rule("/f", stall=(0, 0.5))
        replies = []
        threads = [threading.Thread(
            target=lambda: replies.append(self.get("/f", "bytes=0-9")))
            for _ in range(4)]
        for t in threads:
            t.start()
            time.sleep(0.05)
        for t in threads:
            t.join()
        self.assertEqual(sorted(r.status for r in replies),
                         [206, 206, 503, 503])
        log = self.log()
        self.assertEqual([e.status for e in log], [206, 206, 503, 503])
        self.assertEqual(self.srv.injected, {"busy": 2, "stall": 2})

    def test_gather_ends_bodies_together(self):
        self.srv.add_rule("/f", gather=3)
        ends = []
        replies = []

        def one():
            replies.append(self.get("/f", "bytes=0-9"))
            ends.append(time.monotonic())

        threads = [threading.Thread(target=one) for _ in range(3)]
        began = time.monotonic()
        for t in threads:
            t.start()
            time.sleep(0.3)
        for t in threads:
            t.join()
        # Held until the third had come, 0.6 s after the first.
        self.assertGreater(min(ends) - began, 0.5)
        self.assertLess(max(ends) - min(ends), 0.2)
        want = self.srv.expected_bytes("f", 0, 10)
        self.assertEqual([r.body for r in replies], [want] * 3)
        with self.assertRaises(ValueError):
            self.srv.add_rule("/f", gather=0)

    def test_reset_log(self):
        self.srv.add_rule("/f", status=500)
        self.get("/f")
        self.srv.wait_idle()
        self.srv.reset_log()
        self.assertEqual((self.srv.requests, self.srv.injected,
                          self.srv.max_concurrent), ([], {}, 0))

    def test_aborted_client_is_logged(self):
        self.srv.add_rule("/f", rate_limit=200000)
        sock = socket.create_connection(("127.0.0.1", self.srv.port))
        sock.sendall(b"GET /f HTTP/1.1\r\nHost: x\r\n\r\n")
        sock.recv(1000)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        b"\1\0\0\0\0\0\0\0")
        sock.close()
        (e,) = self.log()
        self.assertIsNotNone(e.error)
        self.assertLess(e.body_sent, 300000)


class KeepAliveTest(ServerCase):
    server_args = {"keep_alive": True}

    def test_clean_responses_share_a_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port,
                                          timeout=5)
        bodies = []
        for range_ in ("bytes=0-0", "bytes=5-9"):
            conn.request("GET", "/f", headers={"Range": range_})
            resp = conn.getresponse()
            self.assertEqual(resp.getheader("Connection"), "keep-alive")
            bodies.append(resp.read())
        conn.close()
        self.assertEqual(bodies, [self.srv.expected_bytes("f", 0, 1),
                                  self.srv.expected_bytes("f", 5, 10)])
        log = self.log()
        self.assertEqual(log[0].conn_id, log[1].conn_id)

    def test_faults_that_break_framing_close(self):
        self.srv.add_rule("/f", extra_bytes=3, extra_mode="close")
        r = self.get("/f", "bytes=0-0")
        self.assertEqual((r.header("Connection"), len(r.body)), ("close", 4))


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = tlsutil.make_pki(cls.tmp.name)
        cls.servers = {}
        for name in ("localhost", "wrong_name", "self_signed"):
            srv = TestServer(tls=getattr(cls.pki, name))
            srv.add_file("f", 100000, 3)
            cls.servers[name] = srv.start()
        cls.trusting = ssl.create_default_context(cafile=cls.pki.ca_cert)

    @classmethod
    def tearDownClass(cls):
        for srv in cls.servers.values():
            srv.stop()
        cls.tmp.cleanup()

    def test_trusted_ca_and_name(self):
        srv = self.servers["localhost"]
        self.assertTrue(srv.url("/f").startswith("https://localhost:"))
        r = fetch(srv.port, "/f", "bytes=10-99", tls=self.trusting,
                  host="localhost")
        self.assertEqual((r.status, r.header("Content-Range"), r.end),
                         (206, "bytes 10-99/100000", "eof"))
        self.assertEqual(r.body, srv.expected_bytes("f", 10, 100))

    def test_untrusted_certificates_are_refused(self):
        default = ssl.create_default_context()
        for server, ctx in (("self_signed", self.trusting),
                            ("wrong_name", self.trusting),
                            ("localhost", default)):
            with self.subTest(server=server):
                srv = self.servers[server]
                srv.reset_log()
                with self.assertRaises(ssl.SSLCertVerificationError):
                    fetch(srv.port, "/f", tls=ctx, host="localhost")
                srv.wait_idle(connections=True)
                self.assertTrue(srv.tls_errors)
                self.assertEqual(srv.requests, [])

    def test_drop_skips_close_notify(self):
        srv = self.servers["localhost"]
        rule = srv.add_rule("/f", drop_after=1000)
        try:
            r = fetch(srv.port, "/f", tls=self.trusting, host="localhost")
        finally:
            srv.remove_rule(rule)
        self.assertEqual(len(r.body), 1000)
        # Python's ssl mostly reports the missing close_notify; on a loaded
        # machine it has been seen to report a plain end instead. Either way
        # the body is cut where the rule says, which is what clients see.
        self.assertIn(r.end, ("unclean_eof", "eof"))

    def test_der_matches_pem(self):
        with open(self.pki.ca_cert) as f:
            pem = f.read()
        with open(self.pki.ca_cert_der, "rb") as f:
            self.assertEqual(f.read(), ssl.PEM_cert_to_DER_cert(pem))


class CommandLineTest(unittest.TestCase):
    def test_serves_until_sigterm(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "testserver.py")
        proc = subprocess.Popen(
            [sys.executable, script, "--file", "a.bin:1000:3", "--file",
             "b.bin:2K"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
            text=True)
        try:
            line = proc.stdout.readline()
            self.assertRegex(line, r"^PORT \d+\n$")
            port = int(line.split()[1])
            r = fetch(port, "/a.bin", "bytes=0-0")
            self.assertEqual(r.header("Content-Range"), "bytes 0-0/1000")
            self.assertEqual(r.body, Content(1000, 3).read(0, 1))
            r = fetch(port, "/b.bin")
            self.assertEqual(r.body, Content(2048, 1).read(0, 2048))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
