"""The servers a run needs: a Wine prefix with a persistent wineserver, and
nginx on 127.0.0.1 serving the data directory."""

import contextlib
import grp
import os
import pwd
import signal
import socket
import subprocess
import time

from .common import BENCH, CLK_TCK, BenchError, clean_env, log


def proc_cpu(pid):
    """user + sys seconds of one live process, None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Wine:
    """A prefix of the benchmark's own with a persistent wineserver."""

    def __init__(self, prefix, logdir):
        self.prefix = prefix
        self.logdir = logdir
        self.env = clean_env({
            "WINEPREFIX": prefix,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        self.server = None

    def _run(self, cmd, name, timeout):
        # Wine's helper processes inherit descriptors: files, never pipes.
        with open(os.path.join(self.logdir, name), "wb") as out:
            return subprocess.run(cmd, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode

    def start(self):
        # A server left over from an interrupted run of this prefix.
        self._run(["wineserver", "-k"], "wineserver-kill.log", 30)
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            log("creating the Wine prefix (about 15 s, once)")
            if self._run(["wineboot", "-i"], "wineboot.log", 240) != 0:
                raise BenchError("wineboot -i failed, see wineboot.log")
            self._run(["wineserver", "-w"], "wineserver-wait.log", 60)
        out = open(os.path.join(self.logdir, "wineserver.log"), "wb")
        # The wrapper script execs the server: the pid stays the same.
        self.server = subprocess.Popen(["wineserver", "-f", "-p"],
                                       env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT)
        out.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                with open(f"/proc/{self.server.pid}/comm") as f:
                    if f.read().startswith("wineserver"):
                        return
            if self.server.poll() is not None:
                break
            time.sleep(0.05)
        raise BenchError("wineserver did not start")

    def cpu(self):
        return proc_cpu(self.server.pid) if self.server else None

    def stop(self):
        if self.server is None:
            return
        with contextlib.suppress(Exception):
            self._run(["wineserver", "-k"], "wineserver-kill.log", 30)
        try:
            self.server.wait(15)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait(5)
        self.server = None


def worker_user():
    """nginx's user line: the workers run as whoever runs the benchmark.

    As root, nginx would otherwise run them as nobody, who cannot read the
    served file below a private directory (mktemp -d makes mode 0700). As
    anyone else the workers keep the master's user and the line would only
    draw a warning."""
    if os.geteuid() != 0:
        return ""
    user = pwd.getpwuid(os.geteuid()).pw_name
    group = grp.getgrgid(os.getegid()).gr_name
    return f"user {user} {group};"


class Nginx:
    """Debian's nginx with the benchmark's config, on 127.0.0.1 only."""

    def __init__(self, rundir, datadir, rate):
        self.dir = os.path.join(rundir, "nginx")
        os.makedirs(self.dir)
        self.port = free_port()
        self.access_log = os.path.join(self.dir, "access.log")
        with open(os.path.join(BENCH, "nginx.conf.in")) as f:
            text = f.read()
        for key, value in (("@USER@", worker_user()), ("@RUN@", self.dir),
                           ("@DATA@", datadir), ("@PORT@", str(self.port)),
                           ("@RATE@", rate)):
            text = text.replace(key, value)
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(text)
        self.process = None

    def start(self):
        out = open(os.path.join(self.dir, "stdout.log"), "wb")
        self.process = subprocess.Popen(
            ["nginx", "-p", self.dir + "/", "-c", self.conf, "-e",
             os.path.join(self.dir, "startup.log")],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            start_new_session=True)
        out.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            with contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            time.sleep(0.05)
        raise BenchError(f"nginx did not start, see {self.dir}")

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)

    def url(self, location, name):
        return f"http://127.0.0.1:{self.port}/{location}/{name}"

    def mark(self):
        return os.path.getsize(self.access_log)

    def requests_since(self, mark):
        """(requests, body bytes, status set) logged after mark."""
        time.sleep(0.05)  # the last line is written as the response ends
        requests = served = 0
        statuses = set()
        with open(self.access_log, "rb") as f:
            f.seek(mark)
            for line in f:
                fields = line.split()
                if len(fields) < 3:
                    continue
                requests += 1
                statuses.add(int(fields[1]))
                served += int(fields[2])
        return requests, served, statuses

