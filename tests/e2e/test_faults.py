"""The library under fire: random faults, a host killed mid-download, a
full disk, and https. Whatever happens, an output reported as done is the
remote file byte for byte, and nothing else touches an existing output."""

import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

import tlsutil
import wine
from harness import (FILE_ERROR, MiB, OK, PROBE_FAILED, SEGMENT,
                     SEGMENT_FAILED, ServerTestCase, segment_ranges,
                     tls_servers)

OLD_OUTPUT = b"an older output that only a merge may replace\n"
SOAK_SECONDS = 100
# The merge's own file in the parts directory, never left behind.
MERGE_FILE = "merged.tmp"


def complete_parts(out, size):
    """Indexes whose part file holds its whole segment."""
    parts = out + ".parts"
    done = set()
    for index, wanted in enumerate(segment_ranges(size)):
        first, last = map(int, wanted[len("bytes="):].split("-"))
        path = os.path.join(parts, "part_%d" % index)
        if os.path.isfile(path) and os.path.getsize(path) == last - first + 1:
            done.add(index)
    return done


class Soak(ServerTestCase):
    """Many downloads through random drops, stalls, 5xx answers and short
    bodies. Attempts are mostly high enough to recover; some are not, so
    failures are seen too."""

    SIZE = 5 * SEGMENT + 12345
    FILES = {"soak.bin": (SIZE, 21)}

    def injected(self):
        return sum(count for kind, count in self.server.injected.items()
                   if kind.startswith("random:"))

    def test_random_faults(self):
        rng = random.Random(2026)
        self.server.add_rule(path="/soak.bin", random=0.25, seed=7,
                             match=lambda r: r.range != "bytes=0-0",
                             kinds=("drop", "stall", "status", "short"),
                             stall_max=0.5)
        counts = dict(downloads=0, ok=0, recovered=0, failed=0, compared=0)
        deadline = time.monotonic() + SOAK_SECONDS
        while time.monotonic() < deadline:
            index = counts["downloads"]
            counts["downloads"] += 1
            out = self.path("run%d" % index, "soak.bin")
            os.makedirs(os.path.dirname(out))
            with open(out, "wb") as f:
                f.write(OLD_OUTPUT)
            threads = rng.choice((0, 2, 4, 8))
            attempts = rng.choice((1, 2, 8, 8, 8))
            before = self.injected()
            result = self.get(self.url("/soak.bin"), out, threads, attempts,
                              timeout=240).int("result")
            if result == OK:
                counts["ok"] += 1
                counts["recovered"] += self.injected() > before
                self.assertSameFile("soak.bin", out)
                counts["compared"] += self.SIZE
            else:
                counts["failed"] += 1
                self.assertEqual(result, SEGMENT_FAILED)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), OLD_OUTPUT)
                # Complete parts survive for the next call.
                for index in complete_parts(out, self.SIZE):
                    first = index * SEGMENT
                    with open(os.path.join(out + ".parts", "part_%d" % index),
                              "rb") as f:
                        self.assertEqual(f.read(), self.server.expected_bytes(
                            "soak.bin", first, min(first + SEGMENT,
                                                   self.SIZE)))
            shutil.rmtree(os.path.dirname(out))
        injected = self.injected()
        print("\nsoak: downloads %(downloads)d, ok %(ok)d (recovered from"
              " faults %(recovered)d), failed %(failed)d, bytes compared"
              " %(compared)d," % counts,
              "faults injected %d %s" % (injected, dict(self.server.injected)))
        self.assertGreater(injected, 0)
        self.assertGreater(counts["ok"], 0)


class KillAndResume(ServerTestCase):
    """The host process killed at random points, then run again on the same
    output path: only the segments not yet whole are fetched."""

    SIZE = 12 * SEGMENT + 777
    FILES = {"big.bin": (SIZE, 22)}

    def test_kill_then_resume(self):
        rng = random.Random(11)
        self.server.add_rule(path="/big.bin", rate_limit=12 * MiB,
                             match=lambda r: r.range != "bytes=0-0")
        for round_ in range(3):
            with self.subTest(round=round_):
                out = self.path("kill%d" % round_, "big.bin")
                self.server.reset_log()
                host = wine.start("ostrel_driver.exe", "get",
                                  self.url("/big.bin"),
                                  wine.windows_path(out), 4, 3)
                time.sleep(rng.uniform(0.5, 3.0))  # of about 4.5 s
                host.kill()
                self.server.wait_idle()
                done = complete_parts(out, self.SIZE)
                self.assertFalse(os.path.exists(out))
                self.server.reset_log()
                result = self.get(self.url("/big.bin"), out, 4, 3)
                self.server.wait_idle()
                self.assertEqual(result.int("result"), OK)
                self.assertSameFile("big.bin", out)
                ranges = segment_ranges(self.SIZE)
                self.assertEqual(
                    sorted(r.range for r in self.segment_requests()),
                    sorted(ranges[i] for i in range(len(ranges))
                           if i not in done))


class KillDuringMerge(ServerTestCase):
    """The host killed while the parts are being joined: the output path
    keeps the old file, and the next call only merges. The parts are all
    there before the host starts (the merge runs along a download, so a kill
    in a download's merge would also cut parts short)."""

    SIZE = 40 * SEGMENT  # a merge that takes long enough to be caught at
    FILES = {"big.bin": (SIZE, 26)}
    WATCH_SECONDS = 60
    POLL_SECONDS = 0.002

    def merge_has_begun(self, out):
        merged = os.path.join(out + ".parts", MERGE_FILE)
        if os.path.exists(merged) and os.path.getsize(merged) > 0:
            return True
        # A merge straight into the output shows as the output changing.
        return os.path.getsize(out) != len(OLD_OUTPUT)

    def start_and_kill_in_merge(self, out):
        host = wine.start("ostrel_driver.exe", "get", self.url("/big.bin"),
                          wine.windows_path(out), 16, 1)
        deadline = time.monotonic() + self.WATCH_SECONDS
        while not self.merge_has_begun(out):
            if host.poll() is not None or time.monotonic() > deadline:
                result = host.kill()
                self.fail("no merge seen before the host ended: %s" %
                          result.stdout)
            time.sleep(self.POLL_SECONDS)
        host.kill()
        self.server.wait_idle()

    def test_kill_during_the_merge(self):
        out = self.path("f.bin")
        with open(out, "wb") as f:
            f.write(OLD_OUTPUT)
        self.write_parts("big.bin", out,
                         range(len(segment_ranges(self.SIZE))))
        self.start_and_kill_in_merge(out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), OLD_OUTPUT)
        self.assertEqual(complete_parts(out, self.SIZE),
                         set(range(len(segment_ranges(self.SIZE)))))
        self.server.reset_log()
        self.assertEqual(self.get(self.url("/big.bin"), out, 4, 1).int(
            "result"), OK)
        self.assertSameFile("big.bin", out)
        self.assertEqual(self.segment_requests(), [])
        self.assertNotIn(MERGE_FILE, os.listdir(out + ".parts"))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"),
                     "needs root to mount a small tmpfs")
class DiskFull(ServerTestCase):
    """Parts and output on a filesystem too small for them."""

    SIZE = 3 * SEGMENT
    # An older output to replace, a different file from the one fetched.
    FILES = {"f.bin": (SIZE, 23), "old.bin": (10 * MiB, 25)}
    # Room for the parts (48 MiB) and the old output (10 MiB), not for a
    # whole new output beside them.
    MERGE_DOES_NOT_FIT_MB = 72
    ROOMY_MB = 128

    def setUp(self):
        super().setUp()
        self.mount = self.path("small")
        os.makedirs(self.mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m",
                               "tmpfs", self.mount], capture_output=True)
        if done.returncode != 0:
            self.skipTest("mounting a tmpfs is not allowed here: %s" %
                          done.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount])

    def resize(self, megabytes):
        subprocess.run(["mount", "-o", "remount,size=%dm" % megabytes,
                        self.mount], check=True)

    def test_parts_that_do_not_fit(self):
        out = os.path.join(self.mount, "f.bin")
        result = self.get(self.url("/f.bin"), out, 1, 2).int("result")
        self.assertEqual(result, SEGMENT_FAILED)
        self.assertEqual(complete_parts(out, self.SIZE), {0})
        self.resize(self.ROOMY_MB)
        self.server.reset_log()
        self.assertEqual(self.get(self.url("/f.bin"), out, 2, 2).int("result"),
                         OK)
        self.assertSameFile("f.bin", out)
        self.assertNotIn(segment_ranges(self.SIZE)[0],
                         [r.range for r in self.segment_requests()])

    def assertMergeFailsThenResumes(self, out, check_old_output):
        """A merge without room: the parts stay for the next call, which
        only merges once there is room."""
        self.resize(self.MERGE_DOES_NOT_FIT_MB)
        result = self.get(self.url("/f.bin"), out, 3, 2).int("result")
        self.assertEqual(result, FILE_ERROR)
        self.assertEqual(complete_parts(out, self.SIZE), {0, 1, 2})
        self.assertNotIn(MERGE_FILE, os.listdir(out + ".parts"))
        check_old_output()
        self.resize(self.ROOMY_MB)
        self.server.reset_log()
        self.assertEqual(self.get(self.url("/f.bin"), out, 3, 2).int("result"),
                         OK)
        self.assertSameFile("f.bin", out)
        self.assertEqual(self.segment_requests(), [])
        self.assertNotIn(MERGE_FILE, os.listdir(out + ".parts"))

    def test_output_that_does_not_fit(self):
        out = os.path.join(self.mount, "f.bin")
        self.assertMergeFailsThenResumes(
            out, lambda: self.assertFalse(os.path.exists(out)))

    def test_old_output_survives_a_merge_that_does_not_fit(self):
        out = os.path.join(self.mount, "f.bin")
        self.server.write_file("old.bin", out)
        self.assertMergeFailsThenResumes(
            out, lambda: self.assertSameFile("old.bin", out))


class HttpsDownload(ServerTestCase):
    """Downloads over https with a CA that the prefix trusts, and none at
    all from a server whose certificate fails the platform's checks."""

    FILES = {"f.bin": (2 * SEGMENT + 99, 24)}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-https-")
        cls.pki = tlsutil.make_pki(cls.tmp, reuse=False)
        cls.TLS = cls.pki.localhost
        super().setUpClass()
        wine.trust_ca(cls.pki.ca_cert)
        cls.refused = tls_servers(cls.pki, ("wrong_name", "self_signed"),
                                  2 * SEGMENT + 99, 24)

    @classmethod
    def tearDownClass(cls):
        for server in cls.refused.values():
            server.stop()
        super().tearDownClass()
        shutil.rmtree(cls.tmp, True)

    def test_trusted_download(self):
        out = self.path("f.bin")
        result = self.get(self.url("/f.bin", host="localhost"), out, 3, 2)
        self.assertEqual(result.int("result"), OK)
        self.assertSameFile("f.bin", out)

    def test_refused_certificates_write_nothing(self):
        for name, server in self.refused.items():
            with self.subTest(name):
                out = self.path(name, "f.bin")
                result = self.get(server.url("/f.bin", host="localhost"), out,
                                  3, 2)
                self.assertEqual(result.int("result"), PROBE_FAILED)
                self.assertFalse(os.path.exists(os.path.dirname(out)))


if __name__ == "__main__":
    unittest.main()
