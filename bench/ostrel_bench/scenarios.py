"""The scenarios and their runs: the starting state of every run, the
round-robin order, the pause before each run and the output checks.

Each scenario collects its samples and checks; the report makes its tables
from them."""

import contextlib
import hashlib
import os
import struct
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .commands import WINE_TOOLS, Commands, merge_parts_dir, output_of
from .common import (MIB, SEGMENT, BenchError, copy_range, log, part_path,
                     remove, sha256_file)
from .machine import busy_cpu_seconds, load_average
from .measured import Sample, run_measured
from .sampler import Sampler
from .tools import (BEFORE, DOWNLOAD_TOOLS, MERGE_TOOLS, OPEN_TOOLS,
                    RESUME_TOOLS, SAMPLED_TOOLS, SINGLE_STREAM, limit_label,
                    with_baseline)

ARIA2_PIECE = MIB  # aria2's default --piece-length; its control file says so


@dataclass
class Scenario:
    name: str
    title: str
    location: str  # nginx location: "open" or "limited"
    tools: List[str]
    outdir: str
    samples: Dict[str, List[Sample]] = field(default_factory=dict)
    verified: Dict[str, str] = field(default_factory=dict)
    runs: Dict[str, int] = field(default_factory=dict)


@dataclass
class SampledRun:
    """A download sampled every 100 ms, outside the medians."""
    tool: str
    location: str
    sample: Sample
    # First sample times: part bytes, all parts, output, output complete.
    phases: Tuple[Optional[float], ...]
    tsv: str  # the samples, for the chart


def plan(opts, rundir, segments, before):
    """The scenarios asked for, in order, each with its tools."""
    titles = {
        "open": (f"{opts.size_mib} MiB, unthrottled", "open", OPEN_TOOLS),
        "limited": (f"{opts.size_mib} MiB, {limit_label(opts.rate)}",
                    "limited", DOWNLOAD_TOOLS),
        "resume": (f"{opts.size_mib} MiB resumed with half the file on "
                   f"disk ({opts.resume_location} server)",
                   opts.resume_location, RESUME_TOOLS),
        "merge": (f"merge of {segments} parts of 16 MiB alone", "open",
                  MERGE_TOOLS),
    }
    scenarios = []
    for name in opts.scenarios:
        title, location, tools = titles[name]
        if opts.tools:
            tools = [t for t in tools if t in opts.tools]
        tools = with_baseline(tools, before)
        if tools:
            scenarios.append(Scenario(name, title, location, tools,
                                      os.path.join(rundir, name)))
    return scenarios


class Bench:
    """Runs the scenarios with one invocation's binaries and servers."""

    def __init__(self, opts, rundir, binaries, wine, nginx, source,
                 source_sha, warm):
        self.opts = opts
        self.rundir = rundir
        self.wine = wine
        self.nginx = nginx
        self.source = source
        self.source_sha = source_sha
        self.size = os.path.getsize(source)
        self.segments = -(-self.size // SEGMENT)
        self.warm = warm
        self.commands = Commands(binaries, wine.env,
                                 os.path.join(rundir, "home"), self.segments)
        self.logdir = os.path.join(rundir, "logs")
        os.makedirs(self.logdir)
        self.counter = 0
        self.pause_load = []  # cores busy during each pause
        self.load_1min = []  # the 1-minute load average after each pause

    def cleanup(self, tool, sc):
        output = output_of(tool, sc)
        remove(output)
        remove(output + ".aria2")
        remove(output + ".st")  # axel's state file
        if sc.name != "merge":
            remove(output + ".parts")

    def prepare(self, tool, sc):
        """The state a resumed run starts from: the first half of the file."""
        if sc.name != "resume":
            return
        output = output_of(tool, sc)
        half = self.segments // 2
        if tool.startswith("ostrel"):
            parts = output + ".parts"
            os.makedirs(parts)
            for i in range(half):
                copy_range(self.source, part_path(parts, i), i * SEGMENT,
                           SEGMENT)
            return
        copy_range(self.source, output, 0, half * SEGMENT)
        if tool == "aria2c":
            write_aria2_control(output + ".aria2", self.size, half * SEGMENT)

    def timeout(self, sc):
        # Generous: a single stream at 2 MiB/s, plus start-up.
        return 60 + self.size / (2 * MIB)

    # Runs -----------------------------------------------------------------

    def settle(self):
        # Deleted outputs free page cache that this VM hands back to its
        # host after about 2 s; every run starts the same time after that.
        os.sync()
        # Nothing of the benchmark runs during the pause: what the CPUs do
        # meanwhile is the rest of the machine's load.
        busy_before, start = busy_cpu_seconds(), time.monotonic()
        time.sleep(self.opts.settle)
        self.pause_load.append(
            (busy_cpu_seconds() - busy_before) / (time.monotonic() - start))
        self.load_1min.append(load_average()[0])

    def run_once(self, tool, sc, url, sampler=None, size=None):
        output = output_of(tool, sc)
        self.counter += 1
        logpath = os.path.join(self.logdir,
                               f"{self.counter:03d}-{sc.name}-{tool}.log")
        cmd, env, stdout_path = self.commands.command(
            tool, sc, url, output, size or self.size)
        wine = self.wine if tool in WINE_TOOLS else None
        return run_measured(cmd, env, logpath, self.timeout(sc), wine,
                            self.nginx, stdout_path or None, sampler)

    def verify(self, tool, sc, sample):
        """Checked once per tool and scenario, outside the timed region."""
        output = output_of(tool, sc)
        if tool == "winhttp-16":
            expected = self.size
            return "bytes ok" if sample.served == expected else (
                f"served {sample.served} of {expected}")
        if tool == "winhttp-16-parts":
            digest = hashlib.sha256()
            for i in range(self.segments):
                with contextlib.suppress(OSError):
                    with open(part_path(output + ".parts", i), "rb") as f:
                        while block := f.read(4 * MIB):
                            digest.update(block)
            return "ok" if digest.hexdigest() == self.source_sha else "FAIL"
        if not os.path.exists(output):
            return "FAIL: no output"
        return "ok" if sha256_file(output) == self.source_sha else "FAIL"

    def warm_up(self, tools, sc):
        """One untimed run of each tool on a small file: caches and DLLs."""
        url = self.nginx.url("open", os.path.basename(self.warm))
        os.makedirs(sc.outdir, exist_ok=True)
        for tool in tools:
            if tool in ("cat", "ostrel-merge", "ostrel-merge" + BEFORE):
                continue
            warm_sc = Scenario("warm", "", "open", [], sc.outdir)
            self.cleanup(tool, warm_sc)
            sample = self.run_once(tool, warm_sc, url,
                                   size=os.path.getsize(self.warm))
            self.cleanup(tool, warm_sc)
            if not sample.ok:
                raise BenchError(f"warm-up of {tool} failed: {sample.note}; "
                                 f"see {self.logdir}")

    def run_scenario(self, sc):
        log(f"== {sc.title}")
        os.makedirs(sc.outdir, exist_ok=True)
        if sc.name == "merge":
            self.prepare_merge_parts(sc)
        url = self.nginx.url(sc.location, os.path.basename(self.source))
        self.warm_up(sc.tools, sc)
        for tool in sc.tools:
            slow = sc.location == "limited" and tool in SINGLE_STREAM
            sc.runs[tool] = min(self.opts.runs, self.opts.slow_runs) if (
                slow) else self.opts.runs
            sc.samples[tool] = []
        for round_index in range(max(sc.runs.values())):
            for tool in sc.tools:
                if round_index >= sc.runs[tool]:
                    continue
                self.cleanup(tool, sc)
                self.prepare(tool, sc)
                self.settle()
                sample = self.run_once(tool, sc, url)
                sc.samples[tool].append(sample)
                status = "" if sample.ok else f"  FAILED ({sample.note})"
                inner = (f", in-call {sample.inner:.2f} s"
                         if sample.inner is not None else "")
                log(f"  {sc.name} {round_index + 1}/{sc.runs[tool]} "
                    f"{tool}: {sample.wall:.2f} s{inner}, cpu "
                    f"{sample.cpu:.2f} s, {sample.requests} requests, "
                    f"{sample.served / MIB:.0f} MiB served{status}")
                if sample.ok and tool not in sc.verified:
                    sc.verified[tool] = self.verify(tool, sc, sample)
                    log(f"  {tool}: {sc.verified[tool]}")
                self.cleanup(tool, sc)
        for tool in sc.tools:
            sc.verified.setdefault(tool, "FAIL: no successful run")
        if sc.name == "merge":
            remove(merge_parts_dir(sc))

    def prepare_merge_parts(self, sc):
        parts = merge_parts_dir(sc)
        remove(parts)
        os.makedirs(parts)
        for i in range(self.segments):
            length = min(SEGMENT, self.size - i * SEGMENT)
            copy_range(self.source, part_path(parts, i), i * SEGMENT,
                       length)

    def sampled_run(self, tool, location, path):
        """One download sampled from outside every 100 ms, not timed."""
        sc = Scenario("sampled", "", location, [], os.path.join(
            self.rundir, "sampled"))
        os.makedirs(sc.outdir, exist_ok=True)
        output = output_of(tool, sc)
        self.cleanup(tool, sc)
        self.settle()
        sampler = Sampler(self.nginx.port, output + ".parts", output,
                          self.size)
        sample = self.run_once(
            tool, sc, self.nginx.url(location, os.path.basename(self.source)),
            sampler)
        self.cleanup(tool, sc)
        sampler.write(path)
        log(f"  {tool} {location}: {sample.wall:.2f} s, up to "
            f"{sampler.most_workers()} part files growing at once"
            f"{'' if sample.ok else ', FAILED ' + sample.note}")
        return sample, sampler.phases()


def sampled_runs(bench, chartdir):
    """The sampled downloads, limited then unthrottled, each with its
    samples in chartdir/TOOL-LOCATION.tsv."""
    log("== sampled runs, every 100 ms")
    os.makedirs(chartdir, exist_ok=True)
    bench.warm_up(list(SAMPLED_TOOLS),
                  Scenario("sampled", "", "open", [],
                           os.path.join(bench.rundir, "sampled")))
    runs = []
    for location in ("limited", "open"):
        for tool in SAMPLED_TOOLS:
            tsv = os.path.join(chartdir, f"{tool}-{location}.tsv")
            sample, phases = bench.sampled_run(tool, location, tsv)
            runs.append(SampledRun(tool, location, sample, phases, tsv))
    return runs


def write_aria2_control(path, total, done):
    """aria2's control file (version 1, big-endian) for an HTTP download
    whose first `done` bytes are complete and nothing is in flight."""
    pieces = -(-total // ARIA2_PIECE)
    bitfield = bytearray(-(-pieces // 8))
    for i in range(done // ARIA2_PIECE):
        bitfield[i // 8] |= 0x80 >> (i % 8)
    with open(path, "wb") as f:
        f.write(struct.pack(">HII", 1, 0, 0))  # version, extension, no hash
        f.write(struct.pack(">IQQI", ARIA2_PIECE, total, 0, len(bitfield)))
        f.write(bytes(bitfield))
        f.write(struct.pack(">I", 0))  # pieces in flight
