"""The background job under Wine: start, poll, cancel, finish, and the
library freed and loaded again, and the process's end, with and without a
finished job."""

import os
import unittest

import wine
from harness import (CANCELLED, EMPTY_ARGUMENT, JOB_BUSY, JOB_DONE,
                     JOB_PENDING, MiB, OK, PROBE_FAILED, SEGMENT,
                     SEGMENT_FAILED, ServerTestCase, segment_ranges)

FORTY = 40 * MiB
START_CANCEL_ROUNDS = 20


def pair(text):
    downloaded, total = text.split()
    return int(downloaded), int(total)


class Job(ServerTestCase):
    FILES = {"forty.bin": (FORTY, 5), "zero.bin": (0, 6),
             "slow.bin": (3 * SEGMENT, 7)}

    def setUp(self):
        super().setUp()
        self.out = self.path("out", "f.bin")

    def slow(self, rate=8 * MiB):
        self.server.add_rule(path="/slow.bin", rate_limit=rate,
                             match=lambda r: r.range != "bytes=0-0")

    def test_a_job_runs_to_its_end(self):
        out = self.driver("job", self.url("/forty.bin"),
                          wine.windows_path(self.out), 4, 3)
        self.assertEqual(out.int("start"), OK)
        self.assertEqual(out["status_seq"], "%d,%d" % (JOB_PENDING, JOB_DONE))
        self.assertEqual(out.int("progress_monotonic"), 1)
        self.assertEqual(out.int("status"), JOB_DONE)
        downloaded, total = pair(out["progress"])
        self.assertEqual(total, FORTY)
        self.assertLessEqual(downloaded, FORTY)
        # Values stay through FinishDownload, and a second one is harmless.
        self.assertEqual(out["progress_after_second"], out["progress"])
        self.assertEqual(out.int("status_after_second"), JOB_DONE)
        self.assertEqual(pair(out["progress_split"]), (downloaded, total))
        self.assertSameFile("forty.bin", self.out)

    def test_a_zero_size_job_reports_nothing(self):
        self.server.add_rule(path="/zero.bin", ignore_range=True)
        out = self.driver("job", self.url("/zero.bin"),
                          wine.windows_path(self.out), 0, 1)
        self.assertEqual(out.int("status"), JOB_DONE)
        self.assertEqual(pair(out["progress"]), (0, 0))
        self.assertEqual(os.path.getsize(self.out), 0)

    def test_a_job_that_cannot_split_its_url_fails(self):
        out = self.driver("job", "ftp://127.0.0.1/none",
                          wine.windows_path(self.out), -5, 100)
        self.assertEqual(out.int("start"), OK)
        self.assertEqual(out.int("status"), -PROBE_FAILED)

    def test_cancelled_job_keeps_its_progress(self):
        self.slow()
        out = self.driver("job", self.url("/slow.bin"),
                          wine.windows_path(self.out), 3, 3,
                          "--cancel-after-ms", 1200)
        self.assertIn(out.int("status"), (-CANCELLED, -SEGMENT_FAILED))
        downloaded, total = pair(out["progress"])
        self.assertEqual(total, 3 * SEGMENT)
        self.assertGreater(downloaded, 0)
        self.assertEqual(out["progress_after_second"], out["progress"])
        self.assertFalse(os.path.exists(self.out))

    def test_a_cancel_right_after_the_start_is_never_lost(self):
        self.slow()
        out = self.driver("job-start-cancel", self.url("/slow.bin"),
                          wine.windows_path(self.out), START_CANCEL_ROUNDS)
        starts, statuses, outputs = (
            [int(value) for value in out[key].split(",")]
            for key in ("starts", "statuses", "outputs"))
        self.assertEqual(starts, [OK] * START_CANCEL_ROUNDS)
        self.assertEqual([status for status in statuses if status not in
                          (-CANCELLED, -SEGMENT_FAILED)], [],
                         "statuses by round: %s" % statuses)
        self.assertEqual(outputs, [0] * START_CANCEL_ROUNDS)
        self.assertFalse(os.path.exists(self.out))

    def test_finish_waits_for_the_whole_download(self):
        self.slow(24 * MiB)
        out = self.driver("job", self.url("/slow.bin"),
                          wine.windows_path(self.out), 3, 3,
                          "--finish-without-poll")
        self.assertEqual(out.int("status"), JOB_DONE)
        self.assertGreater(out.int("finish_ms"), 300)
        self.assertLess(out.int("second_finish_ms"), 100)
        self.assertSameFile("slow.bin", self.out)

    def test_busy_until_finished(self):
        self.slow()
        out = self.driver("job-start-busy", self.url("/slow.bin"),
                          wine.windows_path(self.out))
        self.assertEqual(out.int("start"), OK)
        self.assertEqual(out.int("start_busy_running"), JOB_BUSY)
        self.assertEqual(out.int("start_busy_ended"), JOB_BUSY)
        self.assertEqual(out.int("start_busy_ended_valid"), JOB_BUSY)
        self.assertEqual(out.int("status_ended"), JOB_DONE)
        for key in ("status_after_busy", "status_finished"):
            self.assertEqual(out.int(key), JOB_DONE)
        self.assertEqual(out["progress_after_busy"], out["progress_ended"])
        self.assertEqual(out["progress_finished"], out["progress_ended"])
        self.assertEqual(out.int("start_null_idle"), EMPTY_ARGUMENT)

    def test_empty_arguments_change_nothing(self):
        for args in ((), (self.url("/forty.bin"),
                          wine.windows_path(self.out))):
            with self.subTest(after_a_job=bool(args)):
                out = self.driver("job-empty-args", *args)
                for case in ("null_url", "empty_url", "null_path",
                             "empty_path", "both_null", "both_empty"):
                    self.assertEqual(out.int("start_" + case), EMPTY_ARGUMENT)
                self.assertEqual(out["status_after"], out["status_before"])
                self.assertEqual(out["progress_after"], out["progress_before"])
                if not args:
                    self.assertEqual(out.int("status_before"), JOB_PENDING)
                    self.assertEqual(pair(out["progress_before"]), (0, 0))

    def test_host_buffers_may_be_reused_at_once(self):
        out = self.driver("job-overwrite-buffers", self.url("/forty.bin"),
                          wine.windows_path(self.out))
        self.assertEqual((out.int("start"), out.int("status")), (OK, JOB_DONE))
        self.assertSameFile("forty.bin", self.out)

    def test_start_while_another_thread_finishes(self):
        self.slow(24 * MiB)
        out = self.driver("job-finish-concurrent", self.url("/slow.bin"),
                          wine.windows_path(self.out))
        self.assertEqual(out.int("start1"), OK)
        self.assertEqual(out.int("job1_pending_before_start2"), 1)
        self.assertEqual(out.int("start2"), OK)
        self.assertEqual(out.int("finish_before_start2_returned"), 1)
        self.assertEqual(out.int("status2"), JOB_DONE)

    def test_progress_never_drops_after_a_retry(self):
        self.server.add_rule(path="/forty.bin", range_first=SEGMENT,
                             first_k=1, drop_after=12 * MiB)
        out = self.driver("job", self.url("/forty.bin"),
                          wine.windows_path(self.out), 1, 3)
        self.assertEqual(out.int("status"), JOB_DONE)
        self.assertEqual(out.int("progress_monotonic"), 1)
        ranges = [r.range for r in self.segment_requests()]
        self.assertEqual(ranges.count(segment_ranges(FORTY)[1]), 2)

    def test_hammering_threads(self):
        self.slow(32 * MiB)
        out = self.driver("job-hammer", self.url("/slow.bin"),
                          wine.windows_path(self.out), 4, 8, timeout=300)
        self.assertEqual(out.int("bad_statuses"), 0)
        self.assertEqual(out.int("starts_other"), 0)
        self.assertGreater(out.int("starts_ok"), 0)
        self.assertGreater(out.int("starts_busy"), 0)
        self.assertNotEqual(out.int("status"), JOB_PENDING)

    def test_unload_and_load_again(self):
        out = self.driver("job-reload", self.url("/forty.bin"),
                          wine.windows_path(self.out))
        self.assertEqual((out.int("start1"), out.int("status1")),
                         (OK, JOB_DONE))
        # The library stays loaded until the process ends: FreeLibrary only
        # drops the host's reference, and the next load finds the last
        # job's status and progress.
        self.assertEqual(out.int("unloaded"), 0)
        self.assertEqual(out.int("status_reloaded"), JOB_DONE)
        self.assertEqual(pair(out["progress_reloaded"]), (FORTY, FORTY))
        self.assertEqual((out.int("start2"), out.int("status2")),
                         (OK, JOB_DONE))

    def test_exit_without_finish_keeps_the_exit_code(self):
        self.slow()
        for options in ((), ("--wait-end",)):
            with self.subTest(options=options):
                result = wine.run("ostrel_driver.exe", "job-exit-without-finish",
                                  self.url("/slow.bin"),
                                  wine.windows_path(self.path("exit.bin")), 42,
                                  *options, timeout=120)
                self.assertEqual(result.returncode, 42, result.stderr)


if __name__ == "__main__":
    unittest.main()
