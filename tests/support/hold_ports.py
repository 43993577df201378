"""Holds ports on 127.0.0.1 for a shell script: prints N ports, one a line,
each bound (with SO_REUSEADDR, never listening) so that the server the script
tells it to can listen there and nobody else is given it, and holds them until
its standard input ends (the script's coprocess pipe closes when it exits).

    coproc HOLDER { exec python3 hold_ports.py N; }
    read -r port <&"${HOLDER[0]}"
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import held_port  # noqa: E402


def main():
    count = int(sys.argv[1])
    for _ in range(count):
        print(held_port(servent_listens=True), flush=True)
    sys.stdin.read()  # until the script ends


if __name__ == "__main__":
    main()
