"""The tools and scenarios by name: which runs where, and their labels."""

SCENARIOS = ["open", "limited", "resume", "merge"]
DOWNLOAD_TOOLS = ["ostrel-16", "ostrel-auto", "winhttp-16", "curl", "wget",
                  "aria2c", "axel"]
# Unthrottled, where writing to disk under Wine costs time, the loop also
# runs into part files, like the DLL's fetch phase.
OPEN_TOOLS = DOWNLOAD_TOOLS[:3] + ["winhttp-16-parts"] + DOWNLOAD_TOOLS[3:]
# axel's state file has no documented format to start it from half a file.
RESUME_TOOLS = ["ostrel-16", "ostrel-auto", "curl", "wget", "aria2c"]
MERGE_TOOLS = ["cat", "ostrel-merge", "ostrel-get-all"]
PEERS = {"curl", "wget", "aria2c", "axel", "cat"}
SINGLE_STREAM = {"curl", "wget"}
LOOPS = ("winhttp-16", "winhttp-16-parts")
# With a baseline, these also run with the baseline's DLL and merge_bench,
# as TOOL + BEFORE, right after TOOL in every round.
BEFORE = "-before"
BASELINE_TOOLS = ("ostrel-16", "ostrel-merge", "ostrel-get-all")
# What the ratios need (bench/run --ratios).
RATIO_TOOLS = ["ostrel-16", "winhttp-16-parts", "axel", "aria2c", "cat",
               "ostrel-merge"]
# The downloads sampled every 100 ms, outside the medians.
SAMPLED_TOOLS = ("ostrel-16", "ostrel-auto")

LABELS = {
    "ostrel-16": "ostrel, 16 workers",
    "ostrel-auto": "ostrel, automatic",
    "winhttp-16": "bare WinHTTP loop, 16 streams",
    "winhttp-16-parts": "bare WinHTTP loop, 16 streams, into part files",
    "curl": "curl",
    "wget": "wget",
    "aria2c": "aria2c -x16 -s16 -k16M",
    "axel": "axel -n16",
    "cat": "cat of the parts",
    "ostrel-merge": "ostrel MergeParts alone",
    "ostrel-get-all": "ostrel get, all parts present",
}
LABELS.update({t + BEFORE: LABELS[t] + " (before)" for t in BASELINE_TOOLS})


def with_baseline(tools, before):
    """Each baseline tool followed by its "before" run, when there is one."""
    out = []
    for tool in tools:
        out.append(tool)
        if before is None or tool not in BASELINE_TOOLS:
            continue
        if tool == "ostrel-merge" and before.merge is None:
            continue
        out.append(tool + BEFORE)
    return out


def limit_label(rate):
    return f"limit_rate {rate} per connection"


def server_label(location, rate):
    """How a table names an nginx location."""
    return "unthrottled" if location == "open" else limit_label(rate)
