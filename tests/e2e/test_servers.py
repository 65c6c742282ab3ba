"""Servers as they are: a limit on connections per client, a fragment in
the URL, a range unit in capitals, and the progress a finished download
leaves behind."""

import os
import shutil
import unittest

import wine
from harness import (JOB_DONE, MiB, OK, SEGMENT, SEGMENT_FAILED,
                     ServerTestCase, segment_ranges)

CONNECTION_LIMIT = 4
PROBE = "bytes=0-0"


def pair(text):
    downloaded, total = text.split()
    return int(downloaded), int(total)


class ConnectionLimit(ServerTestCase):
    """A server that takes 4 requests at once and answers every other one
    503, as nginx's limit_conn does."""

    SIZE = 12 * SEGMENT + 4321
    FILES = {"limit.bin": (SIZE, 31)}

    def test_automatic_mode_finishes(self):
        # Paced so that the monitor samples while segments remain and adds
        # workers the server cannot take.
        self.server.add_rule(path="/limit.bin", name="busy", status=503,
                             match=lambda r: r.concurrent > CONNECTION_LIMIT)
        self.server.add_rule(path="/limit.bin", rate_limit=8 * MiB,
                             match=lambda r: r.range != PROBE)
        out = self.path("limit.bin")
        result = self.get(self.url("/limit.bin"), out, 0, 2)
        self.assertEqual(result.int("result"), OK)
        self.assertSameFile("limit.bin", out)
        self.assertGreater(self.server.injected.get("busy", 0), 0)
        # Every segment was served once: no busy answer cost a transfer.
        served = [r.range for r in self.segment_requests() if r.status == 206]
        self.assertEqual(sorted(served), sorted(segment_ranges(self.SIZE)))

    def test_always_busy_still_fails(self):
        # No worker ever transfers, so every busy answer uses an attempt;
        # the server's Retry-After of 0 s stands for the back-off, which
        # shrinks to one step.
        self.server.add_rule(path="/limit.bin", status=503,
                             headers={"Retry-After": "0"},
                             match=lambda r: r.range != PROBE)
        out = self.path("limit.bin")
        result = self.get(self.url("/limit.bin"), out, 4, 2)
        self.assertEqual(result.int("result"), SEGMENT_FAILED)
        requests = self.segment_requests()
        self.assertTrue(all(r.status == 503 for r in requests))
        self.assertLessEqual(len(requests), 4 * 2)
        for wanted in {r.range for r in requests}:
            self.assertLessEqual(
                sum(r.range == wanted for r in requests), 2, wanted)
        # Back-offs of 1 and 2 s would take 3 s at the least.
        self.assertLess(result.int("elapsed_ms"), 2500)
        self.assertFalse(os.path.exists(out))


class Fragment(ServerTestCase):
    FILES = {"frag.bin": (SEGMENT + 999, 33)}

    def test_fragment_is_not_sent(self):
        out = self.path("frag.bin")
        url = self.url("/frag.bin") + "#sha256=00ff?x=1"
        result = self.get(url, out, 2, 1)
        self.assertEqual(result.int("result"), OK)
        self.assertSameFile("frag.bin", out)
        requests = self.server.requests
        self.assertEqual(len(requests), 1 + 2)
        for request in requests:
            self.assertEqual(request.target, "/frag.bin")
            self.assertNotIn("#", request.request_line)
            self.assertNotIn("%23", request.request_line)


class CapitalUnit(ServerTestCase):
    SIZE = 2 * SEGMENT + 77
    FILES = {"caps.bin": (SIZE, 34)}

    def test_unit_in_capitals(self):
        # Directories of their own: Wine's file names ignore case.
        for run, unit in enumerate(("BYTES", "Bytes")):
            with self.subTest(unit=unit):
                self.server.reset_log()
                spelled = (lambda first, last, total, unit=unit:
                           "%s %d-%d/%d" % (unit, first, last, total))
                out = self.path("run%d" % run, "caps.bin")
                with self.rule(path="/caps.bin", content_range=spelled):
                    result = self.get(self.url("/caps.bin"), out, 4, 1)
                self.assertEqual(result.int("result"), OK)
                self.assertSameFile("caps.bin", out)
                self.assertEqual(
                    sorted(r.range for r in self.segment_requests()),
                    sorted(segment_ranges(self.SIZE)))


class FinalProgress(ServerTestCase):
    """Segments whose bodies end at the same moment: each worker's last
    report misses the others' segments. The job's progress after JobDone
    is the total all the same, in every run."""

    SEGMENTS = 4
    SIZE = SEGMENTS * SEGMENT
    FILES = {"even.bin": (SIZE, 35)}
    RUNS = 6

    def test_job_progress_ends_at_the_total(self):
        # A body that ends at the close: each worker's last read, and its
        # report, comes before its end. The ends wait until every segment
        # is sent, and half a second more, so that every last report is
        # made before any segment is counted.
        self.server.add_rule(path="/even.bin", gather=self.SEGMENTS,
                             no_content_length=True, stall=(SEGMENT, 0.5),
                             match=lambda r: r.range != PROBE)
        ends = []
        for run in range(self.RUNS):
            out = self.path("run%d" % run, "even.bin")
            result = self.driver("job", self.url("/even.bin"),
                                 wine.windows_path(out), self.SEGMENTS, 1)
            self.assertEqual(result.int("status"), JOB_DONE)
            self.assertSameFile("even.bin", out)
            ends.append(pair(result["progress"]))
            shutil.rmtree(os.path.dirname(out))
        self.assertEqual(ends, [(self.SIZE, self.SIZE)] * self.RUNS)


if __name__ == "__main__":
    unittest.main()
