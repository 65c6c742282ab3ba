"""bench/run's flow: options, the served file, the binaries, the servers,
the scenarios and sampled runs, then the report and the charts.

Data goes one way: the scenarios get the binaries and servers and collect
samples; the report and the charts get the samples and know nothing of how
they were taken."""

import fcntl
import os
import shutil
import signal
import sys
import tempfile

from .builds import AR, CXX, prepare_binaries
from .charts import auto_mode_panels, plot_chart, plot_ratios
from .common import MIB, BenchError, cached_sha, ensure_file, log
from .machine import load_average, machine_lines
from .options import parse_args, rate_to_bytes
from .ratios import ratio_lines, ratio_rows
from .report import document, sampled_lines, scenario_section
from .scenarios import Bench, plan, sampled_runs
from .servers import Nginx, Wine

REQUIRED_PROGRAMS = ("nginx", "wine", "wineserver", "curl", "wget", "aria2c",
                     "axel", "gnuplot", CXX, AR)


def failed_checks(sc):
    """Failed runs and checks of one scenario."""
    return (sum(1 for t in sc.tools
                if not sc.verified[t].startswith(("ok", "bytes ok"))) +
            sum(1 for t in sc.tools for s in sc.samples[t] if not s.ok))


def relative_to_results(path, opts):
    return os.path.relpath(path,
                           os.path.dirname(os.path.abspath(opts.results)))


def main(argv):
    opts = parse_args(argv)
    rate_bytes = rate_to_bytes(opts.rate)
    load_start = " ".join(f"{v:.2f}" for v in load_average())
    for tool in REQUIRED_PROGRAMS:
        if shutil.which(tool) is None:
            hint = " (apt-get install axel)" if tool == "axel" else ""
            raise BenchError(f"{tool} is not installed{hint}")

    workdir = os.path.abspath(opts.workdir)
    datadir = os.path.join(workdir, "data")
    os.makedirs(datadir, exist_ok=True)
    lock = open(os.path.join(workdir, ".lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise BenchError(f"another bench/run uses {workdir}")

    size = opts.size_mib * MIB
    free = shutil.disk_usage(workdir).free
    if free < 5 * size + 2 * 1024 * MIB:
        raise BenchError(f"{workdir} has {free // MIB} MiB free; need about "
                         f"{(5 * size) // MIB + 2048} MiB")
    source = os.path.join(datadir, f"source-{opts.size_mib}M.bin")
    warm = os.path.join(datadir, "warm-20M.bin")
    ensure_file(source, size)
    ensure_file(warm, 20 * MIB)
    source_sha = cached_sha(source)
    # Keep the served file in the page cache for every tool alike.
    with open(source, "rb") as f:
        while f.read(8 * MIB):
            pass

    binaries = prepare_binaries(opts, workdir)
    rundir = tempfile.mkdtemp(prefix="run-", dir=workdir)
    wine = Wine(os.path.join(workdir, "prefix"), rundir)
    nginx = Nginx(rundir, datadir, opts.rate)
    failures = 0
    try:
        nginx.start()
        wine.start()
        bench = Bench(opts, rundir, binaries, wine, nginx, source,
                      source_sha, warm)
        sections = []
        scenarios = {}
        for sc in plan(opts, rundir, bench.segments, binaries.before):
            bench.run_scenario(sc)
            scenarios[sc.name] = sc
            lines = scenario_section(sc, size, rate_bytes, bench.segments)
            failures += failed_checks(sc)
            sections += [""] + lines
            print("\n".join([""] + lines), flush=True)

        if not opts.no_chart and (opts.tools is None or
                                  "ostrel-auto" in opts.tools):
            runs = sampled_runs(bench, os.path.join(workdir, "charts"))
            failures += sum(1 for run in runs if not run.sample.ok)
            plot_chart(auto_mode_panels(runs, opts.rate, rate_bytes),
                       opts.chart)
            log(f"chart: {opts.chart}")
            sections += sampled_lines(runs, opts.rate, size,
                                      relative_to_results(opts.chart, opts))

        rows = ratio_rows(scenarios, binaries.before is not None)
        chart_rel = None
        if rows:
            plot_ratios(rows, opts.ratios_chart)
            log(f"ratios chart: {opts.ratios_chart}")
            chart_rel = relative_to_results(opts.ratios_chart, opts)
        ratios = ratio_lines(rows, scenarios, chart_rel) if rows else []
        print("\n".join(ratios), flush=True)
        machine = machine_lines(opts, binaries, load_start, size, argv,
                                bench.pause_load, bench.load_1min)
        with open(opts.results, "w") as f:
            f.write(document(machine, ratios, sections))
        log(f"results: {opts.results}")
    finally:
        nginx.stop()
        wine.stop()
        if opts.keep:
            log(f"kept {rundir}")
        else:
            shutil.rmtree(rundir, ignore_errors=True)
    if failures:
        log(f"{failures} failed runs or checks")
    return 1 if failures else 0


def on_terminate(signum, frame):
    raise SystemExit(128 + signum)


def entry(argv):
    """Exit status: 0 when every run and check passed, 1 when one failed,
    2 when the set-up failed."""
    signal.signal(signal.SIGTERM, on_terminate)
    try:
        sys.exit(main(argv))
    except BenchError as error:
        log(f"bench/run: {error}")
        sys.exit(2)
