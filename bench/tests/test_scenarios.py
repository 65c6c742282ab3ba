"""What the scenarios start from and in which order their tools run."""

import os
import struct
import tempfile
import unittest
from types import SimpleNamespace

from ostrel_bench.common import MIB
from ostrel_bench.options import parse_args
from ostrel_bench.sampler import Sampler
from ostrel_bench.scenarios import plan, write_aria2_control


class PlanTest(unittest.TestCase):
    def tools(self, argv, before=None):
        opts = parse_args(argv + ["--workdir", "/nonexistent"])
        return {sc.name: sc.tools for sc in plan(opts, "/run", 4, before)}

    def test_round_robin_order_of_each_scenario(self):
        with_merge = SimpleNamespace(merge="merge_bench.exe")
        for name, argv, before, expected in [
            ("every tool", [], None, {
                "open": ["ostrel-16", "ostrel-auto", "winhttp-16",
                         "winhttp-16-parts", "curl", "wget", "aria2c",
                         "axel"],
                "limited": ["ostrel-16", "ostrel-auto", "winhttp-16",
                            "curl", "wget", "aria2c", "axel"],
                "resume": ["ostrel-16", "ostrel-auto", "curl", "wget",
                           "aria2c"],
                "merge": ["cat", "ostrel-merge", "ostrel-get-all"]}),
            ("the ratios with a baseline", ["--ratios"], with_merge, {
                "open": ["ostrel-16", "ostrel-16-before",
                         "winhttp-16-parts", "aria2c", "axel"],
                "limited": ["ostrel-16", "ostrel-16-before", "aria2c",
                            "axel"],
                "merge": ["cat", "ostrel-merge", "ostrel-merge-before"]}),
            ("a baseline without merge_bench",
             ["--scenarios", "merge"], SimpleNamespace(merge=None), {
                 "merge": ["cat", "ostrel-merge", "ostrel-get-all",
                           "ostrel-get-all-before"]}),
            ("a scenario left without tools",
             ["--scenarios", "resume,merge", "--tools", "axel,cat"], None,
             {"merge": ["cat"]}),
        ]:
            with self.subTest(name):
                self.assertEqual(self.tools(argv, before), expected)

    def test_quick_and_ratios_defaults(self):
        for argv, runs, size, no_chart, results in [
            ([], 5, 1024, False, "RESULTS.md"),
            (["--quick"], 1, 256, False, "RESULTS-quick.md"),
            (["--quick", "--runs", "2", "--size-mib", "32"], 2, 32, False,
             "RESULTS-quick.md"),
            (["--ratios"], 5, 1024, True, "RESULTS.md"),
        ]:
            with self.subTest(argv=argv):
                opts = parse_args(argv + ["--workdir", "/w"])
                self.assertEqual((opts.runs, opts.size_mib, opts.no_chart,
                                  os.path.basename(opts.results)),
                                 (runs, size, no_chart, results))


class Aria2ControlTest(unittest.TestCase):
    def test_first_pieces_marked_done(self):
        total = 20 * MIB + 1  # 21 pieces of 1 MiB: a bitfield of 3 bytes
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.aria2")
            write_aria2_control(path, total, 9 * MIB)
            with open(path, "rb") as f:
                data = f.read()
        self.assertEqual(struct.unpack(">HII", data[:10]), (1, 0, 0))
        self.assertEqual(struct.unpack(">IQQI", data[10:34]),
                         (MIB, total, 0, 3))
        self.assertEqual(data[34:37], bytes([0xFF, 0x80, 0x00]))
        self.assertEqual(struct.unpack(">I", data[37:]), (0,))


class SamplerTest(unittest.TestCase):
    # seconds, parts growing, nginx writing, established, part bytes,
    # output bytes
    ROWS = [(0.0, 0, 0, 0, 0, 0), (0.1, 2, 2, 2, 0, 0),
            (0.2, 2, 2, 2, 10**6, 0), (0.3, 1, 1, 2, 2 * 10**6, 0),
            (0.4, 0, 0, 2, 3 * 10**6, 0), (0.5, 0, 0, 2, 3 * 10**6, 10**6),
            (0.6, 0, 0, 2, 3 * 10**6, 3 * 10**6)]

    def sampler(self):
        sampler = Sampler(0, "/none.parts", "/none", 3 * 10**6)
        sampler.rows = list(self.ROWS)
        return sampler

    def test_phases_are_the_first_samples_that_show_them(self):
        sampler = self.sampler()
        self.assertEqual(sampler.phases(), (0.2, 0.4, 0.5, 0.6))
        self.assertEqual(sampler.most_workers(), 2)

    def test_growth_over_a_centred_window(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "samples.tsv")
            self.sampler().write(path)
            with open(path) as f:
                lines = f.read().splitlines()
        rates = [tuple(float(v) for v in line.split("\t")[6:])
                 for line in lines[1:]]
        # Row i spans rows i - 2 to i + 2, cut at the ends.
        self.assertEqual(rates, [(5.0, 0.0), (6.67, 0.0), (7.5, 0.0),
                                 (7.5, 2.5), (5.0, 7.5), (3.33, 10.0),
                                 (0.0, 15.0)])


if __name__ == "__main__":
    unittest.main()
