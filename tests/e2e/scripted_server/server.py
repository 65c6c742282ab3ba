"""The server: files, rules, the request log, and one thread per connection.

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
    it, clean responses keep the connection open. rate_limit (bytes/s)
    paces every body unless a rule sets its own.
"""

import collections
import socket
import ssl
import sys
import threading
import time

from . import connection
from .content import Content
from .faults import MAX_STALL, Rule
from .request import Request
from .response import plan_response

CHUNK = 256 << 10


class TestServer:
    """Threaded HTTP/1.1 server on 127.0.0.1; see this module's docstring."""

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
                head, buf = connection.read_head(sock, buf)
                if head is None:
                    end = "abort" if buf is None else "close"
                    return
                end = self._handle(sock, Request(head, conn_id, peer))
                if end != "keep":
                    return
        finally:
            connection.close(sock, end)
            with self._lock:
                self._sockets.discard(sock)
                self._sockets.discard(raw_sock)
                self._threads.discard(threading.current_thread())
                self._active_connections -= 1
                self._idle.notify_all()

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
            plan = plan_response(req, rule, self._files.get(req.path),
                                 self._may_keep_alive(req),
                                 self.rate_limit)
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

    def _may_keep_alive(self, req):
        if not self.keep_alive or req.version != "HTTP/1.1":
            return False
        return (req.header("Connection") or "").lower() != "close"
