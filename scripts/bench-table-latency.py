#!/usr/bin/env python3
"""How soon a leaf's new file can be found through its ultrapeer.

Three headless programs on 127.0.0.1: an ultrapeer ("ultrapeer=always")
and two leaves linked to it. Each round writes a new file into one leaf's
share folder, presses Rescan on its Config page, and searches for the new
word from the other leaf every --every seconds until a result names the
file: the time printed runs from the press to that search. The leaf's
rescan, its new query routing table and the ultrapeer's routing by it all
lie on that path.

  scripts/bench-table-latency.py [--rounds N] [--every S]

Uses the program in $QV_BUILD_DIR (default: build); everything lives in a
temporary folder that is removed at the end.
"""
import argparse
import importlib.util
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_found = importlib.util.spec_from_file_location("bench_swarm", os.path.join(HERE, "bench-swarm.py"))
bench_swarm = importlib.util.module_from_spec(_found)
_found.loader.exec_module(bench_swarm)
Servent = bench_swarm.Servent

SEARCH_FIELD, SEARCH_BUTTON, RESCAN = 1026, 1027, 1030
WORDS = ["narwhal", "beluga", "orca", "dugong", "manatee", "walrus", "porpoise", "sperm"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--every", type=float, default=0.1)
    args = p.parse_args()
    if not 1 <= args.rounds <= len(WORDS):
        p.error(f"--rounds from 1 to {len(WORDS)}")
    work = tempfile.mkdtemp(prefix="quorvane-table-latency-")
    servents = []
    try:
        up = Servent(os.path.join(work, "up"), "ultrapeer=always\n")
        sharer = Servent(os.path.join(work, "sharer"), "ultrapeer=never\nextlist=mp3\n")
        searcher = Servent(os.path.join(work, "searcher"), "ultrapeer=never\n")
        servents = [up, sharer, searcher]
        port = up.port()
        for leaf in (sharer, searcher):
            leaf.port()
            leaf.command(f"set gnutellaNet 1018 127.0.0.1:{port}")
            leaf.command("press gnutellaNet Add")
        for leaf in (sharer, searcher):
            leaf.wait_for(lambda leaf=leaf: any("\tOK" in line
                                                for line in leaf.command("show gnutellaNet")),
                          20, "the leaf's link")

        def found(word):
            searcher.command(f"set Search {SEARCH_FIELD} {word}")
            searcher.command(f"press Search {SEARCH_BUTTON}")
            end = time.time() + args.every
            while True:
                rows = searcher.command("get Search ResultList")
                if any(word in row and ".mp3" in row for row in rows):
                    return True
                if time.time() >= end:
                    return False
                time.sleep(0.01)

        for word in WORDS[:args.rounds]:
            if found(word):
                sys.exit(f"'{word}' found before it was shared")
            name = os.path.join(work, "sharer", "share", f"{word} song.mp3")
            with open(name, "wb") as f:
                f.write(word.encode() * 1000)
            pressed = time.time()
            sharer.command(f"press Config {RESCAN}")
            while not found(word):
                if time.time() - pressed > 30:
                    sys.exit(f"'{word}' not found within 30 s of the rescan")
            print(f"{word}: found {time.time() - pressed:.2f} s after Rescan was pressed "
                  f"(searching every {args.every} s)")
    finally:
        for servent in servents:
            servent.quit()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
