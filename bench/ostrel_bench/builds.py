"""The Windows programs: the DLL and host, merge_bench, the WinHTTP loop.

Each is built with the cross compiler and the CMake build's options, and
rebuilt only when its inputs change; a baseline version comes from another
tree of this repository, a commit of it or prebuilt files."""

import glob
import hashlib
import os
import shutil
import subprocess
from dataclasses import dataclass
from typing import Optional

from .common import BENCH, REPO, BenchError, log, remove, sha256_file

CXX = "i686-w64-mingw32-g++-posix"
AR = "i686-w64-mingw32-ar"
CXXFLAGS = [
    "-std=c++17", "-O2", "-DUNICODE", "-D_UNICODE", "-DNOMINMAX", "-static",
    "-static-libgcc", "-static-libstdc++"
]


def build_cached(out, args, hashed):
    """Runs the cross compiler unless out was built from the same inputs."""
    digest = hashlib.sha256(" ".join([CXX] + args).encode())
    for path in hashed:
        with open(path, "rb") as f:
            digest.update(path.encode() + b"\0" + f.read())
    stamp = out + ".stamp"
    if os.path.exists(out) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == digest.hexdigest():
                return
    log(f"building {os.path.basename(out)}")
    result = subprocess.run([CXX] + args + ["-o", out], capture_output=True,
                            text=True, timeout=280, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise BenchError(f"building {out} failed:\n{result.stderr[-4000:]}")
    with open(stamp, "w") as f:
        f.write(digest.hexdigest())


@dataclass
class Build:
    """One version of the DLL, its host and the merge program."""
    ostrel_dir: str  # ostrel_host.exe with ostrel.dll next to it
    merge: Optional[str]
    origin: str
    dll_sha: str


@dataclass
class Binaries:
    loop: str
    now: Build
    before: Optional[Build]  # the baseline, when one was given


def tree_headers(root):
    return sorted(
        glob.glob(os.path.join(root, "src", "**", "*.h"), recursive=True) +
        glob.glob(os.path.join(root, "include", "*.h")))


def engine_sources(root):
    return sorted(glob.glob(os.path.join(root, "src", "engine", "*.cpp")))


def build_dll(root, bindir):
    """ostrel.dll from root's src/, with the CMake build's options."""
    src = os.path.join(root, "src")
    dll = os.path.join(bindir, "ostrel.dll")
    exports = [os.path.join(src, "exports", "load_unload.cpp"),
               os.path.join(src, "exports", "ostrel.def")]
    engine = engine_sources(root)
    # The CMake build's: Windows callers align the stack to 4 bytes only.
    build_cached(dll, CXXFLAGS + [
        "-shared", "-mincoming-stack-boundary=2",
        "-I" + os.path.join(root, "include"), "-I" + src
    ] + engine + exports + [
        "-lwinhttp", "-Wl,--kill-at", "-Wl,--enable-stdcall-fixup"
    ], engine + exports + tree_headers(root))
    return dll


def build_host(root, bindir):
    host_src = os.path.join(root, "host", "ostrel_host.cpp")
    if not os.path.exists(host_src):
        raise BenchError(f"no host program in {root}: build the project, or "
                         "pass --host PATH to an ostrel_host.exe")
    host = os.path.join(bindir, "ostrel_host.exe")
    host_dir = os.path.dirname(host_src)
    # Older trees have no loader header of the host's own.
    hashed = [host_src] + sorted(glob.glob(os.path.join(host_dir, "*.h")))
    build_cached(host, CXXFLAGS + [
        "-municode", "-I" + os.path.join(root, "include"), "-I" + host_dir,
        host_src
    ], hashed + tree_headers(root))
    return host


def build_merge(root, bindir):
    """merge_bench.exe around root's own MergeParts.

    The engine goes in as an archive, so that the linker takes what the
    merge of that tree needs and leaves the rest (the job, whose thread
    lives in the exports) out."""
    merge_src = os.path.join(BENCH, "merge_bench.cpp")
    include = ["-I" + os.path.join(root, "include"),
               "-I" + os.path.join(root, "src")]
    objdir = os.path.join(bindir, "engine")
    os.makedirs(objdir, exist_ok=True)
    objects = []
    for source in engine_sources(root):
        obj = os.path.join(objdir, os.path.basename(source) + ".o")
        build_cached(obj, CXXFLAGS + ["-c"] + include + [source],
                     [source] + tree_headers(root))
        objects.append(obj)
    archive = os.path.join(objdir, "libengine.a")
    remove(archive)
    result = subprocess.run([AR, "rcs", archive] + objects,
                            capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise BenchError(f"{AR} failed: {result.stderr[-2000:]}")
    merge = os.path.join(bindir, "merge_bench.exe")
    build_cached(merge, CXXFLAGS + ["-municode"] + include +
                 [merge_src, archive], [merge_src] + objects)
    return merge


def assemble(bindir, dll, host, merge, origins):
    # The host loads the ostrel.dll that sits next to it.
    ostrel_dir = os.path.join(bindir, "ostrel")
    os.makedirs(ostrel_dir, exist_ok=True)
    shutil.copyfile(dll, os.path.join(ostrel_dir, "ostrel.dll"))
    shutil.copyfile(host, os.path.join(ostrel_dir, "ostrel_host.exe"))
    return Build(ostrel_dir, merge, "; ".join(origins),
                 sha256_file(dll)[:16])


def current_build(opts, bindir):
    built_dir = os.path.join(REPO, "build", "win32")
    dll = opts.dll
    host = opts.host
    origins = []
    if dll is None and not opts.from_src and os.path.exists(
            os.path.join(built_dir, "ostrel.dll")):
        dll = os.path.join(built_dir, "ostrel.dll")
    if dll is None:
        dll = build_dll(REPO, bindir)
        origins.append("ostrel.dll built by bench/run from src/")
    else:
        origins.append(f"ostrel.dll from {dll}")
    if host is None and not opts.from_src and os.path.exists(
            os.path.join(built_dir, "ostrel_host.exe")):
        host = os.path.join(built_dir, "ostrel_host.exe")
    if host is None:
        host = build_host(REPO, bindir)
        origins.append("ostrel_host.exe built by bench/run from host/")
    else:
        origins.append(f"ostrel_host.exe from {host}")
    return assemble(bindir, dll, host, build_merge(REPO, bindir), origins)


def extract_revision(rev, workdir):
    """The tree of a commit of this repository, once, under the work dir."""
    result = subprocess.run(
        ["git", "-C", REPO, "rev-parse", "--verify", rev + "^{commit}"],
        capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise BenchError(f"--baseline-rev {rev}: {result.stderr.strip()}")
    commit = result.stdout.strip()
    tree = os.path.join(workdir, "trees", commit[:12])
    if os.path.isdir(tree):
        return tree
    log(f"extracting {commit[:12]} into {tree}")
    tmp = tree + ".tmp"
    remove(tmp)
    os.makedirs(tmp)
    archive = subprocess.Popen(["git", "-C", REPO, "archive", commit],
                               stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    untar = subprocess.run(["tar", "-x", "-C", tmp], stdin=archive.stdout,
                           timeout=120)
    archive.stdout.close()
    if archive.wait(60) != 0 or untar.returncode != 0:
        raise BenchError(f"git archive {commit[:12]} failed")
    os.rename(tmp, tree)
    return tree


def baseline_build(opts, workdir, current_host):
    """The "before" version, from --baseline-* options; None without."""
    root = opts.baseline_src
    if root is None and opts.baseline_rev:
        root = extract_revision(opts.baseline_rev, workdir)
    if root is None and opts.baseline_dll is None:
        return None
    bindir = os.path.join(workdir, "bin", "before")
    os.makedirs(bindir, exist_ok=True)
    where = f"{opts.baseline_rev} (git archive)" if (
        opts.baseline_rev and not opts.baseline_src) else root
    origins = []
    dll = opts.baseline_dll
    if dll is None:
        dll = build_dll(root, bindir)
        origins.append(f"ostrel.dll built by bench/run from {where}")
    else:
        origins.append(f"ostrel.dll from {dll}")
    host = opts.baseline_host
    if host is None and root is not None:
        host = build_host(root, bindir)
        origins.append(f"ostrel_host.exe built by bench/run from {where}")
    elif host is None:
        # The host only calls the exports, which both versions share.
        host = current_host
        origins.append("the current ostrel_host.exe")
    else:
        origins.append(f"ostrel_host.exe from {host}")
    merge = opts.baseline_merge
    if merge is None and root is not None:
        merge = build_merge(root, bindir)
        origins.append(f"merge_bench.exe built by bench/run from {where}")
    elif merge is not None:
        origins.append(f"merge_bench.exe from {merge}")
    return assemble(bindir, dll, host, merge, origins)


def prepare_binaries(opts, workdir):
    bindir = os.path.join(workdir, "bin")
    os.makedirs(bindir, exist_ok=True)
    loop_src = os.path.join(BENCH, "winhttp_loop.cpp")
    loop = os.path.join(bindir, "winhttp_loop.exe")
    build_cached(loop, CXXFLAGS + ["-municode", loop_src, "-lwinhttp"],
                 [loop_src])
    now = current_build(opts, bindir)
    before = baseline_build(opts, workdir,
                            os.path.join(now.ostrel_dir, "ostrel_host.exe"))
    return Binaries(loop, now, before)

