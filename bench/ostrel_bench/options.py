"""The command-line options of bench/run, checked and with their
defaults filled in."""

import argparse
import os
import re

from .common import BENCH, MIB, BenchError
from .tools import MERGE_TOOLS, OPEN_TOOLS, RATIO_TOOLS, SCENARIOS

DESCRIPTION = ("Benchmark of ostrel.dll under Wine against curl, wget, "
               "aria2c and axel.")


def rate_to_bytes(rate):
    match = re.fullmatch(r"(\d+)([kKmM]?)", rate)
    if not match:
        raise BenchError(f"bad --rate {rate}: use nginx sizes such as 5m")
    unit = {"": 1, "k": 1024, "m": MIB}[match.group(2).lower()]
    return int(match.group(1)) * unit


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="bench/run", description=DESCRIPTION)
    parser.add_argument("--quick", action="store_true",
                        help="smoke check: 1 run each, a 256 MiB file; "
                        "results go to the work directory")
    parser.add_argument("--runs", type=int, help="runs per tool (default 5)")
    parser.add_argument("--size-mib", type=int,
                        help="file size in MiB (default 1024)")
    parser.add_argument("--slow-runs", type=int, default=1,
                        help="runs of curl and wget on the rate-limited "
                        "server, where a single stream takes size / rate "
                        "(default 1)")
    parser.add_argument("--rate", default="5m",
                        help="nginx limit_rate per connection (default 5m)")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS),
                        help="comma list of open, limited, resume, merge")
    parser.add_argument("--tools", help="comma list; default every tool")
    parser.add_argument("--resume-location", default="limited",
                        choices=["limited", "open"],
                        help="server of the resume scenario (default "
                        "limited)")
    parser.add_argument("--settle", type=float, default=4.0,
                        help="seconds after sync before each run (default 4)")
    parser.add_argument("--no-chart", action="store_true",
                        help="skip the sampled runs and the chart")
    parser.add_argument("--workdir", default="/var/tmp/ostrel-bench",
                        help="cache: source file, Wine prefix, builds")
    parser.add_argument("--results", help="markdown output (default "
                        "bench/RESULTS.md, or the work directory with "
                        "--quick)")
    parser.add_argument("--chart", help="PNG output (default "
                        "bench/auto-mode.png, or the work directory with "
                        "--quick)")
    parser.add_argument("--dll", help="ostrel.dll to measure (default "
                        "build/win32, else built from src/)")
    parser.add_argument("--host", help="ostrel_host.exe (default "
                        "build/win32, else built from host/)")
    parser.add_argument("--from-src", action="store_true",
                        help="build the DLL and host from the tree even "
                        "when build/win32 has them")
    parser.add_argument("--baseline-rev", metavar="REV",
                        help="also measure, as \"before\", the DLL, host "
                        "and merge_bench built from this commit of the "
                        "repository (git archive into the work directory)")
    parser.add_argument("--baseline-src", metavar="DIR",
                        help="the same from a source tree (a checkout of "
                        "an older commit)")
    parser.add_argument("--baseline-dll", metavar="PATH",
                        help="the \"before\" ostrel.dll, prebuilt")
    parser.add_argument("--baseline-host", metavar="PATH",
                        help="the \"before\" ostrel_host.exe (default: "
                        "from the baseline tree, else the current host)")
    parser.add_argument("--baseline-merge", metavar="PATH",
                        help="the \"before\" merge_bench.exe (default: "
                        "built from the baseline tree)")
    parser.add_argument("--ratios", action="store_true",
                        help="only what the ratios need: --scenarios "
                        "open,limited,merge with --tools "
                        + ",".join(RATIO_TOOLS) + " and no sampled runs")
    parser.add_argument("--ratios-chart", help="PNG of the ratios "
                        "(default bench/ratios.png, or the work directory "
                        "with --quick)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the run directory (logs, nginx log)")
    opts = parser.parse_args(argv)
    if opts.ratios:
        opts.scenarios = "open,limited,merge"
        opts.tools = ",".join(RATIO_TOOLS)
        opts.no_chart = True
    for name in ("baseline_src", "baseline_dll", "baseline_host",
                 "baseline_merge"):
        path = getattr(opts, name)
        if path is not None:
            if not os.path.exists(path):
                parser.error(f"--{name.replace('_', '-')} {path}: no such "
                             "file or directory")
            setattr(opts, name, os.path.abspath(path))
    if opts.baseline_host and not opts.baseline_dll and not (
            opts.baseline_src or opts.baseline_rev):
        parser.error("--baseline-host needs --baseline-dll, --baseline-src "
                     "or --baseline-rev")
    opts.runs = opts.runs or (1 if opts.quick else 5)
    opts.size_mib = opts.size_mib or (256 if opts.quick else 1024)
    opts.scenarios = [s for s in opts.scenarios.split(",") if s]
    for name in opts.scenarios:
        if name not in SCENARIOS:
            parser.error(f"unknown scenario {name}")
    known = set(OPEN_TOOLS + MERGE_TOOLS)
    opts.tools = opts.tools.split(",") if opts.tools else None
    for name in opts.tools or []:
        if name not in known:
            parser.error(f"unknown tool {name}; known: {sorted(known)}")
    if opts.runs < 1 or opts.slow_runs < 1 or opts.size_mib < 32:
        parser.error("runs must be >= 1 and the size at least 32 MiB")
    if opts.results is None:
        opts.results = (os.path.join(opts.workdir, "RESULTS-quick.md")
                        if opts.quick else os.path.join(BENCH, "RESULTS.md"))
    if opts.chart is None:
        opts.chart = (os.path.join(opts.workdir, "auto-mode-quick.png")
                      if opts.quick else os.path.join(BENCH, "auto-mode.png"))
    if opts.ratios_chart is None:
        opts.ratios_chart = (os.path.join(opts.workdir, "ratios-quick.png")
                             if opts.quick else os.path.join(
                                 BENCH, "ratios.png"))
    return opts
