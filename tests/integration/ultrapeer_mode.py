#!/usr/bin/env python3
"""The real program as an ultrapeer ("ultrapeer=always") for scripted leaves.

Usage: ultrapeer_mode.py PROGRAM

Two scripted leaves link to it ("X-Ultrapeer: False") and send their query
routing tables (a RESET and one deflated PATCH, as leaves of today's
network do); a scripted ultrapeer links to it too. It checks that the
program answers as an ultrapeer, that a query from the ultrapeer reaches
exactly the leaves whose tables hold every word of it (at its last hop),
that a query whose words no table holds reaches no leaf, that a ping
reaches no leaf, and that a leaf's hit finds its way back to the
ultrapeer that asked. Then, with four scripted ultrapeers linked: each
gets the program's one table of its leaves' words, and a leaf's query
goes to them a few at a time (dynamic querying): three at once, the last
only when the leaf has not said it wants no more, after the program asked
it how many results it has (query status). Standard library only; exits
0 when every check holds.
"""

import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, held_port  # noqa: E402
from leaf_link import QUERY, QUERY_HIT, PlainLink, query_hit, read_block, run_leaf  # noqa: E402
from qrp import qrp_hash  # noqa: E402

PING = 0x00
PUSH = 0x40
ROUTE_TABLE = 0x30
VENDOR = 0x31
TABLE_BITS = 16
QUERY_STATUS_REQUEST = b"BEAR" + struct.pack("<HH", 11, 1)
QUERY_STATUS_RESPONSE = b"BEAR" + struct.pack("<HH", 12, 1)


def messages_supported(kinds):
    """A "Messages Supported" vendor message listing `kinds`."""
    return descriptor(VENDOR, bytes(8) + struct.pack("<H", len(kinds)) + b"".join(kinds))


def table_slots(updates):
    """The present slots of the table a RESET and zlib PATCHes of 4-bit
    entries set, as an ultrapeer reads what its neighbour sent."""
    size, data = 0, b""
    for update in updates:
        payload = update[23:]
        if payload[0] == 0:
            size, data = struct.unpack_from("<I", payload, 1)[0], b""
        elif payload[0] == 1:
            check(payload[4] == 4 and payload[3] == 1, "4-bit entries, deflated")
            data += payload[5:]
    if not size:
        return set()
    table = zlib.decompress(data)
    present = set()
    for i, byte in enumerate(table):
        for j, nibble in enumerate((byte >> 4, byte & 0xF)):
            if nibble:
                present.add(2 * i + j)
    return present


def descriptor(function, payload, ttl=1, ident=None):
    ident = ident or os.urandom(16)
    return ident + bytes([function, ttl, 0]) + struct.pack("<I", len(payload)) + payload


def table_update(words):
    """RESET and one zlib PATCH of 4-bit entries setting each word's slot."""
    size = 1 << TABLE_BITS
    slots = bytearray(size)
    for word in words:
        slots[qrp_hash(word, TABLE_BITS)] = 0xA  # 1 - infinity (7), in 4 bits
    patch = bytes((slots[i] << 4) | slots[i + 1] for i in range(0, size, 2))
    reset = descriptor(0x30, b"\x00" + struct.pack("<I", size) + b"\x07")
    body = zlib.compress(patch)
    patch_message = descriptor(0x30, bytes([0x01, 1, 1, 1, 4]) + body)
    return reset + patch_message


class Peer(PlainLink):
    """A 0.6 link without compression either way."""

    def send(self, raw):
        self.conn.sendall(raw)


def link(port, ultrapeer, deadline):
    """A plain (uncompressed) 0.6 link to the program, as a leaf or an
    ultrapeer; the program's answer headers."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=5)
    role = b"True" if ultrapeer else b"False"
    conn.sendall(b"GNUTELLA CONNECT/0.6\r\nUser-Agent: ScriptedPeer\r\nX-Ultrapeer: " + role +
                 b"\r\nX-Query-Routing: 0.1\r\n\r\n")
    first, headers, rest = read_block(conn, deadline)
    conn.sendall(b"GNUTELLA/0.6 200 OK\r\n\r\n")
    peer = Peer(conn)
    peer.feed(rest)
    return first, headers, peer


def push_proxy(port, leaf, servent):
    """curl asks the program, the push proxy of `leaf` whose hits carried
    `servent`, to push file 7 to 127.0.0.2:6348: 202, and the leaf's link
    gets the push (TTL 1, hops 0, those fields). Without curl, nothing is
    asked."""
    curl = shutil.which("curl")
    if not curl:
        print("no curl: push proxy request not checked")
        return
    url = (f"http://127.0.0.1:{port}/gnutella/push-proxy?ServerId="
           f"{base64.b32encode(servent).decode().rstrip('=')}&file=7")
    answer = subprocess.run([curl, "-s", "-i", "--max-time", "5", "-H", "X-Node: 127.0.0.2:6348",
                             url], capture_output=True, timeout=10).stdout
    check(answer.startswith(b"HTTP/1.1 202"),
          f"the push proxy request is accepted ({answer[:40]!r})")
    check(leaf.wait_for(lambda: bool(leaf.of(PUSH)), 5), "the leaf's link gets a push")
    pushes = leaf.of(PUSH)
    if pushes:
        push = pushes[-1]
        check(push[17] == 1 and push[18] == 0, f"TTL 1, hops 0 ({push[17]}, {push[18]})")
        check(push[23:] == servent + struct.pack("<I", 7) + bytes([127, 0, 0, 2]) +
              struct.pack("<H", 6348), f"servent, file and requester ({push[23:].hex()})")


def main():
    program = os.path.abspath(sys.argv[1])
    box = tempfile.mkdtemp(prefix="quorvane-ultrapeer-")
    port = held_port(servent_listens=True)
    settings = f"port={port}\nkeepupnet=0\nultrapeer=always\nforceip=1\nforceip_addr=16777343\n"
    return run_leaf(program, box, settings, [], lambda proc: run(port), "ultrapeer mode")


def run(port):
    deadline = time.time() + 20
    while True:
        try:
            first, headers, blue = link(port, False, deadline)
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)
    check(first == "GNUTELLA/0.6 200 OK", f"a leaf is taken ({first!r})")
    check(headers.get("x-ultrapeer", "").lower() == "true", "the program says it is an ultrapeer")
    _, _, red = link(port, False, deadline)
    _, _, silent = link(port, False, deadline)  # sends no table
    blue.send(table_update(["blue", "whale", "song"]))
    red.send(table_update(["red", "song"]))
    first, _, peer = link(port, True, deadline)
    check(first == "GNUTELLA/0.6 200 OK", "an ultrapeer is taken")
    leaves = {"blue": blue, "red": red, "silent": silent}

    def heard(name, function):
        return leaves[name].of(function)

    def settle():
        for leaf in leaves.values():
            leaf.pump(0.3)

    # The tables arrive a moment after the links; a query sent until the
    # first leaf hears one shows when they have.
    ident = b""
    end = time.time() + 10
    while time.time() < end and not heard("blue", QUERY):
        ident = os.urandom(16)
        peer.send(descriptor(QUERY, b"\0\0blue song\0", 3, ident))
        settle()
    got = heard("blue", QUERY)
    check(bool(got), "a query reaches the leaf whose table holds its words")
    if got:
        check(got[-1][17] == 1, f"at its last hop (TTL {got[-1][17]})")
    check(not heard("red", QUERY), "not the leaf whose table lacks one of them")
    check(not heard("silent", QUERY), "not a leaf that sent no table")

    for leaf in leaves.values():
        leaf.descriptors.clear()
    peer.send(descriptor(QUERY, b"\0\0song\0", 3))
    settle()
    check(bool(heard("blue", QUERY)) and bool(heard("red", QUERY)) and not heard("silent", QUERY),
          "a word both tables hold reaches both leaves")
    for leaf in leaves.values():
        leaf.descriptors.clear()
    peer.send(descriptor(QUERY, b"\0\0green tree\0", 3))
    peer.send(descriptor(PING, b"", 3))
    settle()
    check(not any(leaf.of(QUERY) or leaf.of(PING) for leaf in leaves.values()),
          "a query no table matches and a ping reach no leaf")

    # The leaf answers the first query: the hit goes back to the ultrapeer.
    if got:
        blue.send(query_hit(got[-1][:16], [(1, 4000, "blue whale song.mp3", b"")], bytes(16)))
        check(peer.wait_for(lambda: bool(peer.of(QUERY_HIT)), 5),
              "the leaf's hit reaches the ultrapeer that asked")
        push_proxy(port, blue, bytes(16))

    # Between ultrapeers: each neighbour gets one table of our leaves' words.
    others = [link(port, True, deadline)[2] for _ in range(3)]
    neighbours = [peer] + others
    # The table is built again at most every few seconds, so a neighbour
    # that linked early may get one from before the leaves' tables first.
    words = ("blue", "whale", "red", "song")

    def holds_leaves(n):
        slots = table_slots(n.of(ROUTE_TABLE))
        return all(qrp_hash(w, TABLE_BITS) in slots for w in words)

    check(all(n.wait_for(lambda n=n: holds_leaves(n), 15) for n in neighbours),
          "every ultrapeer neighbour gets a table holding every word of every leaf")
    check(qrp_hash("green", TABLE_BITS) not in table_slots(peer.of(ROUTE_TABLE)),
          "and no word no leaf has")

    # A leaf that answers query status asks for "red song": three
    # neighbours at once, at TTL 2 (four neighbours, so a deeper TTL would
    # be 3, but the leaf's TTL 3 leaves 2), then the fourth with the ask.
    blue.send(messages_supported([QUERY_STATUS_REQUEST, QUERY_STATUS_RESPONSE]))

    def queried(ident):
        return [n for n in neighbours if any(d[:16] == ident for d in n.of(QUERY))]

    def pump_all(seconds):
        for n in neighbours + [blue]:
            n.pump(seconds / (len(neighbours) + 1))

    def sent_within(predicate, seconds):
        end = time.time() + seconds
        while time.time() < end and not predicate():
            pump_all(0.1)
        return predicate()

    ident = os.urandom(16)
    blue.send(descriptor(QUERY, b"\0\0red song\0", 3, ident))
    check(sent_within(lambda: len(queried(ident)) >= 3, 5), "a probe of three neighbours")
    probe = [d for n in queried(ident) for d in n.of(QUERY) if d[:16] == ident]
    check(all(d[17] == 2 and d[18] == 1 for d in probe), "at TTL 2, one hop from the leaf")
    check(sent_within(lambda: len(queried(ident)) == 4, 5), "then the fourth")
    asks = [d for d in blue.of(VENDOR) if d[23:31] == QUERY_STATUS_REQUEST]
    check(any(d[:16] == ident for d in asks), "the leaf is asked how many results it has")

    # A leaf that says at once that it wants no more stops its query there.
    ident = os.urandom(16)
    blue.send(descriptor(QUERY, b"\0\0red song\0", 3, ident) +
              descriptor(VENDOR, QUERY_STATUS_RESPONSE + struct.pack("<H", 0xFFFF), 1, ident))
    check(sent_within(lambda: len(queried(ident)) >= 3, 5), "the probe goes out")
    pump_all(1.5)
    check(len(queried(ident)) == 3, f"and no further ({len(queried(ident))} neighbours)")


if __name__ == "__main__":
    sys.exit(main())
