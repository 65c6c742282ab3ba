"""A server that accepts and then says nothing: every call gives up after
the receive timeout instead of waiting for ever, out of reach of a cancel.

Slow by nature (one 30 s timeout), so CTest labels it "slow" as well."""

import contextlib
import os
import time
import unittest

import testserver
import wine
from harness import (Output, PROBE_FAILED, SEGMENT, SEGMENT_FAILED,
                     ServerTestCase, segment_ranges)

# Longer than any wait below: a call that returns before the server closes
# gave up on its own.
SILENCE = testserver.MAX_SILENCE
# The 30 s response timeout, the first back-off second and Wine's start.
GIVE_UP_SECONDS = 40.0
# A call still waiting then is taken as hung (a failure, not a stuck run).
HANG_SECONDS = 60.0
POLL_SECONDS = 0.1


class SilentServer(ServerTestCase):
    FILES = {"silent.bin": (SEGMENT, 41), "quiet.bin": (SEGMENT, 42)}

    def run_together(self, commands):
        """Starts every driver command at once; (seconds, Output) by name,
        seconds None for one still running after HANG_SECONDS (killed)."""
        with contextlib.ExitStack() as stack:
            began = time.monotonic()
            hosts = {name: stack.enter_context(
                wine.start("ostrel_driver.exe", *map(str, args)))
                for name, args in commands.items()}
            ended = {}
            while len(ended) < len(hosts):
                now = time.monotonic()
                for name, host in hosts.items():
                    if name not in ended and host.poll() is not None:
                        ended[name] = now - began
                if now - began > HANG_SECONDS:
                    break
                time.sleep(POLL_SECONDS)
            return {name: (ended.get(name), Output(host.kill()))
                    for name, host in hosts.items()}

    def test_no_call_waits_for_ever(self):
        self.server.add_rule(path="/silent.bin", silent=SILENCE)
        self.server.add_rule(path="/quiet.bin", silent=SILENCE,
                             match=lambda r: r.range != "bytes=0-0")
        silent, quiet = self.url("/silent.bin"), self.url("/quiet.bin")
        outputs = {"get_silent": self.path("silent.bin"),
                   "get_quiet": self.path("quiet.bin")}
        # The three waits overlap, so that the file takes one timeout.
        commands = {
            "size": ("size", silent),
            "get_silent": ("get", silent,
                           wine.windows_path(outputs["get_silent"]), 1, 1),
            "get_quiet": ("get", quiet,
                          wine.windows_path(outputs["get_quiet"]), 1, 1),
        }
        expected = {"size": PROBE_FAILED, "get_silent": PROBE_FAILED,
                    "get_quiet": SEGMENT_FAILED}
        for name, (seconds, out) in self.run_together(commands).items():
            with self.subTest(name):
                self.assertIsNotNone(
                    seconds, "still waiting after %d s" % HANG_SECONDS)
                self.assertEqual(out.raw.returncode, 0, out.raw.stderr)
                self.assertEqual(out.int("result"), expected[name])
                self.assertLess(seconds, GIVE_UP_SECONDS)
                if name in outputs:
                    self.assertFalse(os.path.exists(outputs[name]))
        requests = self.server.requests
        self.assertEqual(
            [r.range for r in requests if r.path == "/silent.bin"],
            ["bytes=0-0"] * 2)
        # One attempt: the probe, then the segment once.
        self.assertEqual(
            [r.range for r in requests if r.path == "/quiet.bin"],
            ["bytes=0-0"] + segment_ranges(SEGMENT))


if __name__ == "__main__":
    unittest.main()
