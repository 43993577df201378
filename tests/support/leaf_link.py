"""A scripted ultrapeer's side of the real program's links, for the
end-to-end scripts: the 0.6 handshake as an ultrapeer, deflate both ways,
descriptors framed, the console, and the bytes of queries and hits.
Standard library only."""

import os
import select
import struct
import subprocess
import time
import zlib

from checks import check, failures

QUERY, QUERY_HIT, ROUTE_TABLE, BYE = 0x80, 0x81, 0x30, 0x02


def read_block(conn, deadline):
    """One handshake block: its first line, its headers (names in lower
    case), and the bytes read after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        left = deadline - time.time()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            raise TimeoutError("no handshake block")
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError("closed during the handshake")
        data += chunk
    block, rest = data.split(b"\r\n\r\n", 1)
    lines = block.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, rest


class Ultrapeer:
    """One accepted link from the leaf, deflated both ways. `on_descriptor`,
    when set, sees each descriptor the leaf sends and says whether to keep it
    (a strict peer drops what it does not accept)."""

    def __init__(self, listener, name, try_hosts="", headers=b""):
        self.name = name
        self.headers = headers  # more header lines of our answer, each ending in CRLF
        self.listener = listener
        self.try_hosts = try_hosts
        self.conn = None
        self.inflate = zlib.decompressobj()
        self.deflate = zlib.compressobj()
        self.buffer = b""
        self.descriptors = []
        self.closed = False
        self.on_descriptor = None

    def handshake(self, deadline):
        self.listener.settimeout(max(0.1, deadline - time.time()))
        self.conn, _ = self.listener.accept()
        first, self.leaf_headers, rest = read_block(self.conn, deadline)
        self.greeting = first
        offer = b"X-Try-Ultrapeers: " + self.try_hosts.encode() + b"\r\n" if self.try_hosts else b""
        self.conn.sendall(
            b"GNUTELLA/0.6 200 OK\r\nUser-Agent: ScriptedUltrapeer\r\nX-Ultrapeer: True\r\n"
            b"X-Query-Routing: 0.1\r\nAccept-Encoding: deflate\r\nContent-Encoding: deflate\r\n"
            + offer + self.headers + b"\r\n")
        self.final, self.final_headers, rest = read_block(self.conn, deadline)
        self.feed(rest)

    def decode(self, raw):
        return self.inflate.decompress(raw)

    def feed(self, raw):
        self.buffer += self.decode(raw)
        while len(self.buffer) >= 23:
            length = struct.unpack_from("<I", self.buffer, 19)[0]
            if len(self.buffer) < 23 + length:
                break
            descriptor = self.buffer[:23 + length]
            self.buffer = self.buffer[23 + length:]
            if self.on_descriptor is None or self.on_descriptor(descriptor):
                self.descriptors.append(descriptor)

    def pump(self, seconds):
        end = time.time() + seconds
        while not self.closed and time.time() < end:
            if select.select([self.conn], [], [], max(0, end - time.time()))[0]:
                try:
                    chunk = self.conn.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    self.closed = True
                    break
                self.feed(chunk)

    def wait_for(self, predicate, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if predicate():
                return True
            self.pump(0.05)
            if self.closed:
                return predicate()
        return predicate()

    def send(self, raw):
        self.conn.sendall(self.deflate.compress(raw) + self.deflate.flush(zlib.Z_SYNC_FLUSH))

    def of(self, function):
        return [d for d in self.descriptors if d[16] == function]


class PlainLink(Ultrapeer):
    """A 0.4 link: no compression either way."""

    def __init__(self, conn):
        super().__init__(None, "0.4 peer")
        self.conn = conn

    def decode(self, raw):
        return raw


def console(proc, command, seconds=10):
    """The console's answer to `command`, without its final "ok" line."""
    proc.stdin.write((command + "\n").encode())
    proc.stdin.flush()
    out, end = b"", time.time() + seconds
    while time.time() < end:
        if select.select([proc.stdout], [], [], 0.1)[0]:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            lines = out.decode("latin-1").splitlines()
            if lines and (lines[-1] == "ok" or lines[-1].startswith("error: ")):
                return "\n".join(lines[:-1])
    raise TimeoutError(f"no answer to {command!r}: {out!r}")


def query(qid, text, extensions=b"", field=b"\0\0", ttl=3):
    """A query descriptor; `field` is the two bytes before the text as they
    go on the wire (b"\\x80\\x00": flags, nothing asked)."""
    payload = field + text.encode() + b"\0" + extensions
    return qid + bytes([QUERY, ttl, 0]) + struct.pack("<I", len(payload)) + payload


def query_hit(qid, results, servent_id, trailer=b"\0", port=6346, address=b"\x7f\0\0\x01",
              speed=56, ttl=3):
    """A hit: `results` are (index, size, name, extension) tuples."""
    payload = bytes([len(results)]) + struct.pack("<H", port) + address + struct.pack("<I", speed)
    for index, size, name, extension in results:
        payload += struct.pack("<II", index, size) + name.encode() + b"\0" + extension + b"\0"
    payload += trailer + servent_id
    return qid + bytes([QUERY_HIT, ttl, 0]) + struct.pack("<I", len(payload)) + payload


def hit_parts(descriptor):
    """A hit's results as (index, size, name, extension bytes), and the bytes
    between the last result and the servent id (the trailer)."""
    payload = descriptor[23:]
    count = payload[0]
    at, results = 11, []
    for _ in range(count):
        index, size = struct.unpack_from("<II", payload, at)
        at += 8
        end = payload.index(b"\0", at)
        name = payload[at:end].decode("latin-1")
        ext_end = payload.index(b"\0", end + 1)
        results.append((index, size, name, payload[end + 1:ext_end]))
        at = ext_end + 1
    return results, payload[at:len(payload) - 16]


def hit_results(descriptor):
    """The (name, extension bytes) of each result of a hit."""
    return [(name, ext) for _, _, name, ext in hit_parts(descriptor)[0]]


def run_leaf(program, box, settings, hosts, body, name):
    """Starts the headless program in `box` with the settings lines given
    (section, `gwebcaches=` and `portmapping=0` added) and `hosts` as its host list, runs
    `body(proc)`, ends the program, checks its standard error for sanitizer
    reports and prints the count of failed checks. The exit status."""
    with open(os.path.join(box, "q.ini"), "w") as f:
        f.write("[Gnutella]\n" + settings + "gwebcaches=\nportmapping=0\n")
    with open(os.path.join(box, "gnutella.net"), "w") as f:
        f.write("".join(h + "\r\n" for h in hosts))
    log_path = os.path.join(box, "stderr.log")
    with open(log_path, "w") as err:
        proc = subprocess.Popen([program, "--headless", "--settings", os.path.join(box, "q.ini")],
                                cwd=box, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err)
    try:
        body(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    with open(log_path) as f:
        log = f.read()
    check("ERROR: AddressSanitizer" not in log and "runtime error" not in log,
          "no sanitizer report")
    if failures:
        print("the program's standard error:\n" + log[-4000:])
    print(f"{name}: {len(failures)} failed")
    return 1 if failures else 0
