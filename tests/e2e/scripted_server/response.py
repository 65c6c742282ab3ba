"""What one response sends: status, headers, body and how it ends.

Responses
    No Range: 200 with Content-Length. "Range: bytes=A-B", "bytes=A-" or
    "bytes=-N": 206 with "Content-Range: bytes A-B/TOTAL" (B clamped to
    TOTAL-1). A first byte at or past TOTAL, or any range of an empty file:
    416 with "Content-Range: bytes */TOTAL" (an empty file answers a probe
    with 416: add ignore_range for a 200). Any other Range value (another
    unit, several ranges, B < A, stray blanks) is ignored: 200. Unknown path:
    404; methods other than GET and HEAD: 501.
"""

import http
import re

from .ranges import UNSATISFIABLE, parse_range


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


def plan_response(req, rule, content, may_keep_alive, rate_limit):
    """The plan of the response to req, with rule applied (or None);
    content is the file at its path, or None."""
    plan = _Plan()
    fault = dict(rule.fault) if rule else {}
    plan.label = rule.name if rule else None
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
        rng = None if fault.get("ignore_range") else parse_range(
            req.range, total)
        if rng is None:
            first, last = 0, total - 1
        elif rng == UNSATISFIABLE:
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
    elif breaks_framing or not may_keep_alive:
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
    plan.rate = fault.get("rate_limit", rate_limit)
    plan.delay = fault.get("delay", 0)
    plan.no_response = bool(fault.get("no_response"))
    plan.silent = fault.get("silent", 0)
    return plan
