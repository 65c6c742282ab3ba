#!/usr/bin/env python3
"""Scripted HTTP/HTTPS file server for the end-to-end tests.

It serves files of generated content on 127.0.0.1, answers byte ranges
correctly by default, and injects faults chosen per test. Standard library
only; one thread per connection.

Content
    Byte i of a file is a function of (seed, i): the file is cut into 64 KiB
    blocks and block b is a 64 KiB pseudo-random pattern of the seed rotated
    by (b * 40503 + an offset of the seed) mod 65536. Every block of a file below 4 GiB has its
    own rotation, so a shifted, swapped or repeated segment never compares
    equal. Generation is slicing of one cached pattern per seed.

        c = Content(size, seed)         # srv.add_file(...) returns one too
        c.read(start, end)              # bytes [start, end); runs on past size
        c.write_to(path); c.sha256(); c.first_mismatch(path)

Server
    srv = TestServer(tls=None, keep_alive=False, rate_limit=None)
    srv.add_file("f.bin", size, seed=1)           # served at /f.bin
    srv.start()                                   # or: with srv: ...
    srv.port; srv.url("/f.bin")                   # host 127.0.0.1, or
                                                  # localhost with tls
    srv.expected_bytes("f.bin", start, end)       # [start, end), clamped
    srv.write_file("f.bin", path); srv.sha256("f.bin")
    srv.first_mismatch("f.bin", path)             # None when equal
    rule = srv.add_rule(path="/f.bin", range_first=None, first_k=None,
                        **fault)
    srv.remove_rule(rule); srv.clear_rules()
    srv.requests; srv.max_concurrent; srv.max_connections; srv.injected
    srv.tls_errors                   # handshakes that failed at the server
    srv.wait_idle(timeout); srv.reset_log(); srv.stop()

    tls is (certfile, keyfile) or an ssl.SSLContext (see tlsutil.py). A
    client may refuse the certificate after the server's side of the
    handshake is done: then tls_errors stays empty and no request is logged.
    Without keep_alive every response ends with "Connection: close"; with
    it, clean responses keep the connection open. rate_limit (bytes/s) paces every body unless a rule sets
    its own.

Responses
    No Range: 200 with Content-Length. "Range: bytes=A-B", "bytes=A-" or
    "bytes=-N": 206 with "Content-Range: bytes A-B/TOTAL" (B clamped to
    TOTAL-1). A first byte at or past TOTAL, or any range of an empty file:
    416 with "Content-Range: bytes */TOTAL" (an empty file answers a probe
    with 416: add ignore_range for a 200). Any other Range value (another
    unit, several ranges, B < A, stray blanks) is ignored: 200. Unknown path:
    404; methods other than GET and HEAD: 501.

Rules
    Checked in the order added; the first that matches is applied.
    path         matches the path without query ("/f.bin"), or the full
                 target when it holds "?"; None matches any path.
    range_first  an int: the first byte of a "bytes=A-..." Range; "probe":
                 the Range value is exactly "bytes=0-0"; "none": no Range
                 header; None: any request.
    first_k      apply to the first K matching requests only; after that the
                 rule no longer matches (later rules or normal serving).
    match        optional callable(Request) -> bool, tested last. It sees
                 req.concurrent: match=lambda r: r.concurrent > 4 with
                 status=503 is a server that takes 4 requests at once.
    name         label for the log and srv.injected (default: fault keys).
    rule.hits counts the requests the rule was applied to.

Faults (keywords of add_rule; they compose)
    ignore_range=True         200 with the whole file.
    content_range=TEXT|fn     Content-Range value replaced; fn(first, last,
                              total) -> text, from the range being served.
    no_content_range=True     no Content-Range; status kept.
    status=N                  status N; unless 2xx the body becomes a short
                              text (or body=BYTES) and Content-Range is
                              dropped unless content_range is given too.
    body=BYTES                replaces the body.
    content_length=N|TEXT     Content-Length value replaced; at most that
                              many body bytes are sent, then the connection
                              closes.
    no_content_length=True    no Content-Length; the body ends at close.
    headers={NAME: VALUE}     added or replaced (VALUE None removes).
    remove_headers=[NAME]     removed.
    drop_after=N              N body bytes, then an abrupt close:
    drop_mode="fin"|"rst"     FIN (default; over TLS no close_notify) or RST
                              (SO_LINGER 0, after the N bytes left the
                              send queue).
    stall=(N, S)              after N body bytes sleep S seconds (at most
    stall_then="continue"     MAX_STALL), then go on or "close" (as drop).
    gather=K                  after the whole body the response waits
                              until K responses of this rule have sent
                              theirs (at most MAX_STALL), then all end at
                              once; with no_content_length the close ends
                              the body, so the bodies end together.
    extra_bytes=N             N bytes more than the range (the pattern goes
    extra_mode="length"       on); Content-Length counts them ("length") or
                              is left out with Connection: close ("close").
    short_bytes=N             N bytes fewer than the range; Content-Length
    short_mode="close"        announces the full range and the connection
                              closes (FIN), or counts the bytes sent
                              ("length").
    rate_limit=BPS            body paced to BPS bytes per second.
    delay=S                   sleep before the response headers.
    no_response=True          close right after reading the request.
    silent=S                  read the request, send nothing for S seconds
                              (at most MAX_SILENCE, longer than a client's
                              usual 30 s response timeout), then close.
    random=P, seed=0,         with probability P per request one of "drop"
    kinds=(...),              (mid-body), "stall" (under stall_max seconds,
    stall_max=0.5             then continue), "status" (500/502/503),
                              "short" (FIN after a short body), from a
                              seeded RNG; counted in srv.injected as
                              "random:KIND". Other fault keys of the rule
                              are not applied.

Request log (srv.requests, a list of Request objects, in order of arrival)
    method, target (path with query), path, version, request_line (raw,
    without CRLF), header_lines (raw), raw_head (bytes as received), headers
    [(name, value)], header(name), range (raw value or None), range_first,
    user_agent, start, end (time.monotonic), concurrent (requests in progress
    at its start, itself included), connections (open connections then),
    conn_id, status, body_sent, fault (label or None), rule, error.

Command line
    python3 testserver.py --file NAME:SIZE[:SEED] ... [--port N]
        [--rate-limit BPS] [--keep-alive] [--tls CERT KEY] [--verbose]
    SIZE takes K, M, G (binary) suffixes. Prints "PORT <n>" once listening,
    serves until SIGTERM or SIGINT.
"""

import argparse
import collections
import fcntl
import hashlib
import http
import random
import re
import signal
import socket
import ssl
import struct
import sys
import termios
import threading
import time

BLOCK = 1 << 16
CHUNK = 256 << 10
MAX_STALL = 30.0
# A silence must outlast a 30 s client timeout with room to spare, and still
# end on its own, so that no test server holds a connection for ever.
MAX_SILENCE = 120.0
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


class Request:
    """One request as received, and what was sent back."""

    def __init__(self, raw_head, conn_id, peer):
        self.raw_head = raw_head
        self.conn_id = conn_id
        self.peer = peer
        text = raw_head.decode("latin-1")
        lines = text.split("\n")
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        while lines and lines[-1] == "":
            lines.pop()
        self.request_line = lines[0] if lines else ""
        self.header_lines = lines[1:]
        parts = self.request_line.split(" ")
        self.valid = len(parts) == 3 and parts[2].startswith("HTTP/")
        self.method, self.target, self.version = (
            parts if self.valid else ("", "", ""))
        self.path = self.target.split("?", 1)[0]
        self.headers = []
        for line in self.header_lines:
            name, sep, value = line.partition(":")
            if not sep:
                self.valid = False
                continue
            self.headers.append((name.strip(), value.strip(" \t")))
        self.range = self.header("Range")
        self.range_first = None
        m = re.match(r"bytes=(\d+)-", self.range or "")
        if m:
            self.range_first = int(m.group(1))
        self.user_agent = self.header("User-Agent")
        self.start = time.monotonic()
        self.end = None
        self.concurrent = 0
        self.connections = 0
        self.status = None
        self.body_sent = 0
        self.fault = None
        self.rule = None
        self.error = None

    def header(self, name):
        """First value of the named header (any case), or None."""
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    def __repr__(self):
        return (f"<Request {self.request_line!r} range={self.range!r} "
                f"status={self.status} sent={self.body_sent} "
                f"fault={self.fault}>")


_FAULT_KEYS = {
    "ignore_range", "content_range", "no_content_range", "status", "body",
    "content_length", "no_content_length", "headers", "remove_headers",
    "drop_after", "drop_mode", "stall", "stall_then", "extra_bytes",
    "extra_mode", "short_bytes", "short_mode", "rate_limit", "delay",
    "no_response", "silent", "random", "seed", "kinds", "stall_max",
    "gather",
}
_OPTION_KEYS = {"drop_mode", "stall_then", "extra_mode", "short_mode", "seed",
                "kinds", "stall_max"}
_CHOICES = {
    "drop_mode": ("fin", "rst"),
    "stall_then": ("continue", "close"),
    "extra_mode": ("length", "close"),
    "short_mode": ("close", "length"),
}
_RANDOM_KINDS = ("drop", "stall", "status", "short")


class Rule:
    """A fault and the requests it applies to; see the module docstring."""

    def __init__(self, path=None, range_first=None, first_k=None, match=None,
                 name=None, **fault):
        unknown = set(fault) - _FAULT_KEYS
        if unknown:
            raise TypeError(f"unknown fault keys: {sorted(unknown)}")
        for key, choices in _CHOICES.items():
            if key in fault and fault[key] not in choices:
                raise ValueError(f"{key} must be one of {choices}")
        if "stall" in fault:
            after, seconds = fault["stall"]
            if not 0 <= seconds <= MAX_STALL or after < 0:
                raise ValueError("stall: (bytes >= 0, 0 <= s <= MAX_STALL)")
        if not 0 <= fault.get("delay", 0) <= MAX_STALL:
            raise ValueError("delay is bounded by MAX_STALL")
        if not 0 <= fault.get("stall_max", 0) <= MAX_STALL:
            raise ValueError("stall_max is bounded by MAX_STALL")
        if not 0 <= fault.get("silent", 0) <= MAX_SILENCE:
            raise ValueError("silent is bounded by MAX_SILENCE")
        kinds = tuple(fault.get("kinds", _RANDOM_KINDS))
        if not kinds or set(kinds) - set(_RANDOM_KINDS):
            raise ValueError(f"kinds must be taken from {_RANDOM_KINDS}")
        if range_first not in (None, "probe", "none") and not isinstance(
                range_first, int):
            raise ValueError("range_first: int, 'probe', 'none' or None")
        if path is not None and not path.startswith("/"):
            path = "/" + path
        self.path = path
        self.range_first = range_first
        self.first_k = first_k
        self.match = match
        self.fault = fault
        self.name = name or "+".join(
            k for k in fault if k not in _OPTION_KEYS) or "none"
        self.hits = 0
        self._rng = random.Random(fault.get("seed", 0))
        self._kinds = kinds
        self.gather = None
        if "gather" in fault:
            if not isinstance(fault["gather"], int) or fault["gather"] < 1:
                raise ValueError("gather: a count of responses, at least 1")
            self.gather = threading.Barrier(fault["gather"])

    def matches(self, req):
        if self.path is not None:
            target = req.target if "?" in self.path else req.path
            if target != self.path:
                return False
        if self.range_first == "probe":
            if req.range != "bytes=0-0":
                return False
        elif self.range_first == "none":
            if req.range is not None:
                return False
        elif self.range_first is not None:
            if req.range_first != self.range_first:
                return False
        return self.match is None or bool(self.match(req))

    def draw(self, nominal):
        """For a random rule: (label, fault) for one request, or (None, {})."""
        rng = self._rng
        if rng.random() >= self.fault["random"]:
            return None, {}
        kind = rng.choice(self._kinds)
        if kind == "short" and nominal == 0:
            kind = "status"
        if kind == "drop":
            fault = {"drop_after": rng.randrange(nominal) if nominal else 0,
                     "drop_mode": rng.choice(("fin", "rst"))}
        elif kind == "stall":
            seconds = rng.uniform(0, self.fault.get("stall_max", 0.5))
            fault = {"stall": (rng.randrange(nominal + 1), seconds)}
        elif kind == "status":
            fault = {"status": rng.choice((500, 502, 503))}
        else:
            fault = {"short_bytes": rng.randint(1, nominal)}
        return f"random:{kind}", fault

    def __repr__(self):
        return f"<Rule {self.name} path={self.path} hits={self.hits}>"


_UNSATISFIABLE = "unsatisfiable"


def _parse_range(value, total):
    """(first, last), _UNSATISFIABLE, or None when the Range is ignored."""
    if value is None:
        return None
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", value)
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):
        n = int(m.group(2))
        if n == 0 or total == 0:
            return _UNSATISFIABLE
        return max(0, total - n), total - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else total - 1
    if m.group(2) and last < first:
        return None
    if first >= total:
        return _UNSATISFIABLE
    return first, min(last, total - 1)


def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


class _Plan:
    """What one response sends."""

    def __init__(self):
        self.status = 200
        self.headers = []
        self.content = None
        self.offset = 0
        self.body = b""
        self.send_count = 0
        self.end = "close"
        self.stall = None
        self.stall_close = False
        self.abrupt = "fin"
        self.rate = None
        self.delay = 0
        self.no_response = False
        self.silent = 0
        self.gather = None
        self.label = None

    def set_header(self, name, value):
        low = name.lower()
        for item in self.headers:
            if item[0].lower() == low:
                if value is None:
                    self.headers.remove(item)
                else:
                    item[1] = value
                return
        if value is not None:
            self.headers.append([name, value])

    def head_bytes(self):
        lines = [f"HTTP/1.1 {self.status} {_reason(self.status)}"]
        lines += [f"{name}: {value}" for name, value in self.headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def piece(self, start, end):
        if self.content is not None:
            return self.content.read(self.offset + start, self.offset + end)
        data = self.body[start:end]
        return data + b"\0" * (end - start - len(data))


class TestServer:
    """Threaded HTTP/1.1 server on 127.0.0.1; see the module docstring."""

    __test__ = False  # not a test case, whatever the test runner thinks

    def __init__(self, tls=None, port=0, keep_alive=False, rate_limit=None,
                 idle_timeout=30.0, send_timeout=60.0, verbose=False):
        if isinstance(tls, ssl.SSLContext):
            self._ssl = tls
        elif tls is not None:
            self._ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ssl.load_cert_chain(tls[0], tls[1])
        else:
            self._ssl = None
        self._port = port
        self.keep_alive = keep_alive
        self.rate_limit = rate_limit
        self.idle_timeout = idle_timeout
        self.send_timeout = send_timeout
        self.verbose = verbose
        self._files = {}
        self._rules = []
        self._log = []
        self._injected = collections.Counter()
        self.tls_errors = []
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._active_requests = 0
        self._active_connections = 0
        self._max_requests = 0
        self._max_connections = 0
        self._next_conn_id = 0
        self._sockets = set()
        self._threads = set()
        self._stopping = threading.Event()
        self._listener = None
        self._accept_thread = None

    # Files

    def add_file(self, name, size, seed=1):
        content = Content(size, seed)
        with self._lock:
            self._files[self._path(name)] = content
        return content

    def content(self, name):
        with self._lock:
            return self._files[self._path(name)]

    def expected_bytes(self, name, start=0, end=None):
        """Bytes [start, end) of the file, end clamped to its size."""
        c = self.content(name)
        end = c.size if end is None else min(end, c.size)
        return c.read(start, end) if start < end else b""

    def write_file(self, name, path):
        self.content(name).write_to(path)

    def sha256(self, name):
        return self.content(name).sha256()

    def first_mismatch(self, name, path):
        return self.content(name).first_mismatch(path)

    @staticmethod
    def _path(name):
        return name if name.startswith("/") else "/" + name

    # Rules

    def add_rule(self, path=None, range_first=None, first_k=None, match=None,
                 name=None, **fault):
        rule = Rule(path, range_first, first_k, match, name, **fault)
        with self._lock:
            self._rules.append(rule)
        return rule

    def remove_rule(self, rule):
        with self._lock:
            self._rules.remove(rule)

    def clear_rules(self):
        with self._lock:
            self._rules.clear()

    def _take_rule(self, req):
        with self._lock:
            for rule in self._rules:
                if rule.first_k is not None and rule.hits >= rule.first_k:
                    continue
                if rule.matches(req):
                    rule.hits += 1
                    return rule
        return None

    # Log

    @property
    def requests(self):
        with self._lock:
            return list(self._log)

    @property
    def max_concurrent(self):
        """Most requests in progress at once since the last reset_log()."""
        with self._lock:
            return self._max_requests

    @property
    def max_connections(self):
        with self._lock:
            return self._max_connections

    @property
    def injected(self):
        with self._lock:
            return dict(self._injected)

    def reset_log(self):
        with self._lock:
            self._log.clear()
            self._injected.clear()
            self.tls_errors.clear()
            self._max_requests = self._active_requests
            self._max_connections = self._active_connections

    def wait_idle(self, timeout=10.0, connections=False):
        """Waits until no request (or also no connection) is in progress."""
        deadline = time.monotonic() + timeout
        with self._idle:
            while self._active_requests or (
                    connections and self._active_connections):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._idle.wait(left)
        return True

    # Life cycle

    @property
    def port(self):
        return self._listener.getsockname()[1]

    def url(self, path="/", host=None):
        scheme = "https" if self._ssl else "http"
        if host is None:
            host = "localhost" if self._ssl else "127.0.0.1"
        return f"{scheme}://{host}:{self.port}{self._path(path)}"

    def start(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self._port))
        listener.listen(128)
        listener.settimeout(0.2)
        self._listener = listener
        self._accept_thread = threading.Thread(
            target=self._accept_loop, name="testserver-accept", daemon=True)
        self._accept_thread.start()
        return self

    def stop(self):
        self._stopping.set()
        with self._lock:
            rules = list(self._rules)
        for rule in rules:
            if rule.gather is not None:
                rule.gather.abort()
        if self._accept_thread:
            self._accept_thread.join(5)
        if self._listener:
            self._listener.close()
        with self._lock:
            sockets = list(self._sockets)
            threads = list(self._threads)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in threads:
            thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._next_conn_id += 1
                conn_id = self._next_conn_id
                self._active_connections += 1
                self._max_connections = max(self._max_connections,
                                            self._active_connections)
                self._sockets.add(sock)
                thread = threading.Thread(
                    target=self._serve_connection, args=(sock, peer, conn_id),
                    name=f"testserver-conn-{conn_id}", daemon=True)
                self._threads.add(thread)
            thread.start()

    # One connection

    def _serve_connection(self, raw_sock, peer, conn_id):
        sock = raw_sock
        end = "close"
        try:
            raw_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            raw_sock.settimeout(self.idle_timeout)
            if self._ssl:
                sock = self._ssl.wrap_socket(raw_sock, server_side=True,
                                             do_handshake_on_connect=False)
                with self._lock:
                    self._sockets.discard(raw_sock)
                    self._sockets.add(sock)
                try:
                    sock.settimeout(10.0)
                    sock.do_handshake()
                except (OSError, ssl.SSLError) as e:
                    with self._lock:
                        self.tls_errors.append(f"{type(e).__name__}: {e}")
                    end = "abort"
                    return
            buf = b""
            while not self._stopping.is_set():
                sock.settimeout(self.idle_timeout)
                head, buf = self._read_head(sock, buf)
                if head is None:
                    end = "abort" if buf is None else "close"
                    return
                end = self._handle(sock, Request(head, conn_id, peer))
                if end != "keep":
                    return
        finally:
            self._close(sock, end)
            with self._lock:
                self._sockets.discard(sock)
                self._sockets.discard(raw_sock)
                self._threads.discard(threading.current_thread())
                self._active_connections -= 1
                self._idle.notify_all()

    def _read_head(self, sock, buf):
        """(head, rest); (None, b"") at end of stream; (None, None): error."""
        while True:
            for sep in (b"\r\n\r\n", b"\n\n"):
                i = buf.find(sep)
                if i >= 0:
                    return buf[:i + len(sep)], buf[i + len(sep):]
            if len(buf) > 65536:
                return None, None
            try:
                data = sock.recv(65536)
            except (OSError, ssl.SSLError):
                return None, None
            if not data:
                return None, b""
            buf += data

    def _close(self, sock, end):
        try:
            if end == "rst":
                self._drain(sock)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
            elif end == "fin":
                # shutdown() on an SSLSocket skips close_notify: a cut body.
                sock.shutdown(socket.SHUT_WR)
            elif end in ("close", "keep") and isinstance(sock, ssl.SSLSocket):
                sock.settimeout(1.0)
                sock.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass
        try:
            sock.close()
        except OSError:
            pass

    def _drain(self, sock, timeout=2.0):
        """Waits until the send queue is empty, so RST does not eat data."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            raw = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4)
            queued = struct.unpack("i", raw)[0]
            if queued == 0:
                return
            time.sleep(0.005)

    def _handle(self, sock, req):
        with self._lock:
            self._active_requests += 1
            req.concurrent = self._active_requests
            req.connections = self._active_connections
            self._max_requests = max(self._max_requests, req.concurrent)
            self._log.append(req)
        # After the count, so that a rule's match sees req.concurrent.
        rule = self._take_rule(req) if req.valid else None
        req.rule = rule
        try:
            plan = self._plan(req, rule)
            req.fault = plan.label
            if plan.label:
                with self._lock:
                    self._injected[plan.label] += 1
            if plan.silent:
                self._stopping.wait(plan.silent)
            if plan.no_response or plan.silent:
                return plan.end
            if plan.delay:
                self._stopping.wait(plan.delay)
            if plan.rate:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF,
                                max(4096, min(CHUNK, plan.rate // 10)))
            sock.settimeout(self.send_timeout)
            req.status = plan.status
            sock.sendall(plan.head_bytes())
            if req.method != "HEAD":
                return self._send_body(sock, req, plan) or plan.end
            return plan.end
        except (OSError, ssl.SSLError) as e:
            req.error = f"{type(e).__name__}: {e}"
            return "abort"
        finally:
            req.end = time.monotonic()
            with self._lock:
                self._active_requests -= 1
                self._idle.notify_all()
            if self.verbose:
                print(f"{req.request_line!r} range={req.range!r} -> "
                      f"{req.status} {req.body_sent}B fault={req.fault}",
                      file=sys.stderr, flush=True)

    def _send_body(self, sock, req, plan):
        """Sends the body; an end action when it stops early, else None."""
        limit = plan.send_count
        stall_at, stall_s = plan.stall if plan.stall else (None, 0)
        gather_at = limit if plan.gather else None
        step = CHUNK
        if plan.rate:
            step = max(1024, min(CHUNK, plan.rate // 50))
        t0 = time.monotonic()
        pos = 0
        while True:
            if gather_at is not None and pos >= gather_at:
                gather_at = None
                self._gather(plan.gather)
            if stall_at is not None and pos >= stall_at:
                self._stopping.wait(stall_s)
                stall_at = None
                if plan.stall_close:
                    return plan.abrupt
            if self._stopping.is_set():
                return "abort"
            if pos >= limit:
                return None
            n = min(step, limit - pos)
            if stall_at is not None:
                n = min(n, stall_at - pos)
            if plan.rate:
                due = t0 + pos / plan.rate
                now = time.monotonic()
                if due > now:
                    self._stopping.wait(due - now)
            sock.sendall(plan.piece(pos, pos + n))
            pos += n
            req.body_sent = pos

    @staticmethod
    def _gather(barrier):
        """Waits for the others; a wait that runs out lets all go on."""
        try:
            barrier.wait(MAX_STALL)
        except threading.BrokenBarrierError:
            barrier.reset()

    def _plan(self, req, rule):
        plan = _Plan()
        fault = dict(rule.fault) if rule else {}
        plan.label = rule.name if rule else None
        content = self._files.get(req.path)
        first, last, total = 0, -1, None
        content_range = None
        if not req.valid:
            plan.status = 400
        elif req.method not in ("GET", "HEAD"):
            plan.status = 501
        elif content is None:
            plan.status = 404
        if plan.status != 200:
            plan.body = f"{plan.status} {_reason(plan.status)}\n".encode()
            nominal = len(plan.body)
        else:
            total = content.size
            rng = None if fault.get("ignore_range") else _parse_range(
                req.range, total)
            if rng is None:
                first, last = 0, total - 1
            elif rng == _UNSATISFIABLE:
                plan.status = 416
                content_range = f"bytes */{total}"
                m = re.fullmatch(r"bytes=(\d*)-(\d*)", req.range)
                first = int(m.group(1) or 0)
                last = int(m.group(2)) if m.group(2) else total - 1
            else:
                plan.status = 206
                first, last = rng
                content_range = f"bytes {first}-{last}/{total}"
            if plan.status != 416:
                plan.content = content
                plan.offset = first
            nominal = last - first + 1 if plan.status != 416 else 0
        if "random" in fault:
            plan.label, drawn = rule.draw(nominal)
            fault = drawn

        plan.headers = [["Server", "e2e-testserver"],
                        ["Content-Type", "application/octet-stream"
                         if content is not None else "text/plain"]]
        if content is not None:
            plan.headers.append(["Accept-Ranges", "bytes"])
        if "status" in fault:
            plan.status = fault["status"]
            if not 200 <= plan.status < 300:
                plan.content = None
                plan.body = f"{plan.status} {_reason(plan.status)}\n".encode()
                content_range = None
        if "body" in fault:
            plan.content = None
            plan.body = fault["body"]
        if plan.content is None:
            nominal = len(plan.body)
        if "content_range" in fault:
            value = fault["content_range"]
            content_range = value(first, last, total) if callable(value) \
                else value
        if fault.get("no_content_range"):
            content_range = None
        if content_range is not None:
            plan.headers.append(["Content-Range", content_range])

        count = nominal + fault.get("extra_bytes", 0)
        count = max(0, count - fault.get("short_bytes", 0))
        length = count
        short_close = fault.get("short_mode", "close") == "close"
        if "short_bytes" in fault and short_close:
            length = nominal
        breaks_framing = False
        if "extra_bytes" in fault and fault.get("extra_mode") == "close":
            length = None
            breaks_framing = True
        if "content_length" in fault:
            length = fault["content_length"]
            if isinstance(length, int):
                count = min(count, max(0, length))
            breaks_framing = True
        if fault.get("no_content_length"):
            length = None
            breaks_framing = True
        if length is not None:
            plan.headers.append(["Content-Length", str(length)])
        if "drop_after" in fault:
            count = min(count, fault["drop_after"])
        plan.send_count = count if req.method != "HEAD" else 0

        plan.abrupt = fault.get("drop_mode", "fin")
        if ("drop_after" in fault or "no_response" in fault
                or "silent" in fault):
            plan.end = plan.abrupt
        elif "short_bytes" in fault and short_close:
            plan.end = "fin"
        elif breaks_framing or not self._may_keep_alive(req):
            plan.end = "close"
        else:
            plan.end = "keep"
        if "gather" in fault:
            plan.gather = rule.gather
        if "stall" in fault:
            plan.stall = fault["stall"]
            if fault.get("stall_then") == "close":
                plan.stall_close = True
                if plan.end == "keep":
                    plan.end = "close"
        plan.headers.append(
            ["Connection", "keep-alive" if plan.end == "keep" else "close"])
        for name, value in fault.get("headers", {}).items():
            plan.set_header(name, value)
        for name in fault.get("remove_headers", ()):
            plan.set_header(name, None)
        plan.rate = fault.get("rate_limit", self.rate_limit)
        plan.delay = fault.get("delay", 0)
        plan.no_response = bool(fault.get("no_response"))
        plan.silent = fault.get("silent", 0)
        return plan

    def _may_keep_alive(self, req):
        if not self.keep_alive or req.version != "HTTP/1.1":
            return False
        return (req.header("Connection") or "").lower() != "close"


def _parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text.upper())
    if not m:
        raise argparse.ArgumentTypeError(f"bad size {text!r}")
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]


def _parse_file(text):
    parts = text.split(":")
    if len(parts) not in (2, 3) or not parts[0]:
        raise argparse.ArgumentTypeError("expected NAME:SIZE[:SEED]")
    seed = int(parts[2]) if len(parts) == 3 else 1
    return parts[0], _parse_size(parts[1]), seed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--file", action="append", type=_parse_file,
                        default=[], metavar="NAME:SIZE[:SEED]")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate-limit", type=_parse_size, default=None,
                        metavar="BPS", help="per-connection bytes per second")
    parser.add_argument("--keep-alive", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)

    srv = TestServer(tls=args.tls, port=args.port, keep_alive=args.keep_alive,
                     rate_limit=args.rate_limit, verbose=args.verbose)
    for name, size, seed in args.file:
        srv.add_file(name, size, seed)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    srv.start()
    print(f"PORT {srv.port}", flush=True)
    while not done.wait(0.5):
        pass
    srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
