"""Medians, per-round ratios, the rate parser and a run's verdict."""

import unittest

from benchdata import sample, scenario
from ostrel_bench.common import MIB, BenchError
from ostrel_bench.figures import median, per_round
from ostrel_bench.measured import judge
from ostrel_bench.options import rate_to_bytes


class MedianTest(unittest.TestCase):
    def test_median_leaves_out_missing_values(self):
        for values, expected in [
            ([], None),
            ([None, None], None),
            ([3.0, None, 1.0], 2.0),
            ([4.0, 1.0, 3.0, 2.0], 2.5),
            ([0.0], 0.0),
        ]:
            with self.subTest(values=values):
                self.assertEqual(median(values), expected)


class PerRoundTest(unittest.TestCase):
    def test_pairs_runs_of_the_same_round_and_skips_failed_ones(self):
        for name, tool, peer, expected in [
            ("every round", [sample(2, inner=1), sample(6, inner=3)],
             [sample(1), sample(2)], [1.0, 1.5]),
            ("a failed run drops its round only",
             [sample(2, inner=1), sample(9, inner=9, ok=False),
              sample(4, inner=4)],
             [sample(1), sample(1), sample(2)], [1.0, 2.0]),
            ("failed peer", [sample(2, inner=2)], [sample(1, ok=False)], []),
            ("no in-call time", [sample(2)], [sample(1)], []),
            ("a peer that is missing a round",
             [sample(1, inner=1), sample(1, inner=1)], [sample(2)], [0.5]),
        ]:
            with self.subTest(name):
                sc = scenario("open", "open", {"a": tool, "b": peer})
                self.assertEqual(per_round(sc, "a", "inner", "b", "wall"),
                                 expected)


class RateTest(unittest.TestCase):
    def test_nginx_sizes(self):
        for rate, expected in [("5m", 5 * MIB), ("5M", 5 * MIB),
                               ("100k", 102400), ("100K", 102400),
                               ("7", 7), ("0", 0)]:
            with self.subTest(rate=rate):
                self.assertEqual(rate_to_bytes(rate), expected)

    def test_other_text_is_refused(self):
        for rate in ["", "m", "5g", "1.5m", "5 m", "-5m", "5mb"]:
            with self.subTest(rate=rate):
                with self.assertRaises(BenchError):
                    rate_to_bytes(rate)


class JudgeTest(unittest.TestCase):
    def test_verdict_of_a_run(self):
        host_ok = "elapsed 1.25\nresult ResultOk 0\n"
        for name, text, code, wall, statuses, expected in [
            ("passed", host_ok, 0, 2.0, {200}, (1.25, True, "")),
            ("native tool", "", 0, 2.0, {206}, (None, True, "")),
            ("last elapsed line", "elapsed 9\nelapsed 1.5\n", 0, 2.0,
             {206}, (1.5, True, "")),
            ("nonzero exit", "", 3, 2.0, {200}, (None, False, "exit 3")),
            ("host result", "elapsed 0.5\nresult ResultProbeFailed 2\n", 0,
             2.0, {403}, (0.5, False, "ResultProbeFailed 2")),
            ("timed out", host_ok, 0, 10.0, {200},
             (1.25, False, "timed out after 10 s")),
            ("bad status", host_ok, 0, 2.0, {206, 416, 200},
             (1.25, False, "HTTP [416]")),
            ("exit before status", "", 1, 2.0, {500},
             (None, False, "exit 1")),
        ]:
            with self.subTest(name):
                self.assertEqual(judge(text, code, wall, 10.0, statuses),
                                 expected)


if __name__ == "__main__":
    unittest.main()
