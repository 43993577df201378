"""Query flood, run as its own process so that it does not slow the measuring one.

Usage: flood.py PORT SOURCES SECONDS SEED
Each source address (comma-separated) opens one link, completes the handshake
and then writes query descriptors, each with its own id, as fast as the servent
takes them, reading and dropping whatever comes back. Prints one JSON line:
the links that completed the handshake and the queries written.
"""
import json
import selectors
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, sys.path[0])
from harness import QUERY, descriptor, handshaken_link, query_payload  # noqa: E402

BATCH = 256


def main():
    port, sources, seconds, seed = (int(sys.argv[1]), sys.argv[2].split(","),
                                    float(sys.argv[3]), int(sys.argv[4]))
    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))
    payload = query_payload("zzqx torture flood")
    links = []
    for source in sources:
        try:
            links.append(handshaken_link(port, source, timeout=30))
        except (OSError, ValueError, EOFError, TimeoutError):
            pass
    sel = selectors.DefaultSelector()
    state = {}
    for number, link in enumerate(links):
        link.sock.setblocking(False)
        sel.register(link.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, number)
        state[number] = [b"", 0]  # unsent bytes, queries built
    sent = 0
    end = time.monotonic() + seconds
    while not stop[0] and time.monotonic() < end and state:
        for key, events in sel.select(timeout=0.2):
            s, number = key.fileobj, key.data
            if number not in state:
                continue
            try:
                if events & selectors.EVENT_READ and not s.recv(1 << 18):
                    raise ConnectionResetError
                if events & selectors.EVENT_WRITE:
                    pending, built = state[number]
                    if not pending:
                        pending = b"".join(
                            descriptor(QUERY, payload, ttl=7,
                                       ident=struct.pack("<IIQ", seed, number, built + i))
                            for i in range(BATCH))
                        built += BATCH
                    n = s.send(pending)
                    sent += n
                    state[number] = [pending[n:], built]
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
                del state[number]
    queries = sent // (23 + len(payload))
    print(json.dumps({"links": len(links), "queries": queries}), flush=True)
    for link in links:
        link.close()


if __name__ == "__main__":
    main()
