"""The layout of a scenario's table and of the ratios."""

import unittest

from benchdata import sample, scenario
from ostrel_bench.common import MIB
from ostrel_bench.ratios import ratio_lines, ratio_rows
from ostrel_bench.report import scenario_section, scenario_table

SIZE = 100 * MIB
HEADER_CELLS = 12


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def rows_by_label(lines):
    return {cells(line)[0]: cells(line) for line in lines
            if line.startswith("| ") and not line.startswith("| tool ")}


class ScenarioTableTest(unittest.TestCase):
    def table(self, samples, verified=None, location="open", name="open"):
        sc = scenario(name, location, samples, verified)
        lines, medians, best = scenario_table(sc, SIZE)
        return lines, rows_by_label(lines), medians, best

    def test_every_row_has_the_header_cells(self):
        lines, rows, _, _ = self.table(
            {"ostrel-16": [sample(2, inner=1.9), sample(4, ok=False)],
             "curl": [sample(5, ok=False)],
             "wget": [sample(8), sample(10)]},
            verified={"ostrel-16": "ok", "curl": "FAIL: no successful run",
                      "wget": "ok"})
        self.assertEqual(lines[0], "### title of open")
        self.assertEqual(len(cells(lines[2])), HEADER_CELLS)
        self.assertEqual(set(lines[3]) - set("|-"), set())
        self.assertEqual(len(cells(lines[3])), HEADER_CELLS)
        for label, row in rows.items():
            with self.subTest(label):
                self.assertEqual(len(row), HEADER_CELLS)

    def test_columns_of_a_tool(self):
        _, rows, _, _ = self.table(
            {"ostrel-16": [sample(2, inner=1.9, requests=7, served=SIZE),
                           sample(4, ok=False),
                           sample(3, inner=2.1, requests=9, served=SIZE)],
             "curl": [sample(5, ok=False)],
             "wget": [sample(8), sample(10)]},
            verified={"ostrel-16": "ok", "curl": "FAIL: no successful run",
                      "wget": "ok"})
        for label, expected in [
            ("ostrel, 16 workers",
             ["2 (+1 failed)", "2.50", "2.00–3.00", "42", "0.50", "–",
              "2.00", "8", "100", "0.28", "ok"]),
            ("curl", ["0 (+1 failed)"] + ["–"] * 9 +
             ["FAIL: no successful run"]),
            ("wget", ["2", "9.00", "8.00–10.00", "12", "0.50", "–", "–",
                      "1", "0", "1.00", "ok"]),
        ]:
            with self.subTest(label):
                self.assertEqual(rows[label][1:], expected)

    def test_best_peer_is_a_peer_even_when_ostrel_is_faster(self):
        lines, rows, medians, best = self.table(
            {"ostrel-16": [sample(1)], "winhttp-16": [sample(0.5)],
             "aria2c": [sample(4)], "axel": [sample(2)]},
            location="limited", name="limited")
        self.assertEqual(best, 2)
        self.assertEqual(rows["ostrel, 16 workers"][10], "0.50")
        self.assertEqual(rows["bare WinHTTP loop, 16 streams"][10], "0.25")

    def test_without_a_peer_there_is_no_ratio(self):
        _, rows, _, best = self.table({"ostrel-16": [sample(1)]})
        self.assertIsNone(best)
        self.assertEqual(rows["ostrel, 16 workers"][10], "–")

    def test_notes_name_the_best_peer_and_the_share_of_the_link(self):
        sc = scenario("limited", "limited",
                      {"ostrel-16": [sample(2)], "axel": [sample(4)]})
        notes = scenario_section(sc, SIZE, 5 * MIB, 7)[-5:]
        self.assertEqual(notes, [
            "",
            "Best peer: axel -n16, 4.00 s.",
            "16 connections × limit_rate = 83.9 MB/s.",
            "ostrel, 16 workers: 52.4 MB/s = 62% of that.",
            "axel -n16: 26.2 MB/s = 31% of that.",
        ])


class RatioTest(unittest.TestCase):
    def scenarios(self):
        return {
            "limited": scenario("limited", "limited", {
                "ostrel-16": [sample(4.2, inner=4), sample(6.2, inner=6)],
                "ostrel-16-before": [sample(8.2, inner=8),
                                     sample(8.2, inner=8)],
                "aria2c": [sample(5), sample(5)],
                # The first round within the limited target, the second
                # not.
                "axel": [sample(4.25), sample(3)],
            }),
            "merge": scenario("merge", "open", {
                "cat": [sample(1), sample(1)],
                "ostrel-merge": [sample(1.5, inner=1.0),
                                 sample(1.5, ok=False)],
            }),
        }

    def test_rows_take_the_best_peer_by_median_and_pair_the_rounds(self):
        rows = ratio_rows(self.scenarios(), has_before=True)
        self.assertEqual(
            [(r.index, r.version, r.peer, r.tool_s, r.peer_s, r.ratio,
              r.runs) for r in rows],
            [(0, "after", "cat", 1.0, 1, 1.0, [1.0]),
             (2, "after", "axel", 5, 3.625, 5 / 3.625, [4 / 4.25, 2.0]),
             (2, "before", "axel", 8, 3.625, 8 / 3.625, [8 / 4.25, 8 / 3])])
        self.assertAlmostEqual(rows[1].wall_ratio, 5.2 / 3.625)

    def test_lines_say_whether_each_target_was_met(self):
        scenarios = self.scenarios()
        lines = ratio_lines(ratio_rows(scenarios, has_before=True),
                            scenarios, "ratios.png")
        table = [cells(line) for line in lines if line.startswith("| ")]
        self.assertEqual([len(row) for row in table[:4]], [11] * 4)
        met = [(row[1], row[9]) for row in table[1:4]]
        self.assertEqual(met, [("after", "yes (1 of 1 runs)"),
                               ("after", "no (1 of 2 runs)"),
                               ("before", "no (0 of 2 runs)")])
        self.assertIn("| ostrel, 16 workers, title of limited | 5.00 | "
                      "8.00 | 0.62 | 0.50–0.75 | 0.50, 0.75 |", lines)
        self.assertEqual(lines[-1], "![the ratios, every run]"
                         "(ratios.png)")


if __name__ == "__main__":
    unittest.main()
