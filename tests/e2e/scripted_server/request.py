"""One request as received, and what was sent back.

Request log (srv.requests, a list of Request objects, in order of arrival)
    method, target (path with query), path, version, request_line (raw,
    without CRLF), header_lines (raw), raw_head (bytes as received), headers
    [(name, value)], header(name), range (raw value or None), range_first,
    user_agent, start, end (time.monotonic), concurrent (requests in progress
    at its start, itself included), connections (open connections then),
    conn_id, status, body_sent, fault (label or None), rule, error.
"""

import re
import time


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
