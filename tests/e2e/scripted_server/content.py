"""Deterministic content of the served files.

Content
    Byte i of a file is a function of (seed, i): the file is cut into 64 KiB
    blocks and block b is a 64 KiB pseudo-random pattern of the seed rotated
    by (b * 40503 + an offset of the seed) mod 65536. Every block of a file
    below 4 GiB has its own rotation, so a shifted, swapped or repeated
    segment never compares equal. Generation is slicing of one cached
    pattern per seed.

        c = Content(size, seed)         # srv.add_file(...) returns one too
        c.read(start, end)              # bytes [start, end); runs on past size
        c.write_to(path); c.sha256(); c.first_mismatch(path)
"""

import hashlib
import random
import threading

BLOCK = 1 << 16
_ROTATION_STEP = 40503  # odd: rotations repeat only after 2^16 blocks (4 GiB)

_patterns = {}
_patterns_lock = threading.Lock()


def _pattern(seed):
    """Returns a memoryview of the seed's 64 KiB pattern, twice over."""
    with _patterns_lock:
        view = _patterns.get(seed)
        if view is None:
            data = random.Random(seed).randbytes(BLOCK)
            view = memoryview(data + data)
            _patterns[seed] = view
        return view


class Content:
    """Deterministic content of one file."""

    def __init__(self, size, seed=1):
        if size < 0:
            raise ValueError("size must not be negative")
        self.size = size
        self.seed = seed
        self._pattern = _pattern(seed)
        self._rotation0 = (seed * 0x9E3779B1) & (BLOCK - 1)
        self._sha256 = None

    def views(self, start, end):
        """Yields memoryviews that cover bytes [start, end)."""
        pos = start
        while pos < end:
            block, offset = divmod(pos, BLOCK)
            n = min(BLOCK - offset, end - pos)
            r = (block * _ROTATION_STEP + self._rotation0) & (BLOCK - 1)
            r += offset
            yield self._pattern[r:r + n]
            pos += n

    def read(self, start, end):
        """Bytes [start, end); past size the pattern goes on."""
        return b"".join(self.views(start, end))

    def chunks(self, start, end, size=1 << 20):
        pos = start
        while pos < end:
            n = min(size, end - pos)
            yield self.read(pos, pos + n)
            pos += n

    def write_to(self, path):
        with open(path, "wb") as f:
            for chunk in self.chunks(0, self.size):
                f.write(chunk)

    def sha256(self):
        """Hex SHA-256 of the whole file (cached)."""
        if self._sha256 is None:
            h = hashlib.sha256()
            for view in self.views(0, self.size):
                h.update(view)
            self._sha256 = h.hexdigest()
        return self._sha256

    def first_mismatch(self, path):
        """Offset of the first byte where the file at path differs, or None.

        A file that is a correct prefix or runs on past size differs at the
        shorter length.
        """
        step = 1 << 20
        buf = bytearray(step)
        pos = 0
        with open(path, "rb") as f:
            while True:
                n = f.readinto(buf)
                want = self.read(pos, min(pos + step, self.size))
                got = memoryview(buf)[:n]
                if got != want:
                    for i in range(min(n, len(want))):
                        if got[i] != want[i]:
                            return pos + i
                    return pos + min(n, len(want))
                if n == 0:
                    return None
                pos += n
