"""The ratios: the merge and the whole call against their references,
after and before, from the scenarios of one run."""

from dataclasses import dataclass
from typing import List, NamedTuple, Tuple

from .figures import fmt, median_of, per_round
from .tools import BASELINE_TOOLS, BEFORE, LABELS


class Ratio(NamedTuple):
    """ostrel's time over a reference's in one scenario of one run.

    A measure is "inner", the program's own timing of the call, or "wall",
    the process's: Wine's start is not the call's cost, and a native
    peer's own start is a few milliseconds."""
    scenario: str
    tool: str
    measure: str
    peers: Tuple[str, ...]  # the best of them by median is the reference
    peer_measure: str
    target: float
    title: str


# The merge and the whole call against what they should come close to.
RATIOS = [
    Ratio("merge", "ostrel-merge", "inner", ("cat",), "wall", 1.10,
          "merge of the warm parts: MergeParts (merge_bench, in-call) / "
          "cat"),
    Ratio("open", "ostrel-16", "inner", ("winhttp-16-parts",), "inner", 1.10,
          "unthrottled, 16 workers: DownloadFileW (in-call) / bare loop "
          "into part files (in-call)"),
    Ratio("limited", "ostrel-16", "inner", ("axel",), "wall", 0.95,
          "16 × limit_rate: DownloadFileW (in-call) / axel -n16"),
    Ratio("open", "ostrel-16", "wall", ("axel",), "wall", 0.95,
          "unthrottled, 16 workers: the host's whole process / axel -n16"),
]


@dataclass
class RatioRow:
    index: int  # which of RATIOS
    version: str  # "after" or "before"
    tool_s: float
    peer: str
    peer_s: float
    ratio: float  # of the medians
    wall_ratio: float  # of the wall-time medians
    runs: List[float]  # per round
    target: float


def ratio_rows(scenarios, has_before):
    rows = []
    for index, ratio in enumerate(RATIOS):
        sc = scenarios.get(ratio.scenario)
        if sc is None:
            continue
        found = [(median_of(sc, p, ratio.peer_measure), p)
                 for p in ratio.peers if median_of(sc, p, ratio.peer_measure)]
        if not found:
            continue
        peer_s, peer = min(found)
        versions = [("after", ratio.tool)] + (
            [("before", ratio.tool + BEFORE)] if has_before else [])
        for version, tool in versions:
            tool_s = median_of(sc, tool, ratio.measure)
            if tool_s is None:
                continue
            wall = median_of(sc, tool, "wall")
            rows.append(RatioRow(
                index, version, tool_s, peer, peer_s, tool_s / peer_s,
                wall / median_of(sc, peer, "wall"),
                per_round(sc, tool, ratio.measure, peer, ratio.peer_measure),
                ratio.target))
    return rows


def ratio_lines(rows, scenarios, chart_rel):
    lines = [
        "", "### The ratios", "",
        "From the scenarios below, in this one run. A run's ratio is the "
        "ostrel run over the peer's run of the same round (round-robin); "
        "the headline is the ratio of the medians. In-call is the "
        "program's own timing of the call (the host's DownloadFileW, "
        "merge_bench's MergeParts, the loop's transfer), without Wine's "
        "start; the native peers' wall time includes their own start, a "
        "few milliseconds. The last column gives the same ratio of the "
        "wall-time medians, Wine's start included.", "",
        "| ratio | version | ostrel s | against | its s | ratio | min–max "
        "| every run | target | met | wall-time ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        what = RATIOS[row.index].title
        runs = ", ".join(f"{r:.2f}" for r in row.runs) or "–"
        spread = (f"{min(row.runs):.2f}–{max(row.runs):.2f}"
                  if row.runs else "–")
        within = sum(1 for r in row.runs if r <= row.target)
        met = ("yes" if row.ratio <= row.target else "no") + (
            f" ({within} of {len(row.runs)} runs)")
        lines.append(
            f"| {what} | {row.version} | {row.tool_s:.2f} | "
            f"{LABELS[row.peer]} | {row.peer_s:.2f} | {row.ratio:.2f} | "
            f"{spread} | {runs} | ≤ {row.target:.2f} | {met} | "
            f"{fmt(row.wall_ratio)} |")
    changes = before_after(scenarios)
    if changes:
        lines += [
            "", "After / before, the same call with the two DLLs (and "
            "merge_bench builds) in the same rounds:", "",
            "| call | after s | before s | after / before | min–max "
            "| every run |", "|---|---|---|---|---|---|",
        ] + changes
    if chart_rel:
        lines += ["", f"![the ratios, every run]({chart_rel})"]
    return lines


def before_after(scenarios):
    """In-call after / before of every baseline tool, per scenario."""
    lines = []
    for sc in scenarios.values():
        for tool in BASELINE_TOOLS:
            after_s = median_of(sc, tool, "inner")
            before_s = median_of(sc, tool + BEFORE, "inner")
            if not (after_s and before_s):
                continue
            runs = per_round(sc, tool, "inner", tool + BEFORE, "inner")
            spread = f"{min(runs):.2f}–{max(runs):.2f}" if runs else "–"
            lines.append(
                f"| {LABELS[tool]}, {sc.title} | {after_s:.2f} | "
                f"{before_s:.2f} | {after_s / before_s:.2f} | {spread} | "
                f"{', '.join(f'{r:.2f}' for r in runs)} |")
    return lines
