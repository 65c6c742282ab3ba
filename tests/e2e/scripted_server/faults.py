"""Rules: which requests a fault applies to, and the faults they inject.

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
"""

import random
import threading

MAX_STALL = 30.0
# A silence must outlast a 30 s client timeout with room to spare, and still
# end on its own, so that no test server holds a connection for ever.
MAX_SILENCE = 120.0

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
    """A fault and the requests it applies to; see this module's docstring."""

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
