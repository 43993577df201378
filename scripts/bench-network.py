#!/usr/bin/env python3
"""Ultrapeers against the 0.4 flood, on an emulated network of real programs.

Runs tests/network/emulate.py three times with the same seed (the same
files, the same searching nodes, the same searched names): once in
ultrapeer mode (a tenth of the nodes ultrapeers, each leaf linked to three
of them), then in flood mode (every node plain 0.4) twice: with about four
random links a node, as a 0.4 node had, and over exactly the links of
ultrapeer mode. Prints ultrapeer mode beside each flood with the ratios
ultrapeer/flood: messages per search, the share of searches that found the
file, results, memory and CPU.

  scripts/bench-network.py [--nodes N] [--seed S] [--searches S]
                           [--json-dir DIR] [emulate.py options...]

Default 300 nodes (30 ultrapeers, 270 leaves); a run takes several minutes.
Needs no root where the system lets a user make a private network namespace
(emulate.py exits 77 where not). Uses the program in $QV_BUILD_DIR (default:
build).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EMULATE = os.path.join(ROOT, "tests", "network", "emulate.py")


def run_mode(mode, args, extra, folder, graph="classic"):
    name = mode if graph == "classic" else f"{mode}-{graph}"
    out = os.path.join(folder, f"{name}.json")
    command = [sys.executable, EMULATE, "--mode", mode, "--nodes", str(args.nodes),
               "--seed", str(args.seed), "--searches", str(args.searches),
               "--time-limit", str(args.time_limit), "--json", out] + extra
    if mode == "flood":
        command += ["--flood-graph", graph]
    print(f"== {mode}: {' '.join(command[1:])}", file=sys.stderr, flush=True)
    status = subprocess.run(command).returncode
    if status != 0:
        sys.exit(f"emulate.py in {mode} mode ended with status {status}")
    with open(out) as f:
        return json.load(f)


def table(up, flood):
    def get(r, path):
        for key in path.split("."):
            r = r.get(key) if isinstance(r, dict) else None
        return r

    def ratio(a, b):
        return "-" if a is None or b in (None, 0) else f"{a / b:.3f}"

    def show(v, form):
        return "-" if v is None else format(v, form)

    rows = [
        ("nodes up", "nodes_up", "d", False),
        ("links up", "links_up", "d", False),
        ("links planned", "links_planned", "d", False),
        ("found, files on >= 1% of nodes", "common.found_share", ".1%", True),
        ("found, all searches", "all.found_share", ".1%", True),
        ("results per search", "all.results_per_search", ".2f", True),
        ("messages per node per search", "messages_per_node_per_search", ".2f", True),
        ("messages per search", "messages_per_search", ".1f", True),
        ("  less background", "messages_per_search_less_background", ".1f", True),
        ("background messages/s", "background_messages_per_second", ".1f", False),
        ("queries per search", "queries_per_search", ".1f", True),
        ("hits per search", "hits_per_search", ".1f", True),
        ("bytes per node per search", "bytes_per_node_per_search", ".0f", True),
        ("query bytes per search", "query_bytes_per_search", ".0f", True),
        ("first result median (s)", "all.first_result_median_s", ".3f", False),
        ("first result p90 (s)", "all.first_result_p90_s", ".3f", False),
        ("VmRSS max (KiB)", "rss_kib_max", "d", True),
        ("VmRSS median (KiB)", "rss_kib_median", ".0f", True),
        ("CPU s, all nodes", "cpu_s_total", ".1f", True),
        ("CPU s, search phase", "cpu_s_search_phase_total", ".1f", True),
        ("seconds, whole run", "seconds.total", ".1f", False),
    ]
    lines = [f"{'':34}{'ultrapeer':>12}{'flood':>12}{'ratio':>9}"]
    for label, path, form, with_ratio in rows:
        a, b = get(up, path), get(flood, path)
        lines.append(f"{label:34}{show(a, form):>12}{show(b, form):>12}"
                     f"{ratio(a, b) if with_ratio else '':>9}")
    probe_up, probe_flood = up.get("probe") or {}, flood.get("probe") or {}
    reach = ["{}/{}".format(len(r.get("leaves_reached", [])), r.get("leaves_checked", 0))
             for r in (up.get("probe") or {}, flood.get("probe") or {})]
    lines.append(f"{'probe reached (leaves / nodes)':34}{reach[0]:>12}{reach[1]:>12}")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--nodes", type=int, default=300)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--searches", type=int, default=40)
    p.add_argument("--time-limit", type=float, default=1200.0,
                   help="seconds for each mode's run (default 1200)")
    p.add_argument("--json-dir", help="keep both runs' results here")
    args, extra = p.parse_known_args()
    folder = args.json_dir or tempfile.mkdtemp(prefix="quorvane-bench-network-")
    os.makedirs(folder, exist_ok=True)
    try:
        up = run_mode("ultrapeer", args, extra, folder)
        flood = run_mode("flood", args, extra, folder)
        same = run_mode("flood", args, extra, folder, "same")
    finally:
        if not args.json_dir:
            for name in ("ultrapeer", "flood", "flood-same"):
                try:
                    os.remove(os.path.join(folder, f"{name}.json"))
                except OSError:
                    pass
            os.rmdir(folder)
    print(f"{args.nodes} nodes ({up['ultrapeers']} ultrapeers in ultrapeer mode), seed "
          f"{args.seed}, {args.searches} searches")
    print("against the flood over about 4 random links a node:")
    print(table(up, flood))
    print("against the flood over the same links as ultrapeer mode:")
    print(table(up, same))


if __name__ == "__main__":
    main()
