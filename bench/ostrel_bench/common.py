"""Paths, sizes, file helpers and the environment that every part shares."""

import contextlib
import hashlib
import os
import shutil
import subprocess
import sys

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(BENCH)
MIB = 1 << 20
SEGMENT = 16 * MIB
PART_PREFIX = "part_"
# The engine joins the parts into this file inside the parts directory and
# moves it over the output when it is whole; an older engine wrote the
# output in place. The sampler counts whichever grows as the output.
MERGE_FILE = "merged.tmp"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(message):
    print(message, file=sys.stderr, flush=True)


class BenchError(Exception):
    """A set-up step failed; the message says which."""


def clean_env(extra=None):
    """The caller's environment without any proxy setting."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    env.update(extra or {})
    return env


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(4 * MIB)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


def part_path(parts_dir, index):
    return os.path.join(parts_dir, f"{PART_PREFIX}{index}")


def copy_range(source, target, offset, length):
    """Writes source[offset, offset + length) to a new file target."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        src.seek(offset)
        left = length
        while left:
            block = src.read(min(left, 4 * MIB))
            if not block:
                raise BenchError(f"{source} is shorter than expected")
            dst.write(block)
            left -= len(block)


def ensure_file(path, size):
    """Random content of exactly size bytes, made once and kept."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    log(f"generating {path} ({size // MIB} MiB from /dev/urandom)")
    tmp = path + ".tmp"
    subprocess.run(["dd", "if=/dev/urandom", f"of={tmp}", "bs=1M",
                    f"count={size // MIB}", "status=none"], check=True,
                   timeout=280)
    if size % MIB:
        with open("/dev/urandom", "rb") as r, open(tmp, "ab") as f:
            f.write(r.read(size % MIB))
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)
    remove(path + ".sha256")


def cached_sha(path):
    stamp = path + ".sha256"
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(
            path):
        with open(stamp) as f:
            return f.read().strip()
    digest = sha256_file(path)
    with open(stamp, "w") as f:
        f.write(digest)
    return digest
