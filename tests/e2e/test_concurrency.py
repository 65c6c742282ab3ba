"""Downloads that meet: two hosts or a job and a direct call on one output
path (one of them is refused, the other never notices), two hosts whose
locks cannot see each other (two wineservers), a host killed while it held
the parts directory, and calls from a host whose stack is only 4-byte
aligned."""

import os
import tempfile
import time
import unittest

import testserver
import wine
from harness import (FILE_ERROR, JOB_DONE, MiB, OK, Output, SEGMENT,
                     ServerTestCase, segment_ranges)

TEN = 10 * MiB  # one segment
RATE = MiB  # bytes/s: the first download takes about 10 s
# The first download has written this much before the second one starts.
HEAD_START = MiB
# A refused call returns at once; this only tells it from a download.
REFUSAL_MS = 5000
WAIT_SECONDS = 60.0
POLL_SECONDS = 0.02
OLD_OUTPUT = b"an older output that only a merge may replace\n"
PROBE = "bytes=0-0"
# What a download holds in its parts directory while it runs.
LOCK_NAME = "download.lock"


def not_probe(request):
    return request.range != PROBE


class SharedPath(ServerTestCase):
    FILES = {"ten.bin": (TEN, 31), "resume.bin": (SEGMENT + TEN, 32)}

    def setUp(self):
        super().setUp()
        self.out = self.path("out", "ten.bin")

    def throttle(self, path, **match):
        self.server.add_rule(path=path, rate_limit=RATE, match=not_probe,
                             **match)

    def wait_for_body(self, range_first):
        """Waits until a segment request from range_first has sent
        HEAD_START bytes, so that its download is writing a part."""
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if any(r.range_first == range_first and not_probe(r)
                   and r.body_sent >= HEAD_START
                   for r in self.server.requests):
                return
            time.sleep(POLL_SECONDS)
        self.fail("no segment request from byte %d got under way" %
                  range_first)

    def assertOneSegmentRequest(self, probes):
        ranges = [r.range for r in self.server.requests]
        self.assertEqual(ranges.count(PROBE), probes)
        self.assertEqual([r for r in ranges if r != PROBE],
                         segment_ranges(TEN))

    def test_a_second_host_on_the_same_output_is_refused(self):
        self.throttle("/ten.bin")
        os.makedirs(os.path.dirname(self.out))
        with open(self.out, "wb") as f:
            f.write(OLD_OUTPUT)
        url = self.url("/ten.bin")
        with wine.start("ostrel_driver.exe", "get", url,
                        wine.windows_path(self.out), 1, 3) as first:
            self.wait_for_body(0)
            second = self.get(url, self.out, 1, 3)
            first_running = first.poll() is None
            with open(self.out, "rb") as f:
                output_then = f.read()
            first_out = Output(first.wait(WAIT_SECONDS))
        self.assertEqual(second.int("result"), FILE_ERROR)
        self.assertLess(second.int("elapsed_ms"), REFUSAL_MS)
        self.assertTrue(first_running, "the first ended before the refusal")
        self.assertEqual(output_then, OLD_OUTPUT)
        self.assertEqual(first_out.int("result"), OK)
        self.assertSameFile("ten.bin", self.out)
        self.server.wait_idle()
        self.assertOneSegmentRequest(probes=2)

    def test_aliases_of_one_output_share_its_lock(self):
        # Windows drops dots and spaces at the end of a name: "ten.bin."
        # is "ten.bin", and so is its parts directory.
        self.throttle("/ten.bin")
        url = self.url("/ten.bin")
        for alias in ("ten.bin.", "ten.bin "):
            with self.subTest(repr(alias)):
                self.server.reset_log()
                out = self.path(repr(alias), "ten.bin")
                os.makedirs(os.path.dirname(out))
                with wine.start("ostrel_driver.exe", "get", url,
                                wine.windows_path(out), 1, 3) as first:
                    self.wait_for_body(0)
                    second = self.driver(
                        "get", url, wine.windows_path(out)[:-len("ten.bin")]
                        + alias, 1, 3)
                    first_out = Output(first.wait(WAIT_SECONDS))
                self.assertEqual(second.int("result"), FILE_ERROR)
                self.assertEqual(first_out.int("result"), OK)
                self.assertSameFile("ten.bin", out)
                self.assertEqual(sorted(os.listdir(os.path.dirname(out))),
                                 ["ten.bin", "ten.bin.parts"])
                self.server.wait_idle()
                self.assertOneSegmentRequest(probes=2)

    def test_the_job_and_a_direct_call_on_the_same_output(self):
        self.throttle("/ten.bin")
        out = self.driver("job-and-get", self.url("/ten.bin"),
                          wine.windows_path(self.out))
        self.assertEqual(out.int("start"), OK)
        self.assertEqual(out.int("job_progressed"), 1)
        self.assertEqual(out.int("get_result"), FILE_ERROR)
        self.assertLess(out.int("get_elapsed_ms"), REFUSAL_MS)
        self.assertEqual(out.int("job_pending_after_get"), 1)
        self.assertEqual(out.int("output_exists_after_get"), 0)
        self.assertEqual(out.int("status"), JOB_DONE)
        self.assertSameFile("ten.bin", self.out)
        self.server.wait_idle()
        self.assertOneSegmentRequest(probes=2)

    def test_a_killed_host_leaves_nothing_that_blocks(self):
        # The first segment at full speed, the second slow enough to be
        # killed in: the next run fetches the second only.
        self.throttle("/resume.bin", range_first=SEGMENT)
        url = self.url("/resume.bin")
        ranges = segment_ranges(SEGMENT + TEN)
        # A lock file that outlived its download (a power cut, not a kill)
        # must not need a human either.
        for stale_lock in (False, True):
            with self.subTest(stale_lock=stale_lock):
                out = self.path("kill%d" % stale_lock, "resume.bin")
                self.server.reset_log()
                host = wine.start("ostrel_driver.exe", "get", url,
                                  wine.windows_path(out), 1, 3)
                with host:
                    self.wait_for_body(SEGMENT)
                    host.kill()
                self.server.wait_idle()
                if stale_lock:
                    with open(os.path.join(out + ".parts", LOCK_NAME),
                              "wb") as f:
                        f.write(b"left behind")
                for run, fetched in (("resume", ranges[1:]), ("again", [])):
                    self.server.reset_log()
                    result = self.get(url, out, 1, 3)
                    self.server.wait_idle()
                    self.assertEqual(result.int("result"), OK, run)
                    self.assertSameFile("resume.bin", out)
                    self.assertEqual(
                        [r.range for r in self.server.requests
                         if not_probe(r)], fetched, run)

    def test_what_stands_at_the_lock_name_is_left_as_it_was(self):
        # Only a lock file the download made itself goes with it. A link
        # to a user's file is held and left; a name that opens no file
        # refuses the download before any segment.
        def link_to_user_file(lock):
            os.symlink(self.user_file, lock)

        def dangling_link(lock):
            os.symlink(self.path("gone"), lock)

        def directory(lock):
            os.mkdir(lock)

        self.user_file = self.path("precious.txt")
        url = self.url("/ten.bin")
        for place, expected in ((link_to_user_file, OK),
                                (dangling_link, FILE_ERROR),
                                (directory, FILE_ERROR)):
            with self.subTest(place.__name__):
                self.server.reset_log()
                with open(self.user_file, "wb") as f:
                    f.write(OLD_OUTPUT)
                out = self.path(place.__name__, "ten.bin")
                os.makedirs(out + ".parts")
                lock = os.path.join(out + ".parts", LOCK_NAME)
                place(lock)
                result = self.get(url, out, 1, 1)
                self.server.wait_idle()
                self.assertEqual(result.int("result"), expected)
                with open(self.user_file, "rb") as f:
                    self.assertEqual(f.read(), OLD_OUTPUT)
                self.assertTrue(os.path.lexists(lock))
                if expected == OK:
                    self.assertTrue(os.path.islink(lock))
                    self.assertSameFile("ten.bin", out)
                else:
                    self.assertFalse(os.path.exists(out))
                    self.assertEqual(
                        [r for r in self.server.requests if not_probe(r)], [])


class MovedCurrentDirectory(ServerTestCase):
    """A relative output path names the file in the directory that was
    current when the download began, whatever the host does with its
    current directory afterwards, and whatever another download does
    there."""

    SIZE = 2 * SEGMENT + MiB
    FILES = {"a.bin": (SIZE, 41), "b.bin": (SIZE, 42)}
    RATE = 16 * MiB  # each download takes a few seconds

    def assertOnlyItsOwnParts(self, name, parts):
        expected = ["part_%d" % index for index in range(3)]
        self.assertEqual(sorted(os.listdir(parts)), expected)
        size = self.server.content(name).size
        for index in range(3):
            first = index * SEGMENT
            with open(os.path.join(parts, "part_%d" % index), "rb") as f:
                self.assertEqual(
                    f.read(), self.server.expected_bytes(
                        name, first, min(first + SEGMENT, size)),
                    "%s part_%d" % (parts, index))

    def test_a_relative_path_stays_where_it_began(self):
        for path in ("/a.bin", "/b.bin"):
            self.server.add_rule(path=path, rate_limit=self.RATE,
                                 match=not_probe)
        for mode in ("get", "job"):
            with self.subTest(mode):
                d1 = self.path(mode, "d1")
                d2 = self.path(mode, "d2")
                os.makedirs(d1)
                os.makedirs(d2)
                other_out = os.path.join(d2, "out.bin")
                with wine.start("ostrel_driver.exe", "get",
                                self.url("/b.bin"),
                                wine.windows_path(other_out), 1,
                                3) as other:
                    moved = wine.run(wine.exe("ostrel_driver.exe"),
                                     "moved-cwd", mode, self.url("/a.bin"),
                                     "out.bin", wine.windows_path(d2), 1,
                                     cwd=d1, timeout=self.WINE_TIMEOUT)
                    other_out_lines = Output(other.wait(WAIT_SECONDS))
                moved_out = Output(moved)
                self.assertEqual(moved.returncode, 0, moved.stderr)
                self.assertEqual(moved_out.int("moved"), 1)
                self.assertEqual(moved_out.int("result"), OK)
                self.assertEqual(other_out_lines.int("result"), OK)
                self.assertSameFile("a.bin", os.path.join(d1, "out.bin"))
                self.assertSameFile("b.bin", other_out)
                self.assertOnlyItsOwnParts("a.bin",
                                           os.path.join(d1, "out.bin.parts"))
                self.assertOnlyItsOwnParts("b.bin", other_out + ".parts")


class MisalignedCaller(ServerTestCase):
    """DownloadFileW and StartDownloadW entered with esp at 4 mod 16, as a
    host that keeps only 4-byte alignment calls them."""

    SIZE = 2 * SEGMENT + 12345
    FILES = {"f.bin": (SIZE, 33)}
    MISALIGNED_BY = 4  # esp mod 16 at the call

    def test_downloads_on_a_misaligned_stack(self):
        for scenario in ("get", "job"):
            with self.subTest(scenario):
                out = self.path(scenario, "f.bin")
                result = self.driver(scenario, self.url("/f.bin"),
                                     wine.windows_path(out), 4, 3,
                                     "--misaligned-stack")
                self.assertEqual(result.int("call_esp_mod16"),
                                 self.MISALIGNED_BY)
                self.assertEqual(result.int("stack_imbalance"), 0)
                if scenario == "get":
                    self.assertEqual(result.int("result"), OK)
                    self.assertEqual(result.int("total"), self.SIZE)
                    self.assertLessEqual(result.int("max_downloaded"),
                                         self.SIZE)
                else:
                    self.assertEqual(result.int("start"), OK)
                    self.assertEqual(result.int("status"), JOB_DONE)
                    self.assertEqual(result.int("progress_monotonic"), 1)
                    downloaded, total = map(int, result["progress"].split())
                    self.assertEqual(total, self.SIZE)
                    self.assertLessEqual(downloaded, self.SIZE)
                self.assertSameFile("f.bin", out)


class TwoWineservers(unittest.TestCase):
    """Share modes hold only within one wineserver: a host in a second Wine
    prefix takes the same parts directory's lock as if it were free and
    writes over the first host's parts. The first host must then never
    report a success with a file that is not the remote one."""

    SIZE = 4 * SEGMENT
    SEED = 34
    FAST = 8 * MiB  # bytes/s, the first host's one worker
    SLOW = 200 * 1024  # bytes/s, each of the second host's four workers
    # The second host starts once the first is this far: its first part
    # complete, its second under way.
    HEAD_START = SEGMENT + 4 * MiB
    ROUNDS = 3
    WAIT_SECONDS = 120.0

    @classmethod
    def setUpClass(cls):
        wine.ensure()
        cls.second = wine.Wine(wine.PREFIX_DIR.with_name(
            wine.PREFIX_DIR.name + "-second"))
        cls.second.ensure()
        # One file on two servers, so that each host gets its own pace.
        cls.servers = []
        for rate in (cls.FAST, cls.SLOW):
            server = testserver.TestServer()
            server.add_file("f.bin", cls.SIZE, seed=cls.SEED)
            server.add_rule(path="/f.bin", rate_limit=rate, match=not_probe)
            server.start()
            cls.servers.append(server)

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()
        cls.second.stop()

    def wait_for_bytes(self, server, count):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if sum(r.body_sent for r in server.requests
                   if not_probe(r)) >= count:
                return
            time.sleep(POLL_SECONDS)
        self.fail("the first host did not get under way")

    def test_no_success_with_another_hosts_parts(self):
        fast, slow = self.servers
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                directory = self.enterContext(
                    tempfile.TemporaryDirectory(prefix="ostrel-e2e-"))
                out = os.path.join(directory, "f.bin")
                with open(out, "wb") as f:
                    f.write(OLD_OUTPUT)
                fast.reset_log()
                with wine.start("ostrel_driver.exe", "get",
                                fast.url("/f.bin"), wine.windows_path(out),
                                1, 3) as first:
                    self.wait_for_bytes(fast, self.HEAD_START)
                    with self.second.start("ostrel_driver.exe", "get",
                                           slow.url("/f.bin"),
                                           wine.windows_path(out), 4,
                                           3) as second:
                        result = Output(first.wait(self.WAIT_SECONDS))
                        second.kill()
                code = result.int("result")
                if code == OK:
                    self.assertIsNone(fast.first_mismatch("f.bin", out),
                                      "a success with another file")
                else:
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), OLD_OUTPUT)
                fast.wait_idle()
                slow.wait_idle()


if __name__ == "__main__":
    unittest.main()
