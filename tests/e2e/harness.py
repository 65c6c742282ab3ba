"""Shared plumbing of the end-to-end tests: the scripted server, a scratch
directory per test, and the Windows driver under Wine with its `key value`
output parsed."""

import contextlib
import os
import shutil
import tempfile
import unittest

import testserver
import wine

MiB = 1 << 20
SEGMENT = 1 << 24
USER_AGENT = "QuillmoorClientOstrel/1.0"

# Result codes of the library.
OK, BAD_ARGUMENT, PROBE_FAILED, CANCELLED, SEGMENT_FAILED = 0, 1, 2, 3, 4
FILE_ERROR, PART_MISSING, JOB_BUSY, EMPTY_ARGUMENT = 5, 6, 10, 11
JOB_PENDING, JOB_DONE = 0, 1


class Output(dict):
    """The driver's `key value` lines; repeated keys keep the last value."""

    def __init__(self, result):
        super().__init__()
        self.raw = result
        for line in result.stdout.splitlines():
            key, _, value = line.partition(" ")
            self[key] = value

    def int(self, key):
        return int(self[key])


def tls_servers(pki, names, size, seed):
    """Started https servers of one file, by certificate name of pki."""
    servers = {}
    for name in names:
        server = testserver.TestServer(tls=getattr(pki, name))
        server.add_file("f.bin", size, seed=seed)
        server.start()
        servers[name] = server
    return servers


def segment_ranges(size):
    """The Range header values a download of size bytes must send."""
    return ["bytes=%d-%d" % (first, min(first + SEGMENT, size) - 1)
            for first in range(0, size, SEGMENT)]


class ServerTestCase(unittest.TestCase):
    """One server for the class, a fresh log and scratch directory a test."""

    FILES = {}  # name -> (size, seed)
    TLS = None
    WINE_TIMEOUT = 180

    @classmethod
    def setUpClass(cls):
        wine.ensure()
        cls.server = testserver.TestServer(tls=cls.TLS)
        for name, (size, seed) in cls.FILES.items():
            cls.server.add_file(name, size, seed=seed)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.clear_rules()
        self.server.reset_log()
        self.dir = tempfile.mkdtemp(prefix="ostrel-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    @contextlib.contextmanager
    def rule(self, **fault):
        """A server rule for the length of a with block (a subtest)."""
        added = self.server.add_rule(**fault)
        try:
            yield added
        finally:
            self.server.remove_rule(added)

    def url(self, path, **kwargs):
        return self.server.url(path, **kwargs)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def driver(self, *args, timeout=None):
        result = wine.run(wine.exe("ostrel_driver.exe"), *map(str, args),
                          timeout=timeout or self.WINE_TIMEOUT)
        self.assertEqual(result.returncode, 0,
                         "driver failed:\n%s\n%s" % (result.stdout,
                                                     result.stderr))
        return Output(result)

    def get(self, url, out, threads=4, attempts=3, *options, timeout=None):
        """DownloadFileW of url into the Linux path out."""
        return self.driver("get", url, wine.windows_path(out), threads,
                           attempts, *options, timeout=timeout)

    def assertSameFile(self, name, path):
        self.assertIsNone(self.server.first_mismatch(name, path),
                          "%s differs from the served %s" % (path, name))

    def write_parts(self, name, out, indexes, size=None):
        """Part files of out as an earlier download left them."""
        parts = out + ".parts"
        os.makedirs(parts, exist_ok=True)
        total = self.server.content(name).size
        for index in indexes:
            first = index * SEGMENT
            last = min(first + SEGMENT, total)
            data = self.server.expected_bytes(name, first, last)
            if size is not None:
                data = data[:size] if size <= len(data) else data + b"x" * (
                    size - len(data))
            with open(os.path.join(parts, "part_%d" % index), "wb") as f:
                f.write(data)

    def segment_requests(self):
        """The log without the size probe, which always comes first."""
        requests = self.server.requests
        if requests and requests[0].range == "bytes=0-0":
            return requests[1:]
        return requests
