"""The charts, drawn by gnuplot from bench/plot.gp and bench/ratios.gp:
the sampled automatic-mode downloads and the ratios."""

import os
import subprocess

from .common import BENCH, BenchError, remove
from .ratios import RATIOS
from .tools import server_label


def auto_mode_panels(runs, rate, rate_bytes):
    """[(tsv, title, MB/s per connection or 0)] of the automatic runs."""
    return [(run.tsv, f"automatic mode, {server_label(run.location, rate)}",
             rate_bytes / 1e6 if run.location == "limited" else 0)
            for run in runs if run.tool == "ostrel-auto"]


def plot_chart(charts, path):
    """charts: [(tsv, title, MB/s per connection or 0)]."""
    settings = [f"out='{path}'", f"n={len(charts)}"]
    for i, (tsv, title, rate) in enumerate(charts, 1):
        settings += [f"file{i}='{tsv}'", f"title{i}='{title}'",
                     f"rate{i}={rate}"]
    result = subprocess.run(
        ["gnuplot", "-e", "; ".join(settings),
         os.path.join(BENCH, "plot.gp")], capture_output=True, text=True,
        timeout=60, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise BenchError(f"gnuplot failed: {result.stderr[-2000:]}")


def plot_ratios(rows, path):
    """Every run's ratio and the medians, after and before, with targets."""
    data = path + ".tsv"
    offsets = {"after": 0.12, "before": -0.12}
    blocks = {key: [] for key in ("after", "before", "after-median",
                                  "before-median", "target")}
    for row in rows:
        x = row.index + 1 + offsets[row.version]
        blocks[row.version] += [(x, r) for r in row.runs]
        blocks[row.version + "-median"].append((x, row.ratio))
        blocks["target"].append((row.index + 1, row.target))
    with open(data, "w") as f:
        for key in ("after", "before", "after-median", "before-median",
                    "target"):
            f.write(f"# {key}\n")
            for x, y in blocks[key] or [(0, float("nan"))]:
                f.write(f"{x:.3f}\t{y:.4f}\n")
            f.write("\n\n")
    names = ["merge / cat", "unthrottled / loop into parts",
             "16 × limit\\_rate / axel", "unthrottled, whole process / axel"]
    xtics = ", ".join(f"'{n}' {i + 1}" for i, n in enumerate(names))
    settings = [f"out='{path}'", f"data='{data}'",
                f"before={1 if blocks['before'] else 0}",
                f"count={len(RATIOS)}",
                f"xtic_labels=\"{xtics}\""]
    result = subprocess.run(
        ["gnuplot", "-e", "; ".join(settings),
         os.path.join(BENCH, "ratios.gp")], capture_output=True, text=True,
        timeout=60, stdin=subprocess.DEVNULL)
    remove(data)
    if result.returncode != 0:
        raise BenchError(f"gnuplot failed: {result.stderr[-2000:]}")
