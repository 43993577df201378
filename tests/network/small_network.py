#!/usr/bin/env python3
"""A small emulated network of real programs in ultrapeer mode.

Usage: small_network.py PROGRAM

Thirty headless programs, three ultrapeers and twenty-seven leaves, share
files of a made-up vocabulary and are searched from leaves (see
emulate.py): once with each leaf linked to three ultrapeers, once to one.
Each time it checks that every node came up and every planned link with
it, that at least 90% of the searches for files held by at least 1% of the
nodes found the file, and that a query whose words no node shares reached
every ultrapeer but no leaf. Exits 0 when all hold, 1 with the reasons
otherwise, 77 when no private network namespace can be made.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulate  # noqa: E402


# Each leaf linked to three ultrapeers (with three, to all of them), then
# to one only: a leaf's search must then cross from its ultrapeer to the
# others to find what their leaves share.
CASES = [("each leaf linked to 3 ultrapeers", 3, 7),
         ("each leaf linked to 1 ultrapeer", 1, 8)]


def check(r):
    """What went wrong in one run, as sentences."""
    failures = []
    if r["nodes_up"] != r["nodes"]:
        failures.append(f"only {r['nodes_up']} of {r['nodes']} nodes are running")
    if r["ultrapeers"] != 3:
        failures.append(f"{r['ultrapeers']} ultrapeers planned, not 3")
    if r["links_up"] != r["links_planned"] or r["nodes_short_of_links"]:
        failures.append(f"{r['links_up']} of {r['links_planned']} links up; nodes short of "
                        f"their links: {r['nodes_short_of_links']}")
    common = r["common"]
    if common["searches"] == 0:
        failures.append("no search was for a file held by 1% of the nodes")
    elif common["found_share"] < 0.9:
        missed = [s["name"] for s in r["searches"] if s["common"] and not s["found"]]
        failures.append(f"{common['found_share'] * 100:.0f}% of the searches found the file "
                        f"(at least 90% expected); not found: {missed}")
    probe = r["probe"]
    if probe["leaves_reached"]:
        failures.append(f"the query '{probe['query']}', whose words no node shares, reached "
                        f"leaves {probe['leaves_reached']}")
    # Three ultrapeers are all linked to each other: a query from any leaf
    # reaches every one of them, whatever it finds.
    if len(probe["ultrapeers_reached"]) != r["ultrapeers"]:
        failures.append(f"the query '{probe['query']}' reached ultrapeers "
                        f"{probe['ultrapeers_reached']} only, not all {r['ultrapeers']}")
    if probe["results"]:
        failures.append(f"the query '{probe['query']}' had {probe['results']} results")
    for node, line in r["sanitizer_reports"].items():
        failures.append(f"node {node}'s standard error holds a sanitizer report: {line}")
    return failures


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    failures = []
    for label, leaf_links, seed in CASES:
        print(f"== {label}", flush=True)
        args = emulate.parse_args([
            "--nodes", "30", "--ultrapeers-share", "0.1", "--mode", "ultrapeer",
            "--leaf-links", str(leaf_links), "--searches", "24", "--seed", str(seed),
            "--time-limit", "55", "--link-wait", "20", "--program", sys.argv[1]])
        try:
            r = emulate.emulate(args)
        except emulate.HarnessError as e:
            failures.append(f"{label}: {e}")
            continue
        emulate.print_results(r)
        failures += [f"{label}: {f}" for f in check(r)]
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
