"""A host that loads the library for every call, as scripting hosts that
call a function by file name do: many thousand cycles of LoadLibraryW, one
call and FreeLibrary in one process. A process has 1,088 TLS slots; the
cycles must leave no slot, handle or thread behind. And a host that frees
the library while its job runs: the library stays, and so does the job."""

import contextlib
import os
import shutil
import socket
import tempfile
import time
import unittest

import wine
from harness import JOB_DONE, MiB, OK, Output, ServerTestCase

CYCLES = 10000  # of each kind, far more than there are TLS slots
# Load and free alone, then each kind of call (see ostrel_cycles.cpp).
KINDS = ("load", "size", "get", "job")
# What may stay for good after the warm-up, in all cycles together: a
# cache of Wine's or WinHTTP's. A slot or two handles per cycle would be
# thousands.
MOST_KEPT = {"tls": 2, "handles": 50, "threads": 4}
# About three minutes on an idle machine.
CYCLES_TIMEOUT = 540


@contextlib.contextmanager
def refusing_port():
    """A loopback port that refuses connections: bound, never listening."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


class CycleTest(unittest.TestCase):
    def setUp(self):
        wine.ensure()
        self.dir = tempfile.mkdtemp(prefix="ostrel-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_thousands_of_load_call_free_cycles_in_one_process(self):
        out = os.path.join(self.dir, "f.bin")
        with refusing_port() as port:
            started = time.monotonic()
            result = wine.run("ostrel_cycles.exe",
                              "http://127.0.0.1:%d/f.bin" % port,
                              wine.windows_path(out), str(CYCLES), *KINDS,
                              timeout=CYCLES_TIMEOUT)
            elapsed = time.monotonic() - started
        print("%d cycles of each of %s: %.0f s" % (CYCLES, ", ".join(KINDS),
                                                    elapsed))
        report = "host output:\n%s\n%s" % (result.stdout, result.stderr)
        self.assertEqual(result.returncode, 0, report)
        lines = Output(result)
        for kind in KINDS:
            with self.subTest(kind=kind):
                self.assertEqual(lines.get(kind + "_cycles"), str(CYCLES),
                                 report)
                self.assertEqual(lines.get(kind + "_unexpected"), "0", report)
        for held, most in MOST_KEPT.items():
            with self.subTest(held=held):
                self.assertIn("total_" + held, lines, report)
                self.assertLessEqual(lines.int("total_" + held), most, report)
        # Every call failed at the probe, before any file work.
        self.assertEqual(os.listdir(self.dir), [])


class FreeDuringJobTest(ServerTestCase):
    FILES = {"f.bin": (48 * MiB, 41)}

    def test_a_job_outlives_the_free_of_the_library(self):
        # Slow enough that the job still runs when the library is freed.
        self.server.add_rule(path="/f.bin", rate_limit=16 * MiB,
                             match=lambda r: r.range != "bytes=0-0")
        out = self.path("f.bin")
        result = wine.run("ostrel_free_job.exe", self.url("/f.bin"),
                          wine.windows_path(out), timeout=self.WINE_TIMEOUT)
        self.assertEqual(result.returncode, 0,
                         "host failed:\n%s\n%s" % (result.stdout,
                                                     result.stderr))
        lines = Output(result)
        self.assertEqual(lines.int("start"), OK)
        self.assertEqual(lines.int("kept"), 1)
        self.assertEqual(lines.int("status"), JOB_DONE)
        self.assertSameFile("f.bin", out)


if __name__ == "__main__":
    unittest.main()
