"""DownloadFileW end to end: the real DLL under Wine against the scripted
server, byte for byte, with the server's log as the witness of what the
workers asked for."""

import glob
import os
import time
import unittest

import wine
from harness import (BAD_ARGUMENT, CANCELLED, EMPTY_ARGUMENT, FILE_ERROR,
                     MiB, OK, Output, PROBE_FAILED, SEGMENT, SEGMENT_FAILED,
                     USER_AGENT, ServerTestCase, segment_ranges)

SIZES = {"zero.bin": 0, "one.bin": 1, "seg.bin": SEGMENT,
         "seg1.bin": SEGMENT + 1, "hundred.bin": 100_000_000}
FORTY = 40 * MiB
NOT_PROBE = "bytes=0-0"
# A worker reads 1 MiB in 0.5 s at this rate and a segment in 8 s.
CANCEL_RATE = 2 * MiB
# What a cancellation that no worker noticed would cost at the least: the
# rest of a segment at CANCEL_RATE, or of the 8 s back-off it came in.
LOST_CANCEL_MS = 7000
OLD_OUTPUT = b"the output file as it was before the call\n"
# A holder outlasts any download here; it is killed when no longer needed.
HOLD_SECONDS = 30
HOLD_START_SECONDS = 20
HOLD_POLL_SECONDS = 0.05


def overlap(requests):
    """Most requests the server was serving at once."""
    events = sorted([(r.start, 1) for r in requests] +
                    [(r.end, -1) for r in requests])
    now = most = 0
    for _, step in events:
        now += step
        most = max(most, now)
    return most


def open_in_any_process(path):
    target = os.path.abspath(path)
    for link in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if os.readlink(link) == target:
                return True
        except OSError:
            pass  # a process or descriptor gone meanwhile
    return False


def hold_open(path, share):
    """A Windows program that has path open for reading, sharing it as
    share says ("read" or "read-write", never deletion), from its return
    until it is killed."""
    holder = wine.start(wine.exe("ostrel_driver.exe"), "hold",
                        wine.windows_path(path), str(HOLD_SECONDS), share)
    deadline = time.monotonic() + HOLD_START_SECONDS
    while not open_in_any_process(path):
        if holder.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("no program holds %s open: %s" %
                               (path, holder.kill().stderr))
        time.sleep(HOLD_POLL_SECONDS)
    return holder


def segment_rule(request):
    return request.range is not None and request.range != NOT_PROBE


class Downloads(ServerTestCase):
    FILES = dict({name: (size, index + 1)
                  for index, (name, size) in enumerate(SIZES.items())},
                 **{"forty.bin": (FORTY, 9), "small.bin": (1000, 10)})

    def setUp(self):
        super().setUp()
        # An empty file has no range to serve; a server that answers its
        # probe with 200 and Content-Length 0 makes it downloadable.
        self.server.add_rule(path="/zero.bin", ignore_range=True)

    def download(self, name, threads=4, attempts=3, *options, out=None):
        out = out or self.path("out", name)
        result = self.get(self.url("/" + name), out, threads, attempts,
                          *options)
        self.server.wait_idle()
        return out, result

    def assertRequestedOnce(self, size):
        requests = self.segment_requests()
        self.assertEqual(sorted(r.range for r in requests),
                         sorted(segment_ranges(size)))
        for request in requests:
            self.assertEqual(request.user_agent, USER_AGENT)
            self.assertIn("Range: " + request.range, request.header_lines)

    def test_sizes_and_worker_counts(self):
        for name, size in SIZES.items():
            for threads in (1, 4, 16, 0):
                with self.subTest(name=name, threads=threads):
                    self.server.reset_log()
                    out, result = self.download(
                        name, threads, out=self.path("t%d" % threads, name))
                    self.assertEqual(result.int("result"), OK)
                    self.assertEqual(os.path.getsize(out), size)
                    self.assertSameFile(name, out)
                    self.assertRequestedOnce(size)
                    limit = threads if threads > 0 else 16
                    self.assertLessEqual(overlap(self.segment_requests()),
                                         limit)
                    self.assertEqual(result.int("caller_thread_called"), 0)
                    self.assertEqual(result.int("overlap"), 0)
                    if size:
                        self.assertEqual(result.int("total"), size)
                    else:
                        self.assertEqual(result.int("callbacks"), 0)
                        self.assertEqual(os.listdir(out + ".parts"), [])

    def test_retry_after_a_dropped_body_recovers(self):
        for mode in ("fin", "rst"):
            with self.subTest(mode):
                self.server.reset_log()
                with self.rule(path="/forty.bin", range_first=SEGMENT,
                               first_k=1, drop_after=3 * MiB, drop_mode=mode):
                    out, result = self.download("forty.bin", 4, 2,
                                                out=self.path(mode, "f.bin"))
                self.assertEqual(result.int("result"), OK)
                self.assertSameFile("forty.bin", out)
                ranges = [r.range for r in self.segment_requests()]
                self.assertEqual(ranges.count(segment_ranges(FORTY)[1]), 2)

    def test_answers_that_fail_every_attempt(self):
        # Each leaves the old output alone and no part file of the segment.
        cases = [
            ("200 to a range", {"ignore_range": True}),
            ("another range",
             {"content_range": lambda f, l, t: "bytes %d-%d/%d" % (f, l - 1, t)}),
            ("another total",
             {"content_range": lambda f, l, t: "bytes %d-%d/%d" % (f, l, t + 1)}),
            ("a short body", {"short_bytes": 10}),
            ("a longer body", {"extra_bytes": 2 * MiB, "extra_mode": "close"}),
            ("503", {"status": 503}),
        ]
        for case, fault in cases:
            with self.subTest(case):
                out = self.path(case.replace(" ", "_"), "f.bin")
                os.makedirs(os.path.dirname(out))
                with open(out, "wb") as f:
                    f.write(OLD_OUTPUT)
                with self.rule(path="/seg1.bin", match=segment_rule, **fault):
                    _, result = self.download("seg1.bin", 1, 1, out=out)
                self.assertEqual(result.int("result"), SEGMENT_FAILED)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), OLD_OUTPUT)
                self.assertEqual(os.listdir(out + ".parts"), [])

    def test_a_longer_body_is_cut_short(self):
        # A server that never stops must not fill the disk: the transfer
        # ends at the first read past the segment.
        self.server.add_rule(path="/small.bin", match=segment_rule,
                             extra_bytes=64 * MiB, extra_mode="close",
                             rate_limit=16 * MiB)
        start = time.monotonic()
        _, result = self.download("small.bin", 1, 1)
        self.assertEqual(result.int("result"), SEGMENT_FAILED)
        self.assertLess(time.monotonic() - start, 3.0)
        self.assertLessEqual(result.int("max_downloaded"), 1000 + MiB)

    def test_back_off_doubles(self):
        self.server.add_rule(path="/small.bin", match=segment_rule, status=503)
        _, result = self.download("small.bin", 1, 3)
        self.assertEqual(result.int("result"), SEGMENT_FAILED)
        starts = [r.start for r in self.segment_requests()]
        self.assertEqual(len(starts), 3)
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        for gap, expected in zip(gaps, (1.0, 2.0)):
            self.assertGreaterEqual(gap, expected)
            self.assertLess(gap, expected + 0.7)
        # The last back-off (4 s) runs too before the worker gives up.
        self.assertGreaterEqual(result.int("elapsed_ms"), 7000)
        self.assertLess(result.int("elapsed_ms"), 9000)

    def test_cancellation(self):
        slow = {"rate_limit": CANCEL_RATE}
        # (case, rule, options, result); two workers, each on a whole
        # segment, so that a cancellation missed between reads costs the
        # rest of a 16 MiB segment.
        cases = [
            ("callback asks to stop", slow,
             ("--cancel-at-bytes", 2 * MiB), SEGMENT_FAILED),
            ("callback answers -2147483648", slow,
             ("--cancel-at-bytes", MiB, "--callback-result", -2147483648),
             SEGMENT_FAILED),
            # Counted from the first report, so the transfer is under way
            # however long the probe took.
            ("CancelDownload during the transfer", slow,
             ("--cancel-after-ms", 500, "--timer-from-first-callback"),
             SEGMENT_FAILED),
            # In the fourth back-off, of 8 s (from about 7 s to 15 s).
            ("CancelDownload during a back-off", {"status": 503},
             ("--cancel-after-ms", 8000), SEGMENT_FAILED),
        ]
        for case, rule, options, expected in cases:
            with self.subTest(case):
                self.server.reset_log()
                out = self.path(case.replace(" ", "_"), "f.bin")
                with self.rule(path="/forty.bin", match=segment_rule, **rule):
                    _, result = self.download("forty.bin", 2, 5, *options,
                                              out=out)
                self.assertEqual(result.int("result"), expected)
                self.assertFalse(os.path.exists(out))
                if "--cancel-after-ms" in options:
                    # Noticed between reads or within one back-off step,
                    # the call returns at the monitor's next wake-up: about
                    # 1 s at most. A cancellation missed there would cost
                    # at least LOST_CANCEL_MS.
                    self.assertEqual(result.int("timer_fired"), 1)
                    self.assertLess(result.int("cancel_to_return_ms"),
                                    LOST_CANCEL_MS // 2)

    def test_cancellation_between_segments(self):
        # Every segment is on disk: the workers only pass through the resume
        # check, so a stop asked for there ends the call as cancelled.
        for threads in (1, 4):
            with self.subTest(threads=threads):
                self.server.reset_log()
                out = self.path("between%d" % threads, "f.bin")
                self.write_parts("forty.bin", out, range(3))
                _, result = self.download("forty.bin", threads, 3,
                                          "--cancel-at-bytes", 1, out=out)
                self.assertEqual(result.int("result"), CANCELLED)
                self.assertEqual(self.segment_requests(), [])
                self.assertFalse(os.path.exists(out))

    def test_resume(self):
        out = self.path("resume", "f.bin")
        self.write_parts("forty.bin", out, [0])
        self.write_parts("forty.bin", out, [1], size=100)  # wrong size
        _, result = self.download("forty.bin", 2, 3, out=out)
        self.assertEqual(result.int("result"), OK)
        self.assertSameFile("forty.bin", out)
        self.assertEqual(sorted(r.range for r in self.segment_requests()),
                         segment_ranges(FORTY)[1:])

    def test_a_complete_part_is_taken_as_it_is(self):
        # Only the size marks a part complete: one left by another file of
        # the same output path ends up in the output.
        out = self.path("stale", "f.bin")
        os.makedirs(out + ".parts")
        stale = b"\x5a" * SEGMENT
        with open(os.path.join(out + ".parts", "part_0"), "wb") as f:
            f.write(stale)
        _, result = self.download("seg1.bin", 1, 3, out=out)
        self.assertEqual(result.int("result"), OK)
        with open(out, "rb") as f:
            self.assertEqual(f.read(SEGMENT), stale)
            self.assertEqual(f.read(), self.server.expected_bytes(
                "seg1.bin", SEGMENT, SEGMENT + 1))
        self.assertEqual([r.range for r in self.segment_requests()],
                         segment_ranges(SEGMENT + 1)[1:])

    def test_old_output_survives_every_result_before_the_merge(self):
        def parts_dir_is_a_file(out):
            with open(out + ".parts", "wb") as f:
                f.write(b"not a directory")

        # (case, url path, rule, preparation, result)
        cases = [
            ("probe fails", "/missing.bin", None, None, PROBE_FAILED),
            ("segment fails", "/seg1.bin", {"status": 500}, None,
             SEGMENT_FAILED),
            ("parts directory is a file", "/seg1.bin", None,
             parts_dir_is_a_file, FILE_ERROR),
        ]
        for case, path, rule, prepare, expected in cases:
            with self.subTest(case):
                out = self.path(case.replace(" ", "_"), "f.bin")
                os.makedirs(os.path.dirname(out))
                with open(out, "wb") as f:
                    f.write(OLD_OUTPUT)
                if prepare:
                    prepare(out)
                with self.rule(match=segment_rule, **(rule or {})):
                    result = self.get(self.url(path), out, 2, 1)
                self.assertEqual(result.int("result"), expected)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), OLD_OUTPUT)

    def test_output_that_cannot_be_replaced(self):
        # Each fails at the merge: the parts stay for the next call, the
        # merge's own file goes, and what the output path held is as it was.
        def empty_directory(out):
            os.makedirs(out)
            return lambda: self.assertEqual(os.listdir(out), [])

        def directory_with_a_file(out):
            os.makedirs(out)
            inside = os.path.join(out, "kept.txt")
            with open(inside, "wb") as f:
                f.write(OLD_OUTPUT)

            def check():
                self.assertEqual(os.listdir(out), ["kept.txt"])
                with open(inside, "rb") as f:
                    self.assertEqual(f.read(), OLD_OUTPUT)
            return check

        def held_by_a_reader(share):
            def prepare(out):
                os.makedirs(os.path.dirname(out))
                with open(out, "wb") as f:
                    f.write(OLD_OUTPUT)
                holder = self.enterContext(hold_open(out, share))

                def check():
                    self.assertIsNone(holder.poll(), "the holder ended early")
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), OLD_OUTPUT)
                return check
            prepare.__name__ = "held_by_a_reader_sharing_" + share
            return prepare

        # A reader that lets others write, but not delete or rename, would
        # see a merge in place rewrite the file under it.
        for prepare in (empty_directory, directory_with_a_file,
                        held_by_a_reader("read"),
                        held_by_a_reader("read-write")):
            with self.subTest(prepare.__name__):
                out = self.path(prepare.__name__, "f.bin")
                check_old_output = prepare(out)
                _, result = self.download("seg1.bin", 2, 1, out=out)
                self.assertEqual(result.int("result"), FILE_ERROR)
                self.assertEqual(sorted(os.listdir(out + ".parts")),
                                 ["part_0", "part_1"])
                check_old_output()

    def test_an_empty_file_replaces_an_old_output(self):
        out = self.path("zero", "f.bin")
        os.makedirs(os.path.dirname(out))
        with open(out, "wb") as f:
            f.write(OLD_OUTPUT)
        _, result = self.download("zero.bin", out=out)
        self.assertEqual(result.int("result"), OK)
        self.assertEqual(os.path.getsize(out), 0)
        self.assertEqual(os.listdir(out + ".parts"), [])

    def test_output_in_new_directories(self):
        out = self.path("a", "b", "c", "f.bin")
        _, result = self.download("seg1.bin", 2, 1, out=out)
        self.assertEqual(result.int("result"), OK)
        self.assertSameFile("seg1.bin", out)

    def test_long_and_prefixed_output_paths(self):
        # Past MAX_PATH the library adds the "\\?\" prefix itself; a path
        # that has it already is used as it stands. (Names of at most 100
        # characters: Linux allows no more than 255 in one.)
        deep = self.path(*["d%d" % i + "x" * 99 for i in range(4)], "f.bin")
        cases = [
            ("400 characters", deep, wine.windows_path(deep)),
            ("prefixed", self.path("prefixed", "f.bin"),
             "\\\\?\\" + wine.windows_path(self.path("prefixed", "f.bin"))),
        ]
        self.assertGreaterEqual(len(cases[0][2]), 400)
        for case, out, windows_out in cases:
            with self.subTest(case):
                result = self.driver("get", self.url("/seg1.bin"),
                                     windows_out, 2, 1)
                self.assertEqual(result.int("result"), OK)
                self.assertSameFile("seg1.bin", out)
                self.assertEqual(sorted(os.listdir(out + ".parts")),
                                 ["part_0", "part_1"])

    def test_empty_output_path_is_refused_at_once(self):
        # It names no file: no request, and no ".parts" in the current
        # directory.
        for scenario in ("get", "job"):
            with self.subTest(scenario):
                result = wine.run(wine.exe("ostrel_driver.exe"), scenario,
                                  self.url("/one.bin"), "", 1, 1,
                                  cwd=self.dir, timeout=self.WINE_TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                out = Output(result)
                if scenario == "get":
                    self.assertEqual(out.int("result"), FILE_ERROR)
                else:
                    self.assertEqual(out.int("start"), EMPTY_ARGUMENT)
                self.assertEqual(os.listdir(self.dir), [])
        self.assertEqual(self.server.requests, [])

    def test_null_arguments(self):
        for url, out in (("-", "x"), (self.url("/one.bin"), "-"), ("-", "-")):
            with self.subTest(url=url, out=out):
                result = self.driver("get-null", url, out)
                self.assertEqual(result.int("result"), BAD_ARGUMENT)
        self.assertEqual(self.server.requests, [])


class Throttled(ServerTestCase):
    """Per-connection rate limits, where parallel segments pay off."""

    FILES = {"big.bin": (17 * SEGMENT, 11)}

    def test_thread_counts_are_kept(self):
        self.server.add_rule(path="/big.bin", match=segment_rule,
                             rate_limit=32 * MiB)
        for threads, limit in ((5, 5), (100, 16)):
            with self.subTest(threads=threads):
                self.server.reset_log()
                out = self.path("t%d" % threads, "f.bin")
                result = self.get(self.url("/big.bin"), out, threads, 2)
                self.server.wait_idle()
                self.assertEqual(result.int("result"), OK)
                self.assertEqual(overlap(self.segment_requests()), limit)
                self.assertSameFile("big.bin", out)

    def test_automatic_mode_adds_workers(self):
        self.server.add_rule(path="/big.bin", match=segment_rule,
                             rate_limit=6 * MiB)
        out = self.path("auto", "f.bin")
        result = self.get(self.url("/big.bin"), out, 0, 2, timeout=300)
        self.server.wait_idle()
        self.assertEqual(result.int("result"), OK)
        self.assertSameFile("big.bin", out)
        self.assertGreater(overlap(self.segment_requests()), 4)
        self.assertLessEqual(overlap(self.segment_requests()), 16)


if __name__ == "__main__":
    unittest.main()
