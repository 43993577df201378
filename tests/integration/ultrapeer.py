#!/usr/bin/env python3
"""The real program as a leaf of two scripted ultrapeers on 127.0.0.1.

Usage: ultrapeer.py PROGRAM

The headless program dials both from its host list. Each ultrapeer answers
the 0.6 handshake as an ultrapeer that takes and sends a deflated stream,
and checks:
  - the leaf's headers, and that its stream after the handshake is deflated;
  - the query routing table the leaf sends: every keyword of the shared file
    names present, few other slots;
  - a query for a shared file gets a hit with it and its urn:sha1, and that
    urn fetches the file from the leaf (/uri-res/N2R);
  - the leaf, firewalled, names the push proxies both ultrapeers offered
    (one by address, one as itself at its Listen-IP port) in the GGEP "PUSH"
    block of its hits' trailer, and none once it has been reached from
    outside;
  - a query from one ultrapeer never reaches the other, nor a 0.4 peer;
  - a 0.4 servent that closes on the 0.6 greeting is dialled again with 0.4;
  - hosts named in X-Try-Ultrapeers reach the host list;
  - a deflate bomb closes only its own link;
  - on SIGTERM the leaf says Bye on its remaining link.
Standard library only; exits 0 when every check holds.
"""

import base64
import hashlib
import os
import re
import select
import signal
import socket
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qrp  # noqa: E402
from checks import check, held_port  # noqa: E402
from leaf_link import (PlainLink, Ultrapeer, console, hit_parts, hit_results, query,  # noqa: E402
                       run_leaf)

PRODUCT = "Gnutella Quorvane v0.21 [beta]"
FILES = {"alpha beta song.mp3": b"A" * 3000, "gamma delta tune.mp3": b"B" * 5000}
LEAF_PORT = None


def legacy_peer(listener, deadline):
    """A 0.4 servent that closes on a 0.6 greeting: the leaf dials it again
    with the 0.4 line and links. The link, or None when that failed."""
    listener.settimeout(max(0.1, deadline - time.time()))
    conn, _ = listener.accept()
    greeting = conn.recv(4096)
    conn.close()
    check(greeting.startswith(b"GNUTELLA CONNECT/0.6\r\n"), "the 0.4 peer is greeted with 0.6")
    listener.settimeout(10)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        check(False, "a peer that closes on a 0.6 greeting is dialled again")
        return None
    line = b""
    while len(line) < 22 and select.select([conn], [], [], 5)[0]:
        chunk = conn.recv(22 - len(line))
        if not chunk:
            break
        line += chunk
    check(line == b"GNUTELLA CONNECT/0.4\n\n", f"and then with 0.4 ({line!r})")
    conn.sendall(b"GNUTELLA OK\n")
    link = PlainLink(conn)
    check(link.wait_for(lambda: bool(link.of(0x00)), 5), "the 0.4 link gets the leaf's ping")
    return link


def push_proxies(hit):
    """The push proxies a hit's trailer names in its GGEP "PUSH" block, as
    (address, port); None when the trailer's GGEP flag is not meaningful and
    set, or the block is not the one "PUSH" extension."""
    trailer = hit_parts(hit)[1]
    if len(trailer) < 7 or not (trailer[5] & 0x20 and trailer[6] & 0x20):
        return None
    block = trailer[5 + trailer[4]:]
    if block[:6] != b"\xc3\x84PUSH" or len(block) < 7 or block[6] & 0xC0 != 0x40:
        return None
    data = block[7:7 + (block[6] & 0x3F)]
    return {(socket.inet_ntoa(data[i:i + 4]), struct.unpack_from("<H", data, i + 4)[0])
            for i in range(0, len(data) - 5, 6)}


def hits_for(peer, qid, text, what):
    """Sends a query with id `qid` on `peer`'s link; the hits that come back for it."""
    peer.send(query(qid, text))
    check(peer.wait_for(lambda: any(d[:16] == qid for d in peer.of(0x81)), 5), what)
    return [d for d in peer.of(0x81) if d[:16] == qid]


def main():
    program = os.path.abspath(sys.argv[1])
    box = tempfile.mkdtemp(prefix="quorvane-ultrapeer-")
    files = os.path.join(box, "files")
    os.mkdir(files)
    for name, data in FILES.items():
        with open(os.path.join(files, name), "wb") as f:
            f.write(data)
    listeners = []
    for _ in range(3):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        listeners.append(s)
    port = held_port(servent_listens=True)
    global LEAF_PORT
    LEAF_PORT = port
    settings = (f"port={port}\nkeepupnet=3\ndatabasepath={files}\nextlist=mp3\n"
                f"forceip=1\nforceip_addr=16777343\n")
    hosts = [f"127.0.0.1:{s.getsockname()[1]}" for s in listeners]
    return run_leaf(program, box, settings, hosts, lambda proc: run(proc, listeners, box),
                    "ultrapeer")


def run(proc, listeners, box):
    deadline = time.time() + 20
    # Hosts the ultrapeers offer: loopback ports nobody listens on, so that
    # keep-up may dial them without leaving 127.0.0.1.
    try_hosts = f"127.0.0.1:{held_port()},bogus,127.0.0.1:{held_port()}"
    # The first offers a push proxy by address (never dialled: the leaf only
    # names it), the second itself, at the port its Listen-IP gives.
    named_proxy = ("127.0.0.9", 6346)
    second_port = listeners[1].getsockname()[1]
    ups = [Ultrapeer(listeners[0], "first", try_hosts, b"X-Push-Proxy: 127.0.0.9:6346\r\n"),
           Ultrapeer(listeners[1], "second", try_hosts,
                     b"X-Push-Proxy: 0.1\r\nListen-IP: 127.0.0.1:%d\r\n" % second_port)]
    for up in ups:
        up.handshake(deadline)
    first, second = ups
    legacy = legacy_peer(listeners[2], deadline)
    h = first.leaf_headers
    check(first.greeting == "GNUTELLA CONNECT/0.6", "the leaf greets with 0.6")
    check(h.get("user-agent") == PRODUCT, "User-Agent is the product name")
    check(h.get("x-ultrapeer", "").lower() == "false", "X-Ultrapeer: False")
    check(h.get("x-query-routing") == "0.1", "X-Query-Routing: 0.1")
    check("deflate" in h.get("accept-encoding", ""), "Accept-Encoding: deflate")
    check(h.get("remote-ip") == "127.0.0.1", "Remote-IP is where the leaf sees us")
    check(h.get("listen-ip", "").startswith("127.0.0.1:"), "Listen-IP gives the leaf's address")
    check(first.final == "GNUTELLA/0.6 200 OK", "the leaf's final block accepts")
    check(first.final_headers.get("content-encoding") == "deflate",
          "the leaf deflates what it sends, as we take it")

    # The query routing table, once the scan has filled it.
    words = sorted({w.lower() for name in FILES for w in re.findall(r"[A-Za-z0-9]+", name)
                    if len(w) >= 3})

    def table_complete():
        table = qrp.QrpTable()
        complete = None
        for d in first.of(0x30):
            if d[17] != 1 or d[18] != 0:
                raise AssertionError("route table update with TTL %d hops %d" % (d[17], d[18]))
            if table.take(d[23:]):
                complete = table.values[:]
        if complete is None:
            return None
        table.values = complete
        return table if all(table.may_have(w) for w in words) else None

    check(first.wait_for(lambda: table_complete() is not None, 15),
          "the route table sent (RESET, PATCH, zlib) has every keyword: " + ", ".join(words))
    if table_complete() is None:
        print("route table updates seen:", [(d[23], len(d)) for d in first.of(0x30)],
              "descriptors:", [d[16] for d in first.descriptors], "closed:", first.closed)
    table = table_complete()
    if table is not None:
        present = sum(1 for v in table.values if v < table.infinity)
        check(present <= 4 * len(words) + 8,
              f"few other slots present ({present} of {len(table.values)})")
        check(not table.may_have("zebra") and not table.may_have("quartz"),
              "words of no shared file are absent")

    # A query from the first ultrapeer: a hit back, nothing to the second.
    qid = bytes(range(1, 17))
    hits = hits_for(first, qid, "song", "a query for a shared file gets a hit")
    if hits:
        results = hit_results(hits[0])
        check([r[0] for r in results] == ["alpha beta song.mp3"], f"the hit names the file: {results}")
        urn = "urn:sha1:" + base64.b32encode(hashlib.sha1(FILES["alpha beta song.mp3"]).digest()).decode()
        ext = results[0][1].decode("latin-1") if results else ""
        check(urn in ext, f"the hit carries the file's urn ({ext})")
        check(push_proxies(hits[0]) == {named_proxy, ("127.0.0.1", second_port)},
              f"the hit names both push proxies ({hit_parts(hits[0])[1]!r})")
        # The urn fetches the file from the leaf's own port.
        request = f"GET /uri-res/N2R?{urn} HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n"
        with socket.create_connection(("127.0.0.1", LEAF_PORT), timeout=10) as web:
            web.sendall(request.encode())
            answer = b""
            while True:
                chunk = web.recv(65536)
                if not chunk:
                    break
                answer += chunk
                head, _, body = answer.partition(b"\r\n\r\n")
                if body and len(body) >= len(FILES["alpha beta song.mp3"]):
                    break
        check(answer.startswith((b"HTTP/1.0 200", b"HTTP/1.1 200")) and body == FILES["alpha beta song.mp3"],
              f"/uri-res/N2R by urn serves the file ({answer[:40]!r})")
    second.pump(1.0)
    check(not any(d[:16] == qid for d in second.of(0x80)),
          "the query from one ultrapeer is not forwarded to the other")
    if legacy is not None:
        legacy.pump(0.2)
        check(not any(d[:16] == qid for d in legacy.of(0x80)),
              "nor to a 0.4 peer")

    # The hosts the ultrapeers offered are in the host list (keep-up may
    # dial them later, which takes them out of it).
    hosts = console(proc, "get gnutellaNet 1019")
    check(all(h in hosts for h in try_hosts.split(",") if h != "bogus"),
          "hosts from X-Try-Ultrapeers reach the host list")

    # A deflate bomb on the second link closes that link alone.
    bomb = zlib.compress(b"\0" * (64 << 20), 9)
    try:
        second.conn.sendall(bomb)
    except OSError:
        pass
    second.pump(5.0)
    check(second.closed, "a deflate bomb closes its link")
    check(proc.poll() is None, "the leaf lives on after the bomb")
    # Reached from outside now (the fetch above came to the leaf's port):
    # no longer firewalled, its hits name no push proxies, trailer as before.
    hits = hits_for(first, bytes(range(2, 18)), "song", "a query after the fetch gets a hit")
    if hits:
        trailer = hit_parts(hits[0])[1]
        check(trailer == b"QRVN\x02\x3c\x09",
              f"a leaf that can be reached names no push proxies ({trailer!r})")

    # SIGTERM: Bye on the remaining link, then the host list keeps the hosts
    # the ultrapeers offered.
    proc.send_signal(signal.SIGTERM)
    first.wait_for(lambda: bool(first.of(0x02)), 10)
    byes = first.of(0x02)
    check(bool(byes), "the leaf says Bye when it stops")
    if byes:
        code = struct.unpack_from("<H", byes[0], 23)[0]
        check(code == 200 and byes[0][17] == 1, f"Bye code 200, TTL 1 (code {code})")
    proc.stdin.close()
    check(proc.wait(timeout=20) == 0, "the leaf ends in order")


if __name__ == "__main__":
    sys.exit(main())
