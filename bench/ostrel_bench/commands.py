"""How every tool runs: its command line, environment and output path.

The Windows programs run under Wine with the prefix's environment; the
native tools get one without proxy settings and ignore their configuration
files, so that no traffic leaves 127.0.0.1."""

import os

from .common import BenchError, clean_env, part_path
from .tools import BASELINE_TOOLS, BEFORE, LOOPS

ATTEMPTS = 5
WINE_TOOLS = {"ostrel-16", "ostrel-auto", "winhttp-16", "winhttp-16-parts",
              "ostrel-merge", "ostrel-get-all"}
WINE_TOOLS |= {t + BEFORE for t in BASELINE_TOOLS}


def win_path(path):
    """Wine maps Z: to the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def output_of(tool, sc):
    # Every version of the merge joins the same parts directory.
    name = "cat.bin" if tool == "cat" else (
        "ostrel.bin" if tool.startswith("ostrel") and sc.name == "merge"
        else f"{tool}.bin")
    return os.path.join(sc.outdir, name)


def merge_parts_dir(sc):
    return os.path.join(sc.outdir, "ostrel.bin.parts")


class Commands:
    """The command lines of one invocation's binaries."""

    def __init__(self, binaries, wine_env, home, segments):
        self.bin = binaries
        self.wine_env = wine_env
        self.segments = segments
        self.native_env = clean_env()
        # axel reads ~/.axelrc: an empty home keeps a user's settings out.
        self.axel_env = clean_env({"HOME": home})
        os.makedirs(home)

    def command(self, tool, sc, url, output, size):
        """(argv, environment, file for stdout or None)."""
        build = self.bin.now
        if tool.endswith(BEFORE):
            build = self.bin.before
            tool = tool[:-len(BEFORE)]
        host = os.path.join(build.ostrel_dir, "ostrel_host.exe")
        if tool in ("ostrel-16", "ostrel-auto", "ostrel-get-all"):
            threads = "0" if tool == "ostrel-auto" else "16"
            return (["wine", host, "get", url, win_path(output), threads,
                     str(ATTEMPTS)], self.wine_env, None)
        if tool in LOOPS:
            parts = [win_path(output + ".parts")] if tool.endswith(
                "parts") else []
            return (["wine", self.bin.loop, url, str(size), "16"] + parts,
                    self.wine_env, None)
        if tool == "ostrel-merge":
            return (["wine", build.merge, win_path(output),
                     str(self.segments)], self.wine_env, None)
        resume = sc.name == "resume"
        if tool == "curl":
            return (["curl", "-q", "-sS", "--noproxy", "*"] +
                    (["-C", "-"] if resume else []) + ["-o", output, url],
                    self.native_env, None)
        if tool == "wget":
            return (["wget", "--no-config", "-q", "--no-proxy"] +
                    (["-c"] if resume else []) + ["-O", output, url],
                    self.native_env, None)
        if tool == "aria2c":
            return (["aria2c", "--no-conf", "-q", "-x16", "-s16", "-k16M",
                     "--file-allocation=none", "--allow-overwrite=true",
                     "--summary-interval=0", "-d", os.path.dirname(output),
                     "-o", os.path.basename(output), url], self.native_env,
                    None)
        if tool == "axel":
            # -N: no proxy, whatever a configuration file says.
            return (["axel", "-n", "16", "-q", "-N", "-o", output, url],
                    self.axel_env, None)
        if tool == "cat":
            parts = merge_parts_dir(sc)
            return (["cat"] + [part_path(parts, i)
                               for i in range(self.segments)],
                    self.native_env, output)
        raise BenchError(f"unknown tool {tool}")
