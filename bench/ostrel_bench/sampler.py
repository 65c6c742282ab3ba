"""A download seen from outside every 100 ms: workers, connections and the
bytes of the part files and the output on disk."""

import contextlib
import http.client
import os
import re
import threading
import time

from .common import MERGE_FILE, PART_PREFIX, SEGMENT

SAMPLE_PERIOD = 0.1
RATE_HALF_WINDOW = 2  # samples: chart throughput is over 0.4 s, centred


def established_to(port):
    """Established TCP connections towards 127.0.0.1:port (client ends)."""
    wanted = f"0100007F:{port:04X}"
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2] == wanted and fields[3] == "01":
                count += 1
    return count


class Sampler:
    """Workers seen from outside, and bytes on disk, every 100 ms.

    A worker holding a segment writes a part file that is not complete
    yet: the count of those is the worker count (from the first body byte
    to the last). Two server-side views go along: nginx's stub_status
    "Writing" (less the sampler's own request), exact while the rate limit
    holds the responses back, and the established connections, which
    WinHTTP keeps open for a while after a request has ended.
    """

    def __init__(self, port, parts_dir, output, size):
        self.port = port
        self.size = size
        self.parts_dir = parts_dir
        self.output = output
        self.rows = []
        self.stop_event = threading.Event()
        self.thread = None
        self.status = None

    def _sizes(self):
        parts = growing = 0
        with contextlib.suppress(OSError):
            with os.scandir(self.parts_dir) as entries:
                for entry in entries:
                    # The parts directory also holds the engine's own files.
                    if not entry.name.startswith(PART_PREFIX):
                        continue
                    with contextlib.suppress(OSError, ValueError):
                        index = int(entry.name[len(PART_PREFIX):])
                        length = min(SEGMENT, self.size - index * SEGMENT)
                        size = entry.stat().st_size
                        parts += size
                        growing += size < length
        output = 0
        for path in (os.path.join(self.parts_dir, MERGE_FILE), self.output):
            with contextlib.suppress(OSError):
                output = os.stat(path).st_size
                break
        return parts, growing, output

    def _writing(self):
        try:
            if self.status is None:
                self.status = http.client.HTTPConnection(
                    "127.0.0.1", self.port, timeout=2)
            self.status.request("GET", "/status")
            text = self.status.getresponse().read().decode()
            return int(re.search(r"Writing: (\d+)", text).group(1)) - 1
        except (OSError, http.client.HTTPException, AttributeError):
            self.status = None
            return -1

    def _loop(self, start):
        tick = start
        while not self.stop_event.is_set():
            now = time.monotonic()
            writing = self._writing()
            # Less the sampler's own connection.
            established = established_to(self.port) - (
                1 if self.status is not None else 0)
            parts, growing, output = self._sizes()
            self.rows.append((now - start, growing, writing, established,
                              parts, output))
            tick += SAMPLE_PERIOD
            self.stop_event.wait(max(0.0, tick - time.monotonic()))
        if self.status is not None:
            self.status.close()

    def begin(self, start):
        self.thread = threading.Thread(target=self._loop, args=(start,),
                                       daemon=True)
        self.thread.start()

    def end(self):
        self.stop_event.set()
        self.thread.join()

    def most_workers(self):
        return max((row[1] for row in self.rows), default=0)

    def phases(self):
        """First sample times: part bytes, all parts, output, output done."""

        def first(test):
            return next((row[0] for row in self.rows if test(row)), None)

        return (first(lambda row: row[4] > 0),
                first(lambda row: row[4] >= self.size),
                first(lambda row: row[5] > 0),
                first(lambda row: row[5] >= self.size))

    def write(self, path):
        """The samples, with part and output growth as MB/s over 0.4 s."""
        with open(path, "w") as f:
            f.write("# seconds\tparts_growing\tnginx_writing\testablished"
                    "\tpart_bytes\toutput_bytes\tdownload_MBps"
                    "\tmerge_MBps\n")
            for i, row in enumerate(self.rows):
                t, growing, writing, established, parts, output = row
                # Centred, so that a change shows where it happened.
                a = self.rows[max(0, i - RATE_HALF_WINDOW)]
                b = self.rows[min(len(self.rows) - 1, i + RATE_HALF_WINDOW)]
                span = b[0] - a[0]
                down = (b[4] - a[4]) / span / 1e6 if span else 0
                merge = (b[5] - a[5]) / span / 1e6 if span else 0
                f.write(f"{t:.3f}\t{growing}\t{writing}\t{established}\t"
                        f"{parts}\t{output}\t{max(down, 0):.2f}\t"
                        f"{max(merge, 0):.2f}\n")
