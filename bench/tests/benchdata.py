"""Samples and scenarios made up for the tests of the report's parts."""

from ostrel_bench.measured import Sample
from ostrel_bench.scenarios import Scenario


def sample(wall, inner=None, ok=True, requests=1, served=0):
    return Sample(wall=wall, cpu=0.5, wine_cpu=None, inner=inner,
                  requests=requests, served=served, ok=ok,
                  note="" if ok else "exit 1")


def scenario(name, location, samples, verified=None):
    """samples: {tool: [Sample, ...]} in the order the table lists them."""
    sc = Scenario(name, f"title of {name}", location, list(samples), "/none")
    sc.samples = dict(samples)
    sc.verified = verified or {tool: "ok" for tool in samples}
    return sc
