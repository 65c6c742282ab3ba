"""The Range header of a request as the server reads it."""

import re

UNSATISFIABLE = "unsatisfiable"


def parse_range(value, total):
    """(first, last), UNSATISFIABLE, or None when the Range is ignored."""
    if value is None:
        return None
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", value)
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):
        n = int(m.group(2))
        if n == 0 or total == 0:
            return UNSATISFIABLE
        return max(0, total - n), total - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else total - 1
    if m.group(2) and last < first:
        return None
    if first >= total:
        return UNSATISFIABLE
    return first, min(last, total - 1)
