"""Medians and per-round ratios of a scenario's samples, and how a figure
is printed."""

import statistics


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}"


def measure(sample, kind):
    return sample.inner if kind == "inner" else sample.wall


def median_of(sc, tool, kind):
    return median([measure(s, kind) for s in sc.samples.get(tool, [])
                   if s.ok])


def per_round(sc, tool, kind, peer, peer_kind):
    """Run i of tool over run i of peer: the two ran in the same round."""
    ratios = []
    for a, b in zip(sc.samples.get(tool, []), sc.samples.get(peer, [])):
        x, y = measure(a, kind), measure(b, peer_kind)
        if a.ok and b.ok and x is not None and y:
            ratios.append(x / y)
    return ratios
