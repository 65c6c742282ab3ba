"""GetRemoteFileSizeW against the scripted server: the probe's request, its
reading of every kind of answer, and URLs through the real cracker."""

import shutil
import tempfile
import unittest

import tlsutil
import wine
from harness import (BAD_ARGUMENT, MiB, OK, PROBE_FAILED, USER_AGENT,
                     ServerTestCase, tls_servers)

MAX64 = (1 << 64) - 1
PADDED_TOTAL_127 = "bytes 0-0/" + "0" * 113 + "4096"  # 127 characters
PADDED_TOTAL_128 = "bytes 0-0/" + "0" * 114 + "4096"  # 128 characters


class ProbeAnswers(ServerTestCase):
    FILES = {"mib.bin": (MiB, 1), "seven.bin": (700, 2), "empty.bin": (0, 3)}

    def size(self, path="/mib.bin"):
        out = self.driver("size-sentinel", self.url(path))
        return out.int("result"), int(out["size"]), out.int("size_untouched")

    def test_answers(self):
        # (case, file, probe rule, result, size)
        cases = [
            ("206 with a total", "/mib.bin", {}, OK, MiB),
            ("total given as *", "/mib.bin",
             {"content_range": "bytes 0-0/*"}, PROBE_FAILED, None),
            ("total of 0", "/mib.bin",
             {"content_range": "bytes 0-0/0"}, PROBE_FAILED, None),
            ("200 with only Content-Length", "/seven.bin",
             {"ignore_range": True}, OK, 700),
            ("200 with Content-Length 0", "/empty.bin",
             {"ignore_range": True}, OK, 0),
            ("200, * total, Content-Length decides", "/seven.bin",
             {"ignore_range": True, "content_range": "bytes */*"}, OK, 700),
            ("416 with a total", "/mib.bin",
             {"status": 416, "content_range": "bytes */4096"}, OK, 4096),
            ("404 with Content-Length", "/seven.bin",
             {"status": 404, "content_length": 700}, PROBE_FAILED, None),
            ("another range, same total", "/mib.bin",
             {"content_range": "bytes 5-9/%d" % MiB}, OK, MiB),
            ("white space before the total", "/mib.bin",
             {"content_range": "bytes 0-0/ \t%d" % MiB}, OK, MiB),
            ("text after the total", "/mib.bin",
             {"content_range": "bytes 0-0/%dabc" % MiB}, OK, MiB),
            ("total beyond 64 bits is none", "/mib.bin",
             {"content_range": "bytes 0-0/" + "9" * 21}, PROBE_FAILED, None),
            ("negative total is none", "/mib.bin",
             {"content_range": "bytes 0-0/-16777216"}, PROBE_FAILED, None),
            ("200, negative total, Content-Length decides", "/seven.bin",
             {"ignore_range": True, "content_range": "bytes 0-0/-5"}, OK,
             700),
            ("largest total", "/mib.bin",
             {"content_range": "bytes 0-0/%d" % MAX64}, OK, MAX64),
            ("127-character Content-Range", "/mib.bin",
             {"content_range": PADDED_TOTAL_127}, OK, 4096),
            ("128-character Content-Range on 206", "/mib.bin",
             {"content_range": PADDED_TOTAL_128}, PROBE_FAILED, None),
            ("128-character Content-Range on 200", "/seven.bin",
             {"ignore_range": True, "content_range": PADDED_TOTAL_128}, OK,
             700),
            ("206 without Content-Range", "/mib.bin",
             {"no_content_range": True}, PROBE_FAILED, None),
            ("200 without any length", "/seven.bin",
             {"ignore_range": True, "no_content_length": True},
             PROBE_FAILED, None),
        ]
        for case, path, rule, result, size in cases:
            with self.subTest(case):
                self.server.clear_rules()
                self.server.add_rule(path=path, range_first="probe", **rule)
                got_result, got_size, untouched = self.size(path)
                self.assertEqual(got_result, result)
                if size is None:
                    self.assertTrue(untouched, "size written on failure")
                else:
                    self.assertEqual(got_size, size)

    def test_the_request_sent(self):
        self.assertEqual(self.size("/mib.bin?x=1&y=two")[:2], (OK, MiB))
        self.server.wait_idle()
        (request,) = self.server.requests
        self.assertEqual(request.request_line, "GET /mib.bin?x=1&y=two HTTP/1.1")
        self.assertEqual(request.range, "bytes=0-0")
        self.assertIn("Range: bytes=0-0", request.header_lines)
        self.assertEqual(request.user_agent, USER_AGENT)
        self.assertEqual([n for n, _ in request.headers].count("Range"), 1)

    def test_content_length_fallback(self):
        # A server that ignores ranges: the Content-Length is the size, all
        # 64 bits of it, or the probe fails. Headers only; no body is sent.
        cases = [
            ("5 GiB", str(5 << 30), OK, 5 << 30),
            ("2^32 + 5", str((1 << 32) + 5), OK, (1 << 32) + 5),
            ("largest", str(MAX64), OK, MAX64),
            ("beyond 64 bits", str(MAX64 + 1), PROBE_FAILED, None),
            ("negative", "-5", PROBE_FAILED, None),
            ("text after the digits", "700abc", PROBE_FAILED, None),
            ("two values", "700, 700", PROBE_FAILED, None),
        ]
        for case, length, result, size in cases:
            with self.subTest(case):
                self.server.clear_rules()
                self.server.add_rule(path="/seven.bin", range_first="probe",
                                     ignore_range=True, content_length=length,
                                     body=b"")
                got_result, got_size, untouched = self.size("/seven.bin")
                self.assertEqual(got_result, result)
                if size is None:
                    self.assertTrue(untouched, "size written on failure")
                else:
                    self.assertEqual(got_size, size)

    def test_null_arguments(self):
        out = self.driver("size-null-url")
        self.assertEqual(out.int("result"), BAD_ARGUMENT)
        self.assertEqual(out.int("size_untouched"), 1)
        out = self.driver("size-null-size", self.url("/mib.bin"))
        self.assertEqual(out.int("result"), BAD_ARGUMENT)
        self.assertEqual(self.server.requests, [])


class UrlSplitting(ServerTestCase):
    """URLs through the platform's cracker; none may reach the network
    unless it is an http(s) URL that fits the buffers."""

    FILES = {"f.bin": (4096, 4)}

    def size(self, url):
        out = self.driver("size-sentinel", url)
        return out.int("result"), out.int("size_untouched")

    def test_refused_urls_send_nothing(self):
        port = self.server.port
        cases = [
            ("empty", ""),
            ("other scheme", "ftp://127.0.0.1:%d/f.bin" % port),
            ("no scheme", "127.0.0.1:%d/f.bin" % port),
            ("port out of range", "http://127.0.0.1:99999/f.bin"),
            ("512-character host", "http://%s:%d/f.bin" % ("h" * 512, port)),
            ("4096-character path",
             "http://127.0.0.1:%d/%s" % (port, "p" * 4095)),
        ]
        for case, url in cases:
            with self.subTest(case):
                self.assertEqual(self.size(url), (PROBE_FAILED, 1))
        self.assertEqual(self.server.requests, [])

    def test_longest_path_reaches_the_server(self):
        path = "/" + "p" * 4094  # 4095 characters: the most that fits
        url = "http://127.0.0.1:%d%s" % (self.server.port, path)
        self.assertEqual(self.size(url), (PROBE_FAILED, 1))  # 404
        self.server.wait_idle()
        self.assertEqual([r.target for r in self.server.requests], [path])

    def test_longest_host_is_split(self):
        # 511 characters fit the host buffer; no such name resolves, so the
        # probe fails in the exchange rather than in the split.
        url = "http://%s:%d/f.bin" % ("h" * 511, self.server.port)
        self.assertEqual(self.size(url), (PROBE_FAILED, 1))

    def test_explicit_port(self):
        out = self.driver("size", "http://127.0.0.1:%d/f.bin" % self.server.port)
        self.assertEqual((out.int("result"), int(out["size"])), (OK, 4096))


class Tls(unittest.TestCase):
    """https keeps the platform's certificate checks: a certificate from an
    unknown CA or for another name is refused, one from a trusted CA
    accepted. Each run makes a fresh CA, so it starts out unknown."""

    @classmethod
    def setUpClass(cls):
        wine.ensure()
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-tls-")
        cls.pki = tlsutil.make_pki(cls.tmp, reuse=False)
        cls.servers = tls_servers(
            cls.pki, ("localhost", "wrong_name", "self_signed"), 3 * MiB + 5, 7)

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.tmp, True)

    def size(self, name):
        url = self.servers[name].url("/f.bin", host="localhost")
        result = wine.run("ostrel_driver.exe", "size-sentinel", url)
        return dict(line.split(" ", 1) for line in result.stdout.splitlines())

    def test_trust_decides(self):
        self.assertEqual(self.size("localhost")["result"], str(PROBE_FAILED))
        wine.trust_ca(self.pki.ca_cert)
        out = self.size("localhost")
        self.assertEqual((out["result"], out["size"]), (str(OK),
                                                        str(3 * MiB + 5)))
        for name in ("wrong_name", "self_signed"):
            with self.subTest(name):
                out = self.size(name)
                self.assertEqual(out["result"], str(PROBE_FAILED))
                self.assertEqual(out["size_untouched"], "1")


if __name__ == "__main__":
    unittest.main()
