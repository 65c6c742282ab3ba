"""Runs the Windows build under Wine for the end-to-end tests.

Paths come from the environment CTest gives every e2e test
(OSTREL_WIN32_DIR, OSTREL_WINEPREFIX); run by hand they default to build/
in the source tree. The prefix is made once, under a file lock so that
parallel test processes do not race, and a persistent wineserver keeps the
start of each program at about 0.1 s.

Exit codes: Wine hands back the Windows exit code modulo 256, so a program
that returns -3 is seen as 253 (see exit_code()).

As a script (the CTest fixture and for use by hand):
    wine.py setup                make the prefix, start a wineserver that stays
    wine.py stop                 stop that wineserver and its programs
    wine.py run PROGRAM [ARGS..] run a built program (output not captured)
"""

import fcntl
import os
import signal
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import IO, NamedTuple, Optional, Sequence, Union

SOURCE_DIR = Path(os.environ.get("OSTREL_SOURCE_DIR")
                  or Path(__file__).resolve().parents[2])
BUILD_DIR = Path(os.environ.get("OSTREL_BUILD_DIR") or SOURCE_DIR / "build")
WIN32_DIR = Path(os.environ.get("OSTREL_WIN32_DIR") or BUILD_DIR / "win32")
PREFIX_DIR = Path(os.environ.get("OSTREL_WINEPREFIX")
                  or BUILD_DIR / "wineprefix")

DEFAULT_TIMEOUT = 120.0
RUN_TIMEOUT = 900.0  # wine.py run, by hand or from scripts/run-download
# A wineserver started outside the fixture (a test run by hand) outlives
# its last program by this many seconds instead of staying for good.
LINGER_SECONDS = 120
_READY_MARK = ".ostrel-prefix-ready"

PathLike = Union[str, os.PathLike]


class Result(NamedTuple):
    """How a program ended; output decoded, line ends as \\n."""
    returncode: int
    stdout: str
    stderr: str


def exit_code(windows_code: int) -> int:
    """The exit status Wine reports for a Windows exit code."""
    return windows_code % 256


def exe(name: str) -> Path:
    """Path of a built Windows program or DLL, e.g. exe("ostrel_host.exe")."""
    path = WIN32_DIR / name
    if not path.is_file():
        raise FileNotFoundError(f"{path} is not built")
    return path


def windows_path(path: PathLike) -> str:
    """The name Wine's programs use for a Linux path (Z: maps to /)."""
    return "Z:" + os.path.abspath(os.fspath(path)).replace("/", "\\")


def _decode(data: Optional[bytes]) -> str:
    if not data:
        return ""
    return data.decode("utf-8", errors="replace").replace("\r\n", "\n")


def _run_to_files(command: Sequence[str], env: dict,
                  cwd: Optional[PathLike], timeout: float) -> Result:
    # Files, not pipes: Wine's service processes (started by wineboot or by
    # the first program after a server start) inherit the standard handles
    # and live on, so reading a pipe to its end would wait for them.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(command, env=env, cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=out,
                              stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return Result(done.returncode, _decode(out.read()),
                      _decode(err.read()))


class Background:
    """A program started under Wine; its output goes to files until it ends."""

    def __init__(self, popen: subprocess.Popen, out: IO[bytes],
                 err: IO[bytes]):
        self.popen = popen
        self._out = out
        self._err = err

    @property
    def pid(self) -> int:
        return self.popen.pid

    def poll(self) -> Optional[int]:
        return self.popen.poll()

    def output(self) -> str:
        """Standard output written so far."""
        self._out.seek(0)
        return _decode(self._out.read())

    def wait(self, timeout: float = DEFAULT_TIMEOUT) -> Result:
        """Waits for the end; on time-out kills the program and raises."""
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        return self._result(code)

    def kill(self) -> Result:
        """Ends the program at once (SIGKILL), like a power cut for it."""
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return self._result(self.popen.wait())

    def _result(self, code: int) -> Result:
        self._out.seek(0)
        self._err.seek(0)
        result = Result(code, _decode(self._out.read()),
                        _decode(self._err.read()))
        self._out.close()
        self._err.close()
        return result

    def __enter__(self) -> "Background":
        return self

    def __exit__(self, *exc) -> None:
        if not self._out.closed:
            self.kill()


class Wine:
    """One Wine prefix and the programs run in it."""

    def __init__(self, prefix: PathLike = PREFIX_DIR):
        self.prefix = Path(prefix)
        self._lock_file = self.prefix.with_name(self.prefix.name + ".lock")

    def environment(self, extra: Optional[dict] = None) -> dict:
        env = dict(os.environ)
        env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEARCH": "win32",
            # No Mono or Gecko install prompts: nothing here needs them.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        env.pop("DISPLAY", None)
        env.setdefault("HOME", str(BUILD_DIR))
        if extra:
            env.update(extra)
        return env

    def ready(self) -> bool:
        return (self.prefix / _READY_MARK).is_file()

    def ensure(self, linger: Optional[int] = LINGER_SECONDS) -> None:
        """Makes the prefix if needed and makes sure its wineserver runs.

        linger None keeps a server started here until stop(); otherwise it
        exits that many seconds after its last program. Cheap (one
        wineserver call) when the server already runs.
        """
        self.prefix.parent.mkdir(parents=True, exist_ok=True)
        # Held across the server start and its warm-up, so no other test
        # process becomes the new server's first program.
        with open(self._lock_file, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not self.ready():
                self._create(linger)
            elif self._start_server(linger):
                self._warm_up()

    def _create(self, linger: Optional[int]) -> None:
        # A prefix without the mark is what an interrupted wineboot left.
        if self.prefix.exists():
            self._wineserver("-k")
            shutil.rmtree(self.prefix)
        self.prefix.mkdir(parents=True)
        # The server first: one that a program starts on its own exits as
        # soon as that program does, and cannot be made to stay later.
        self._start_server(linger)
        boot = _run_to_files(["wineboot", "-i"], self.environment(), None,
                             timeout=300)
        if boot.returncode != 0:
            raise RuntimeError(f"wineboot -i failed ({boot.returncode}): "
                               f"{boot.stderr}")
        (self.prefix / _READY_MARK).write_text("wineboot -i done\n")

    def _start_server(self, linger: Optional[int]) -> bool:
        """True when a new server was started (not one already running)."""
        flag = "-p" if linger is None else f"-p{linger}"
        return self._wineserver(flag) == 0

    def _warm_up(self) -> None:
        # The first program of a new server starts Wine's services; killed
        # during that second, it leaves every later program hanging. A
        # harmless program run to its end takes that first place.
        _run_to_files(["wine", "winepath.exe", "-w", "/"], self.environment(),
                      None, timeout=120)

    def _wineserver(self, *args: str) -> int:
        # Exit status 2: a server already runs for this prefix.
        return subprocess.run(["wineserver", *args], env=self.environment(),
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              timeout=60).returncode

    def stop(self) -> None:
        """Stops the prefix's wineserver and every program still in it."""
        if self.prefix.is_dir():
            self._wineserver("-k")

    def command(self, program: PathLike, args: Sequence[str]) -> list:
        """The command line that runs program under Wine (see run())."""
        path = Path(program)
        if not path.is_absolute() and path.parent == Path("."):
            path = exe(str(program))
        return ["wine", str(path), *[str(a) for a in args]]

    def run(self, program: PathLike, *args: str,
            timeout: float = DEFAULT_TIMEOUT,
            cwd: Optional[PathLike] = None,
            env: Optional[dict] = None) -> Result:
        """Runs a program to its end with stdin from /dev/null.

        program is a name in the Windows build ("ostrel_host.exe") or a
        path. On time-out the program is killed and TimeoutExpired raised.
        """
        self.ensure()
        return _run_to_files(self.command(program, args),
                             self.environment(env), cwd, timeout)

    def start(self, program: PathLike, *args: str,
              cwd: Optional[PathLike] = None,
              env: Optional[dict] = None) -> Background:
        """Starts a program in the background (see Background)."""
        self.ensure()
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        popen = subprocess.Popen(self.command(program, args),
                                 env=self.environment(env), cwd=cwd,
                                 stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, start_new_session=True)
        return Background(popen, out, err)

    def trust_ca(self, ca_file: PathLike) -> None:
        """Adds a CA certificate (PEM or DER) to the prefix's ROOT store.

        Only this prefix trusts it afterwards; the machine's CA bundle is
        never touched. trust_ca.exe gets the certificate as DER.
        """
        data = Path(ca_file).read_bytes()
        with tempfile.TemporaryDirectory() as tmp:
            der = Path(tmp) / "ca.der"
            if data.lstrip().startswith(b"-----BEGIN"):
                der.write_bytes(ssl.PEM_cert_to_DER_cert(data.decode("ascii")))
            else:
                der.write_bytes(data)
            result = self.run("trust_ca.exe", windows_path(der), timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"trust_ca.exe failed ({result.returncode}): "
                               f"{result.stdout}{result.stderr}")


default = Wine()


def ensure(linger: Optional[int] = LINGER_SECONDS) -> None:
    default.ensure(linger)


def run(program: PathLike, *args: str, **kwargs) -> Result:
    return default.run(program, *args, **kwargs)


def start(program: PathLike, *args: str, **kwargs) -> Background:
    return default.start(program, *args, **kwargs)


def trust_ca(ca_file: PathLike) -> None:
    default.trust_ca(ca_file)


def _main(argv: Sequence[str]) -> int:
    if not argv or argv[0] not in ("setup", "stop", "run"):
        print(__doc__, file=sys.stderr)
        return 2
    if argv[0] == "setup":
        began = time.monotonic()
        made = not default.ready()
        default.ensure(linger=None)
        print(f"wine prefix {default.prefix} "
              f"{'created' if made else 'ready'} in "
              f"{time.monotonic() - began:.1f} s; wineserver kept alive")
        return 0
    if argv[0] == "stop":
        default.stop()
        print(f"wineserver of {default.prefix} stopped")
        return 0
    if len(argv) < 2:
        print("wine.py run PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    # Output goes straight to the terminal, so a progress line shows live.
    default.ensure()
    done = subprocess.run(default.command(argv[1], argv[2:]),
                          env=default.environment(),
                          stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    return done.returncode


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
