#!/usr/bin/env python3
"""A small emulated network of real programs in ultrapeer mode.

Usage: small_network.py PROGRAM

Thirty headless programs, three ultrapeers and twenty-seven leaves each
linked to three of them, share files of a made-up vocabulary and are
searched from leaves (see emulate.py). It checks that every node came up
and every planned link with it, that at least 90% of the searches for files
held by at least 1% of the nodes found the file, and that a query whose
words no node shares reached the ultrapeers but no leaf. Exits 0 when all
hold, 1 with the reasons otherwise, 77 when no private network namespace
can be made.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulate  # noqa: E402


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    args = emulate.parse_args(["--nodes", "30", "--ultrapeers-share", "0.1", "--mode",
                               "ultrapeer", "--searches", "30", "--seed", "7",
                               "--time-limit", "120", "--link-wait", "30",
                               "--program", sys.argv[1]])
    try:
        r = emulate.emulate(args)
    except emulate.HarnessError as e:
        sys.exit(f"FAILED: {e}")
    emulate.print_results(r)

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
    if not probe["ultrapeers_reached"]:
        failures.append(f"the query '{probe['query']}' reached no ultrapeer: it proves nothing")
    if probe["results"]:
        failures.append(f"the query '{probe['query']}' had {probe['results']} results")
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
