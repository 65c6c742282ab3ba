"""One measured run of a program: wall time, CPU, wineserver CPU, what
nginx served, and whether it passed."""

import contextlib
import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Optional


@dataclass
class Sample:
    wall: float
    cpu: float
    wine_cpu: Optional[float]
    inner: Optional[float]
    requests: int
    served: int
    ok: bool
    note: str = ""


def kill_group(pid):
    with contextlib.suppress(OSError):
        os.killpg(pid, signal.SIGKILL)


def judge(text, returncode, wall, timeout, statuses):
    """(in-call seconds or None, ok, note) of a run from its log text.

    The host and the loops print "elapsed S"; the host also "result NAME
    CODE". A run fails on a nonzero exit, a result other than 0, its
    time-out or an HTTP status other than 200 and 206."""
    inner = None
    found = re.findall(r"^elapsed ([0-9.]+)", text, re.M)
    if found:
        inner = float(found[-1])
    ok = returncode == 0
    note = "" if ok else f"exit {returncode}"
    result = re.findall(r"^result (\S+) (-?\d+)", text, re.M)
    if result and result[-1][1] != "0":
        ok = False
        note = f"{result[-1][0]} {result[-1][1]}"
    if wall >= timeout:
        ok, note = False, f"timed out after {timeout:.0f} s"
    bad = sorted(s for s in statuses if s not in (200, 206))
    if ok and bad:
        ok, note = False, f"HTTP {bad}"
    return inner, ok, note


def run_measured(cmd, env, logpath, timeout, wine=None, nginx=None,
                 stdout_path=None, sampler=None):
    """Runs cmd once: wall time, rusage of its tree, wineserver CPU."""
    wine_before = wine.cpu() if wine else None
    mark = nginx.mark() if nginx else 0
    with open(logpath, "wb") as out:
        target = open(stdout_path, "wb") if stdout_path else out
        try:
            start = time.monotonic()
            process = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                       stdout=target, stderr=out,
                                       start_new_session=True)
            if sampler:
                sampler.begin(start)
            timer = threading.Timer(timeout, kill_group, (process.pid,))
            timer.start()
            try:
                _, status, usage = os.wait4(process.pid, 0)
                wall = time.monotonic() - start
            except BaseException:
                # Interrupted: the child runs in a session of its own and
                # would not see the terminal's signal.
                kill_group(process.pid)
                process.wait()
                raise
            finally:
                timer.cancel()
                if sampler:
                    sampler.end()
            process.returncode = os.waitstatus_to_exitcode(status)
        finally:
            if stdout_path:
                target.close()
    wine_after = wine.cpu() if wine else None
    requests, served, statuses = nginx.requests_since(mark) if nginx else (
        0, 0, set())
    with open(logpath, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    inner, ok, note = judge(text, process.returncode, wall, timeout, statuses)
    wine_cpu = None
    if wine_before is not None and wine_after is not None:
        wine_cpu = wine_after - wine_before
    return Sample(wall, usage.ru_utime + usage.ru_stime, wine_cpu, inner,
                  requests, served, ok, note)
