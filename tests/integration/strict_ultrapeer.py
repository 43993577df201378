#!/usr/bin/env python3
"""The real program as the leaf of a strict ultrapeer of today's network.

Usage: strict_ultrapeer.py PROGRAM

The scripted ultrapeer (127.0.0.1, deflate both ways) keeps the rules a
widely used servent of today keeps as an ultrapeer:
  - a query from a leaf whose first byte lacks the flag bit (0x80) is
    dropped as an ancient query;
  - a hit without the vendor trailer (four letters, an open-data length of
    at least 2, the flag bytes) before the servent id is dropped as spam;
  - a large file is fetched in 1 MiB ranges ("Range: bytes=a-b"), and any
    answer but "206" with exactly that Content-Range and Content-Length is
    taken as a server that ignores ranges.
It checks that the leaf's search reaches it flagged, that its flagged
queries are answered at the default speed and capped by their maximum
hits, that the hits carry our trailer and urns, that a hit it sends reaches
the leaf's result list, and that the chunked fetch (by /get/ and by urn)
gives the file byte for byte. Standard library only; exits 0 when every
check holds.
"""

import base64
import concurrent.futures
import hashlib
import os
import random
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, held_port  # noqa: E402
from leaf_link import (QUERY, QUERY_HIT, Ultrapeer, console, hit_parts,  # noqa: E402
                       query, query_hit, run_leaf)

CHUNK = 1 << 20
BIG = "field recording big.bin"
BIG_DATA = random.Random(21).randbytes(3 * CHUNK + 12345)
SONGS = {"first song.mp3": b"S" * 4000, "second song.mp3": b"T" * 6000}
FLAGS = b"\x80\x00"  # a modern query asking nothing in particular


def urn_of(data):
    return "urn:sha1:" + base64.b32encode(hashlib.sha1(data).digest()).decode()


class StrictUltrapeer(Ultrapeer):
    """Drops what today's ultrapeers drop, and counts it."""

    def __init__(self, listener):
        super().__init__(listener, "strict")
        self.dropped = []
        self.on_descriptor = self.accept

    def accept(self, d):
        if d[16] == QUERY and not d[23] & 0x80:
            self.dropped.append("ancient query format")
            return False
        if d[16] == QUERY_HIT:
            try:
                _, trailer = hit_parts(d)
            except ValueError:
                self.dropped.append("malformed hit")
                return False
            if len(trailer) < 7 or not trailer[:4].isalpha() or trailer[4] < 2:
                self.dropped.append(f"hit without a vendor trailer ({trailer!r})")
                return False
        return True

    def ask(self, qid, text, field=FLAGS):
        self.send(query(qid, text, field=field))
        self.wait_for(lambda: any(d[:16] == qid for d in self.of(QUERY_HIT)), 5)
        hits = [d for d in self.of(QUERY_HIT) if d[:16] == qid]
        return hits[0] if hits else None


def fetch_range(port, path, first, last):
    """One ranged GET on a connection of its own: (status line, headers,
    body), the body read up to the Content-Length the head gives."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as web:
        web.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: StrictDownloader\r\n"
                    f"Range: bytes={first}-{last}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = web.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        want = int(headers.get("content-length", "-1"))
        while want >= 0 and len(body) < want:
            chunk = web.recv(65536)
            if not chunk:
                break
            body += chunk
        return lines[0], headers, body


def chunked_fetch(port, path, size):
    """The file in 1 MiB ranges, as today's downloaders take it, each range
    on a connection of its own and all at once (every upload has a rate of
    its own); None when an answer breaks the rules (what broke them is
    printed)."""
    def fetch(first):
        last = min(first + CHUNK, size) - 1
        status, headers, body = fetch_range(port, path, first, last)
        ok = (status == "HTTP/1.1 206 Partial Content"
              and headers.get("content-range") == f"bytes {first}-{last}/{size}"
              and headers.get("content-length") == str(last - first + 1)
              and len(body) == last - first + 1)
        if not ok:
            print(f"range {first}-{last}: {status!r} {headers} {len(body)} bytes")
            return None
        return body

    with concurrent.futures.ThreadPoolExecutor() as pool:
        parts = list(pool.map(fetch, range(0, size, CHUNK)))
    return None if None in parts else b"".join(parts)


def main():
    program = os.path.abspath(sys.argv[1])
    box = tempfile.mkdtemp(prefix="quorvane-strict-")
    files = os.path.join(box, "files")
    os.mkdir(files)
    for name, data in list(SONGS.items()) + [(BIG, BIG_DATA)]:
        with open(os.path.join(files, name), "wb") as f:
            f.write(data)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = held_port(servent_listens=True)
    settings = (f"port={port}\nkeepupnet=1\ndatabasepath={files}\nextlist=mp3;bin\n"
                f"forceip=1\nforceip_addr=16777343\n")
    return run_leaf(program, box, settings, [f"127.0.0.1:{listener.getsockname()[1]}"],
                    lambda proc: run(proc, listener, port), "strict ultrapeer")


def run(proc, listener, port):
    up = StrictUltrapeer(listener)
    up.handshake(time.time() + 20)
    check(up.final == "GNUTELLA/0.6 200 OK", "the leaf links to the strict ultrapeer")
    # A connection to the leaf's port (its status page fetched) shows that
    # peers can reach it: its queries and hits below say nothing of push.
    status, _, _ = fetch_range(port, "/", 0, 0)
    check(status.startswith("HTTP/1.0 200"), f"the leaf's status page ({status!r})")

    # Our search reaches the ultrapeer flagged; its answer reaches our list.
    console(proc, "set Search 1026 field recording")
    console(proc, "press Search Search")
    check(up.wait_for(lambda: bool(up.of(QUERY)) or bool(up.dropped), 5),
          "the leaf's search reaches the ultrapeer")
    ours = up.of(QUERY)
    if ours:
        check(ours[0][23:25] == b"\x80\x00", f"with the flag bit and nothing else ({ours[0][23:25]!r})")
        up.send(query_hit(ours[0][:16], [(7, 1234, "field recording live.mp3", b"")],
                          bytes(range(16)), trailer=b"LIME\x02\x1c\x19"))
        deadline, status = time.time() + 5, ""
        while time.time() < deadline and "1 item(s) found" not in status:
            status = console(proc, "get Search 1036")
            time.sleep(0.05)
        check("1 item(s) found" in status, f"the ultrapeer's hit reaches the result list ({status!r})")

    # Flagged queries are answered at the default speed, with our trailer,
    # and no more results than their low nine bits ask for.
    hit = up.ask(os.urandom(16), "song")
    check(hit is not None, "a flagged query is answered at the default speed")
    if hit:
        results, trailer = hit_parts(hit)
        check(sorted(r[2] for r in results) == sorted(SONGS), f"both songs ({results})")
        check(trailer[:5] == b"QRVN\x02", f"the hit carries our vendor trailer ({trailer!r})")
        check(len(trailer) == 7 and trailer[5] & 0x01 == 0 and trailer[6] & 0x01,
              "push is meaningful and clear")
        check(trailer[5] & 0x04 and not trailer[6] & 0x04, "busy is meaningful and clear")
    capped = up.ask(os.urandom(16), "song", field=b"\x80\x01")
    check(capped is not None and len(hit_parts(capped)[0]) == 1,
          "a query asking for one result gets one")

    # The large file, by /get/ and by urn, in 1 MiB ranges once it is hashed.
    urn, index, deadline = None, None, time.time() + 20
    while urn is None and time.time() < deadline:
        big = up.ask(os.urandom(16), "recording")
        for i, size, name, ext in hit_parts(big)[0] if big else []:
            if name == BIG and size == len(BIG_DATA):
                index = i
                if ext.startswith(b"urn:sha1:"):
                    urn = ext.decode()
        if urn is None:
            time.sleep(0.2)
    check(urn == urn_of(BIG_DATA), f"the large file's hit carries its urn ({urn})")
    if index is not None:
        body = chunked_fetch(port, f"/get/{index}/{BIG.replace(' ', '%20')}", len(BIG_DATA))
        check(body == BIG_DATA, "the chunked fetch by /get/ is byte for byte the file")
    if urn:
        body = chunked_fetch(port, f"/uri-res/N2R?{urn}", len(BIG_DATA))
        check(body == BIG_DATA, "the chunked fetch by urn is byte for byte the file")
    status, headers, _ = fetch_range(port, f"/uri-res/N2R?{urn}", len(BIG_DATA), len(BIG_DATA) + 9)
    check(status.startswith("HTTP/1.1 416"), f"a range past the end gets 416 ({status!r})")

    up.pump(0.2)
    check(not up.dropped, f"the ultrapeer dropped nothing of ours ({up.dropped})")
    check(proc.poll() is None, "the leaf is still running")
    proc.stdin.write(b"quit\n")
    proc.stdin.flush()
    check(proc.wait(timeout=20) == 0, "the leaf ends in order")


if __name__ == "__main__":
    sys.exit(main())
