"""The exported interface as a host meets it: every export found by name
and by ordinal, and who sets and clears the process-wide cancel flag."""

import unittest

import wine

from harness import CANCELLED, OK, SEGMENT, SEGMENT_FAILED, ServerTestCase

EXPORTS = ["CancelDownload", "DownloadFileW", "FinishDownload",
           "GetDownloadProgress", "GetDownloadStatus", "GetRemoteFileSizeW",
           "StartDownloadW"]


class Interface(ServerTestCase):
    FILES = {"f.bin": (2 * SEGMENT, 31)}

    def test_exports_by_name_and_ordinal(self):
        out = self.driver("exports").raw.stdout.splitlines()
        for ordinal, name in enumerate(EXPORTS, 1):
            self.assertIn("export %s %d match" % (name, ordinal), out)
        for ordinal in (0, 8):
            self.assertIn("ordinal %d missing" % ordinal, out)

    def test_who_leaves_the_cancel_flag_set(self):
        # A witness download blocks in its first report while the actions
        # run: it ends cancelled or failed exactly when they left the flag
        # set, and completes when they left it clear.
        cleared = (OK,)
        left_set = (CANCELLED, SEGMENT_FAILED)
        cases = [
            (["cancel"], left_set),
            (["cancel", "cancel"], left_set),
            (["size"], cleared),
            (["cancel", "size"], left_set),
            (["cancel", "status"], left_set),
            (["cancel", "finish"], left_set),
            (["cancel", "get-null"], cleared),
            (["cancel", "start-null"], left_set),
            (["cancel", "start-empty"], left_set),
            (["cancel", "start-bad-scheme", "wait-job"], cleared),
        ]
        for actions, expected in cases:
            with self.subTest(actions=actions):
                out = self.driver("flag-witness", self.url("/f.bin"),
                                  wine.windows_path(
                                      self.path("-".join(actions), "f.bin")),
                                  *actions)
                self.assertIn(out.int("witness_result"), expected)

    def test_one_cancel_stops_every_download(self):
        self.server.add_rule(path="/f.bin", rate_limit=8 << 20,
                             match=lambda r: r.range != "bytes=0-0")
        out = self.driver("two-gets", self.url("/f.bin"),
                          wine.windows_path(self.path("one", "f.bin")),
                          self.url("/f.bin"),
                          wine.windows_path(self.path("two", "f.bin")), 2, 3,
                          "--cancel-first-at-bytes", 1 << 20)
        for key in ("result1", "result2"):
            self.assertIn(out.int(key), (CANCELLED, SEGMENT_FAILED))


if __name__ == "__main__":
    unittest.main()
