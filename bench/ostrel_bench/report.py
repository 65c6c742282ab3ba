"""The markdown of RESULTS.md: one table and its notes per scenario, the
sampled downloads, and the document around them.

It reads the samples and checks the scenarios collected and knows nothing
of how they were run."""

from .common import MERGE_FILE, MIB
from .figures import fmt, median, median_of
from .tools import BASELINE_TOOLS, BEFORE, LABELS, LOOPS, PEERS, server_label


def scenario_section(sc, size, rate_bytes, segments):
    """The table of one scenario and the notes under it."""
    lines, medians, best = scenario_table(sc, size)
    return lines + [""] + scenario_notes(sc, medians, best, size, rate_bytes,
                                         segments)


def scenario_table(sc, size):
    lines = [
        f"### {sc.title}", "",
        "| tool | runs | time s (median) | min–max s | MB/s | CPU s "
        "| wineserver CPU s | in-call s | requests | served MiB "
        "| × best peer | check |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    medians = {}
    for tool in sc.tools:
        ok = [s for s in sc.samples[tool] if s.ok]
        if ok:
            medians[tool] = median([s.wall for s in ok])
    peers = [medians[t] for t in sc.tools if t in PEERS and t in medians]
    best = min(peers) if peers else None
    for tool in sc.tools:
        samples = sc.samples[tool]
        ok = [s for s in samples if s.ok]
        failed = len(samples) - len(ok)
        runs = f"{len(ok)}" + (f" (+{failed} failed)" if failed else "")
        if not ok:
            empty = " – |" * 9
            lines.append(f"| {LABELS[tool]} | {runs} |{empty} "
                         f"{sc.verified.get(tool, '')} |")
            continue
        wall = medians[tool]
        walls = [s.wall for s in ok]
        ratio = f"{wall / best:.2f}" if best else "–"
        lines.append(
            f"| {LABELS[tool]} | {runs} | {wall:.2f} | {min(walls):.2f}–"
            f"{max(walls):.2f} | {size / 1e6 / wall:.0f} | "
            f"{fmt(median([s.cpu for s in ok]))} | "
            f"{fmt(median([s.wine_cpu for s in ok]))} | "
            f"{fmt(median([s.inner for s in ok]))} | "
            f"{median([s.requests for s in ok]):.0f} | "
            f"{median([s.served for s in ok]) / MIB:.0f} | {ratio} | "
            f"{sc.verified.get(tool, '')} |")
    return lines, medians, best


def scenario_notes(sc, medians, best, size, rate_bytes, segments):
    notes = []
    if best is not None:
        name = min((t for t in sc.tools if t in PEERS and t in medians),
                   key=lambda t: medians[t])
        notes.append(f"Best peer: {LABELS[name]}, {best:.2f} s.")
    ostrel_calls = ("ostrel-16", "ostrel-16" + BEFORE, "ostrel-auto")
    for loop in LOOPS:
        for tool in ostrel_calls:
            if tool in medians and loop in medians:
                notes.append(f"{LABELS[tool]} / {LABELS[loop]}: "
                             f"{medians[tool] / medians[loop]:.2f}× the "
                             "time.")
    if sc.location == "limited" and sc.name != "resume":
        bound = 16 * rate_bytes / 1e6
        notes.append(f"16 connections × limit_rate = {bound:.1f} MB/s.")
        for tool in ostrel_calls + ("aria2c", "axel"):
            if tool in medians:
                speed = size / 1e6 / medians[tool]
                notes.append(f"{LABELS[tool]}: {speed:.1f} MB/s = "
                             f"{100 * speed / bound:.0f}% of that.")
    if sc.name == "resume":
        notes.append(f"Each tool starts from the first {segments // 2} × "
                     "16 MiB of the file on disk (see README); MB/s is the "
                     "whole file's size over the time.")
    if sc.name == "merge" and "cat" in medians:
        for tool in ("ostrel-merge", "ostrel-merge" + BEFORE,
                     "ostrel-get-all", "ostrel-get-all" + BEFORE):
            ok = [s for s in sc.samples.get(tool, []) if s.ok]
            inner = median([s.inner for s in ok])
            if inner is not None:
                notes.append(f"{LABELS[tool]}: in-call {inner:.2f} s = "
                             f"{inner / medians['cat']:.2f}× cat.")
    for tool in BASELINE_TOOLS:
        before = tool + BEFORE
        after_s = median_of(sc, tool, "inner")
        before_s = median_of(sc, before, "inner")
        if after_s and before_s:
            notes.append(f"{LABELS[tool]}, after / before: in-call "
                         f"{after_s:.2f} s / {before_s:.2f} s = "
                         f"{after_s / before_s:.2f}× the time.")
    return notes


def sampled_lines(runs, rate, size, chart_rel):
    """Where the time goes, from the sampled runs, and the chart of the
    automatic ones."""
    rows = [phase_row(LABELS[run.tool], server_label(run.location, rate),
                      run.sample, run.phases, size) for run in runs]
    return [
        "", "### Where the time goes", "",
        "Single downloads sampled every 100 ms from outside (not part of "
        "the medians above): when the first part byte, the last part byte, "
        "the first output byte and the last output byte were on disk, as "
        "seconds since the host process started (to 0.1 s). The output is "
        f"the merge's file, `OUT.parts\\{MERGE_FILE}`, until it is moved "
        "over OUT.", "",
        "| run | server | first part byte s | all parts s | fetch MB/s "
        "| output starts s | output complete s | merge MB/s | exit s |",
        "|---|---|---|---|---|---|---|---|---|",
    ] + rows + [
        "", "### Automatic mode over time", "",
        f"![throughput and workers over time]({chart_rel})", "",
        "The automatic-mode runs above, one per panel: the part files still "
        "growing (one per worker holding a segment), the requests nginx is "
        "writing, the established connections to nginx, and the growth of "
        "the part files (download) and of the merged file (merge) as MB/s "
        "over 0.4 s, centred.",
    ]


def phase_row(label, server, sample, phases, size):
    first, fetched, merge_start, merged = phases
    if merged is None and sample.ok:
        merged = sample.wall  # the host ended before the next sample

    def rate(a, b):
        return (f"{size / 1e6 / (b - a):.0f}"
                if a is not None and b is not None and b > a else "–")

    status = "" if sample.ok else f" (FAILED {sample.note})"
    return (f"| {label}{status} | {server} | {fmt(first, 1)} | "
            f"{fmt(fetched, 1)} | {rate(first, fetched)} | "
            f"{fmt(merge_start, 1)} | {fmt(merged, 1)} | "
            f"{rate(merge_start, merged)} | {sample.wall:.1f} |")


def document(machine, ratios, sections):
    """RESULTS.md: the machine, the ratios, then every section."""
    return "\n".join(["# Benchmark results", ""] + machine + ratios +
                     sections) + "\n"
