"""Torture scenarios against the real headless program (built with the sanitizers).

Usage: torture.py PROGRAM [SCENARIO...]   (default: every scenario, in order)

Each scenario starts the program in a sandbox folder of its own, with its own
settings file and a free port, prints its figures and its checks, and fails
when the program dies or a sanitizer reports, when descriptors are not given
back after the peers leave, when memory grows past its bound, when a settings
or host file is lost, or when a latency goal is missed.

Environment (all optional):
  TORTURE_LATENCY_MS       p95 goal for console and ping latency (default 100)
  TORTURE_LATENCY_FACTOR   multiplies that goal (default 1)
  TORTURE_RSS_PER_LINK_KIB goal for memory per idle link (default 8)
  TORTURE_RSS_GROWTH_MIB   bound for memory growth during the query flood (default 64)
  TORTURE_STARTUP_S        how long the program may take to start (default 90)
  TORTURE_KILL9_SECONDS    time given to the kill -9 loop (default 60)
  TORTURE_SAMPLE_TIMEOUT_S longest wait for one latency sample (default 2)
  TORTURE_SEED             seed of every random choice (default 1)
  TORTURE_KEEP             keep the sandbox folders (default: removed)
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import zlib
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CONNECT_LINE, OK_LINE, PING, PONG, QUERY, CloseWatch, Link, Servent,  # noqa: E402
                     close_all, descriptor, env_number, handshaken_link, http_exchange,
                     open_many, percentile, query_payload, raise_own_fd_limit, split_response)

SEED = int(env_number("TORTURE_SEED", 1))
LATENCY_GOAL_MS = env_number("TORTURE_LATENCY_MS", 100) * env_number("TORTURE_LATENCY_FACTOR", 1)
RSS_PER_LINK_GOAL_KIB = env_number("TORTURE_RSS_PER_LINK_KIB", 8)
RSS_GROWTH_MIB = env_number("TORTURE_RSS_GROWTH_MIB", 64)
STARTUP_S = env_number("TORTURE_STARTUP_S", 90)
KILL9_SECONDS = env_number("TORTURE_KILL9_SECONDS", 60)
SAMPLE_TIMEOUT_S = env_number("TORTURE_SAMPLE_TIMEOUT_S", 2)
ATTACKERS = [f"127.1.0.{i}" for i in range(1, 101)]
FD_SETTLE_S = 15.0

running = []  # servents and helper processes to end on the way out


class Failed(Exception):
    """A check that makes the rest of the scenario meaningless."""


class Scenario:
    def __init__(self, name, root):
        self.name = name
        self.box = tempfile.mkdtemp(prefix=f"{name}-", dir=root)
        self.figures = []
        self.failures = []

    def figure(self, label, value):
        self.figures.append((label, value))
        print(f"  {label}: {value}", flush=True)

    def check(self, label, ok, detail=""):
        print(f"  [{'ok' if ok else 'FAIL'}] {label}" + (f" ({detail})" if detail and not ok else ""),
              flush=True)
        if not ok:
            self.failures.append(label + (f" ({detail})" if detail else ""))
        return ok

    def require(self, label, ok, detail=""):
        if not self.check(label, ok, detail):
            raise Failed(label)

    def start(self, program, **options):
        servent = Servent(program, self.box, **options).start()
        running.append(servent)
        started = time.monotonic()
        ready = servent.wait_ready(STARTUP_S)
        self.require("the program starts and answers on its console and port", ready,
                     self.crash_note(servent) or f"port {servent.port}")
        self.figure("startup s", f"{time.monotonic() - started:.2f}")
        return servent

    def crash_note(self, servent):
        report = servent.sanitizer_report()
        if report:
            return "sanitizer report: " + report.strip().splitlines()[0][:200]
        if not servent.alive():
            return f"the program ended with status {servent.proc.returncode}"
        return ""

    def alive(self, servent, when):
        note = self.crash_note(servent)
        return self.check(f"alive {when}", servent.alive() and not note, note)

    def responsive(self, servent, when, timeout=5.0):
        """A fresh peer completes the handshake and gets a pong; the console answers."""
        try:
            link = handshaken_link(servent.port, timeout=timeout)
            try:
                link.ping_rtt(timeout)
            finally:
                link.close()
            linked = True
            detail = ""
        except (OSError, ValueError, EOFError, TimeoutError) as e:
            linked, detail = False, f"{type(e).__name__}: {e}"
        lines, _ = servent.command("pages", timeout)
        return self.check(f"responsive {when}: handshake, ping/pong and console",
                          linked and lines is not None, detail or ("" if lines else "no console"))

    def fds_return(self, servent, baseline):
        count = servent.settle_fds(baseline, FD_SETTLE_S)
        self.figure("descriptors before / after peers left", f"{baseline} / {count}")
        return self.check("descriptors given back after the peers left", 0 <= count <= baseline,
                          f"{count - baseline} more than before" if count > baseline else "")

    def orderly_end(self, servent):
        status = servent.quit()
        note = servent.sanitizer_report()
        self.check("quit ends the program with status 0 and no sanitizer report",
                   status == 0 and not note,
                   (f"status {status}" if status != 0 else "") +
                   (" " + note.strip().splitlines()[0][:200] if note else ""))


def latency_summary(samples_s):
    ms = [s * 1000 for s in samples_s]
    return percentile(ms, 50), percentile(ms, 95)


def good_peer_figures(sc, servent, when):
    """Handshake and GET / from 127.0.0.1 while something else goes on."""
    try:
        link = Link(servent.port, timeout=10)
        took = link.handshake(10)
        link.close()
        sc.figure(f"good peer handshake {when} ms", f"{took * 1000:.1f}")
        sc.check(f"a well-behaved peer completes the handshake {when}", took <= 5.0)
    except (OSError, ValueError, EOFError, TimeoutError) as e:
        sc.figure(f"good peer handshake {when} ms", "none")
        sc.check(f"a well-behaved peer completes the handshake {when}", False,
                 f"{type(e).__name__}: {e}")
    try:
        data, took = http_exchange(servent.port, b"GET / HTTP/1.0\r\n\r\n", timeout=10)
    except OSError as e:
        data, took = b"", 0.0
        sc.figure(f"good peer GET / error {when}", f"{type(e).__name__}: {e}")
    answered = data.startswith(b"HTTP")
    sc.figure(f"good peer GET / {when} ms", f"{took * 1000:.1f}" if answered else "no answer")
    sc.check(f"GET / is answered {when}", answered and took <= 5.0)


# --- slowloris ---------------------------------------------------------------

def slowloris(sc, program):
    """Partial handshakes and partial request lines held open, each kind counted apart."""
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    per_kind = 450
    opened = {}
    handshakes, f1 = open_many(servent.port, per_kind, ATTACKERS, b"GNUTELLA CONN", timeout=30,
                               opened=opened)
    requests, f2 = open_many(servent.port, per_kind, ATTACKERS, b"GET /get/0/a", timeout=30,
                             opened=opened)
    held = handshakes + requests
    sc.figure("held: partial handshakes / partial request lines",
              f"{len(handshakes)} / {len(requests)} of {per_kind} each (failed to open: {f1 + f2})")
    if opened:
        sc.figure("s from the first to the last held connection",
                  f"{max(opened.values()) - min(opened.values()):.1f}")
    watch = CloseWatch(held)
    watch.poll(1.0)
    good_peer_figures(sc, servent, "during the attack")
    sc.alive(servent, "during the attack")
    # Each socket is given 15 s from its own connection.
    last = max(opened.values(), default=time.monotonic())
    watch.poll(max(0.0, last + 15.0 - time.monotonic()))
    within = lambda s: s in watch.closed_at and watch.closed_at[s] - opened[s] <= 15.0  # noqa: E731
    closed_h = sum(1 for s in handshakes if within(s))
    closed_r = sum(1 for s in requests if within(s))
    sc.figure("closed by the servent within 15 s of their connection: handshakes / requests",
              f"{closed_h} of {len(handshakes)} / {closed_r} of {len(requests)}")
    sc.check("every partial handshake is closed within 15 s",
             len(handshakes) > 0 and closed_h == len(handshakes),
             f"{len(handshakes) - closed_h} not")
    sc.check("every partial request line is closed within 15 s",
             len(requests) > 0 and closed_r == len(requests),
             f"{len(requests) - closed_r} not")
    watch.close()
    close_all(held)
    sc.alive(servent, "after the attack")
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)


# --- one host holding every slot --------------------------------------------

LINKS_PER_ADDRESS = 8  # the incoming connections one address may hold, any stage


def one_host(sc, program):
    """Addresses that each open far more connections than there are slots:
    silent ones, 0.4 links that complete their handshake and then say nothing,
    0.6 links, and 0.6 greetings that never send their final block. Each
    address keeps only its share, and peers from elsewhere still link, over
    0.4 and 0.6, and are served."""
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    count = 1100
    linking, f2 = open_many(servent.port, count, ["127.0.0.31"], CONNECT_LINE, timeout=30)
    silent, f1 = open_many(servent.port, count, ["127.0.0.30"], b"", timeout=30)
    answers = first_answers(linking, 2.0)
    linked = sum(1 for a in answers.values() if a.startswith(OK_LINE))
    watch = CloseWatch(silent + linking)
    watch.poll(1.0)
    kept_silent = sum(1 for s in silent if s not in watch.closed_at)
    kept_linked = sum(1 for s in linking if s not in watch.closed_at)
    sc.figure("silent connections from one address opened / kept",
              f"{len(silent)} (failed {f1}) / {kept_silent}")
    sc.figure("0.4 connections from one address opened / handshaken / kept",
              f"{len(linking)} (failed {f2}) / {linked} / {kept_linked}")
    for label, kept in (("silent connections", kept_silent), ("0.4 links", kept_linked)):
        sc.check(f"one address keeps at most {LINKS_PER_ADDRESS} {label}",
                 kept <= LINKS_PER_ADDRESS, f"{kept} kept")

    # 0.6: one address completes its links, another never sends its final block.
    taken = {}
    held06 = []
    for source, finish in (("127.0.0.32", True), ("127.0.0.33", False)):
        socks, _ = open_many(servent.port, 40, [source], GREETING_06, timeout=30)
        held06 += socks
        taken[source] = 0
        for sock in socks:
            sock.setblocking(True)
            if not read_block(sock, 5).startswith(b"GNUTELLA/0.6 200"):
                continue
            taken[source] += 1
            if finish:
                try:
                    sock.sendall(b"GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\n\r\n")
                except OSError:
                    pass
    sc.figure("0.6 greetings taken: finished links / never finished",
              f"{taken['127.0.0.32']} / {taken['127.0.0.33']} of 40 each")
    for source, label in (("127.0.0.32", "0.6 links"), ("127.0.0.33", "unfinished 0.6 greetings")):
        sc.check(f"one address keeps at most {LINKS_PER_ADDRESS} {label}",
                 taken[source] <= LINKS_PER_ADDRESS, f"{taken[source]} taken")
    try:
        open_06(servent.port, "127.0.0.34").close()
        good06 = None
    except (OSError, ValueError) as e:
        good06 = str(e)
    sc.check("a 0.6 peer from elsewhere is taken while the others hold their share",
             good06 is None, good06 or "")
    good_peer_figures(sc, servent, "while hosts hold their share")
    sc.alive(servent, "while hosts hold their share")
    watch.close()
    close_all(silent + linking + held06)
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)


# --- descriptor exhaustion ---------------------------------------------------

def descriptor_exhaustion(sc, program):
    servent = sc.start(program, nofile=256)
    baseline = servent.fd_count()
    sc.figure("descriptor limit / in use at rest", f"256 / {baseline}")
    held, failed = open_many(servent.port, 400, ATTACKERS, CONNECT_LINE, timeout=15)
    sc.figure("connections opened / failed", f"{len(held)} / {failed}")
    time.sleep(1.0)
    cpu0, t0 = servent.cpu_seconds(), time.monotonic()
    time.sleep(5.0)
    cpu = 100 * (servent.cpu_seconds() - cpu0) / (time.monotonic() - t0)
    sc.figure("servent descriptors while exhausted", servent.fd_count())
    sc.figure("servent CPU % while exhausted (5 s, idle peers)", f"{cpu:.0f}")
    sc.alive(servent, "with its descriptors exhausted")
    lines, took = servent.command("pages", 10)
    sc.figure("console answer while exhausted ms", f"{took * 1000:.1f}" if lines else "none")
    sc.check("the console answers while the descriptors are exhausted", lines is not None)
    close_all(held)
    sc.fds_return(servent, baseline)
    sc.alive(servent, "after the peers left")
    good_peer_figures(sc, servent, "after the exhaustion")
    sc.responsive(servent, "after the exhaustion")
    sc.orderly_end(servent)


# --- query flood -------------------------------------------------------------

def query_flood(sc, program):
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    rss_before = servent.rss_kib()
    flooders = [f"127.0.0.{i}" for i in range(2, 22)]
    worker = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood.py"),
         str(servent.port), ",".join(flooders), "60", str(SEED)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    running.append(worker)
    sleepers = []
    for source in ("127.0.0.30", "127.0.0.31"):
        try:
            sleepers.append(handshaken_link(servent.port, source, timeout=30))
        except (OSError, ValueError, EOFError, TimeoutError) as e:
            sc.check(f"a link that never reads completes its handshake ({source})", False, str(e))
    probe = handshaken_link(servent.port, timeout=30)
    time.sleep(2.0)  # the flood under way
    sc.alive(servent, "once the flood is under way")
    cpu0, t0 = servent.cpu_seconds(), time.monotonic()
    limit = SAMPLE_TIMEOUT_S
    console_s, ping_s, missed = [], [], {"console": 0, "ping": 0}
    rss_peak = [servent.rss_kib()]

    def sample_console():
        # Its own thread: a console stuck behind the flood does not hold the pings up.
        while len(console_s) < 50 and servent.alive() and time.monotonic() - t0 < 45:
            lines, took = servent.command("pages", limit)
            if lines is None:
                missed["console"] += 1
                took = limit
            console_s.append(took)
            rss_peak[0] = max(rss_peak[0], servent.rss_kib())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample_console, daemon=True)
    sampler.start()
    relinks = failed_relinks = 0
    while len(ping_s) < 50 and servent.alive() and time.monotonic() - t0 < 45:
        if probe is None:  # the link was lost: a new one, its handshake timed too
            relinks += 1
            try:
                probe = handshaken_link(servent.port, timeout=limit)
            except (OSError, ValueError, EOFError, TimeoutError):
                failed_relinks += 1
                missed["ping"] += 1
                ping_s.append(limit)
                continue
        try:
            # Each ping has its own id: a late pong is skipped, never taken for this one.
            ping_s.append(probe.ping_rtt(limit))
        except TimeoutError:
            missed["ping"] += 1
            ping_s.append(limit)
        except (OSError, EOFError):
            missed["ping"] += 1
            ping_s.append(limit)
            probe.close()
            probe = None
        time.sleep(0.05)
    sampler.join(limit + 50)
    rss_peak = rss_peak[0]
    wall = time.monotonic() - t0
    cpu = 100 * (servent.cpu_seconds() - cpu0) / wall if wall > 0 else 0
    worker.send_signal(signal.SIGTERM)
    try:
        out, _ = worker.communicate(timeout=30)
        stats = json.loads(out.decode().strip().splitlines()[-1])
    except (subprocess.TimeoutExpired, ValueError, IndexError):
        worker.kill()
        stats = {"links": "?", "queries": "?"}
    sc.figure("flooding links handshaken", f"{stats['links']} of {len(flooders)}")
    sc.figure("queries written by the flooders",
              f"{stats['queries']} in {wall:.1f} s")
    sc.figure("servent CPU % during the flood", f"{cpu:.0f}")
    sc.figure("probe links lost / new links that failed their handshake",
              f"{relinks} / {failed_relinks}")
    goal = LATENCY_GOAL_MS
    if console_s:
        p50, p95 = latency_summary(console_s)
        sc.figure("console latency p50 / p95 ms",
                  f"{p50:.1f} / {p95:.1f} over {len(console_s)} samples "
                  f"({missed['console']} unanswered within {limit:.0f} s, counted as {limit:.0f} s)")
        sc.check(f"console latency p95 <= {goal:.0f} ms", p95 <= goal, f"p95 {p95:.1f} ms")
        p50, p95 = latency_summary(ping_s)
        sc.figure("ping round trip p50 / p95 ms",
                  f"{p50:.1f} / {p95:.1f} over {len(ping_s)} samples "
                  f"({missed['ping']} unanswered within {limit:.0f} s, counted as {limit:.0f} s)")
        sc.check(f"ping round trip p95 <= {goal:.0f} ms", p95 <= goal, f"p95 {p95:.1f} ms")
    growth = (rss_peak - rss_before) / 1024
    sc.figure("RSS before / peak during the flood MiB",
              f"{rss_before / 1024:.1f} / {rss_peak / 1024:.1f}")
    sc.check(f"memory grows at most {RSS_GROWTH_MIB:.0f} MiB during the flood",
             growth <= RSS_GROWTH_MIB, f"{growth:.1f} MiB")
    sc.alive(servent, "after the flood")
    if probe is not None:
        probe.close()
    close_all(l.sock for l in sleepers)
    sc.fds_return(servent, baseline)
    sc.responsive(servent, "after the flood")
    sc.orderly_end(servent)


# --- hostile link input ------------------------------------------------------

def hostile_link(sc, program):
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    rng = random.Random(SEED)
    query = descriptor(QUERY, query_payload("torture " * 16), ident=bytes(range(16)))

    def big(length, function=QUERY):
        return descriptor(function, rng.randbytes(min(length, 70000)),
                          length=length)

    cases = [
        ("random bytes (256 KiB)", lambda: rng.randbytes(262144)),
        ("payload length 0xFFFFFFFF", lambda: descriptor(QUERY, b"x" * 100, length=0xFFFFFFFF)),
        ("payload length 64,001 with its payload", lambda: big(64001)),
        ("payload length 65,535 with its payload", lambda: big(65535)),
        ("payload length 65,535 ping", lambda: big(65535, PING)),
        ("a handshake line inside the link", lambda: CONNECT_LINE * 3),
        ("an answer line inside the link", lambda: OK_LINE * 3),
        ("a query with no end to its text", lambda: descriptor(QUERY, b"\x00\x00" + b"a" * 500)),
    ]
    hostile = []
    for label, make in cases:
        try:
            link = handshaken_link(servent.port, "127.0.0.3", timeout=10)
            hostile.append(link)
            link.sock.sendall(make())
            # Anything the servent sends back must not be a handshake answer.
            link.sock.settimeout(0.5)
            try:
                back = link.sock.recv(1 << 16)
            except (socket.timeout, OSError):
                back = b""
            sc.check(f"{label}: no handshake answer on a link", OK_LINE not in back)
        except (OSError, ValueError, EOFError, TimeoutError) as e:
            sc.figure(f"{label}: link ended", f"{type(e).__name__}")
        sc.alive(servent, f"after {label}")
        sc.responsive(servent, f"after {label}")

    # Trickled a byte at a time: a ping must still be answered.
    link = handshaken_link(servent.port, "127.0.0.4", timeout=10)
    hostile.append(link)
    ident = b"T" * 16
    started = time.monotonic()
    for b in descriptor(PING, ttl=1, ident=ident):
        link.sock.sendall(bytes([b]))
        time.sleep(0.01)
    answered = False
    try:
        deadline = time.monotonic() + 5
        while not answered:
            got, function, _ = link.next_descriptor(deadline)
            answered = function == 1 and got == ident
    except (OSError, EOFError, TimeoutError):
        pass
    sc.figure("ping trickled a byte at a time: pong after ms",
              f"{(time.monotonic() - started) * 1000:.0f}" if answered else "none")
    sc.check("a ping trickled a byte at a time is answered", answered)

    # A longer descriptor trickled: more reads than the servent's partial-read
    # count allows. Printed only: whether the link is still in step after it.
    link2 = handshaken_link(servent.port, "127.0.0.5", timeout=10)
    hostile.append(link2)
    for b in query:
        link2.sock.sendall(bytes([b]))
        time.sleep(0.005)
    try:
        link2.ping_rtt(3)
        in_step = "yes"
    except (OSError, EOFError, TimeoutError):
        in_step = "no"
    sc.figure(f"link in step after a {len(query)}-byte query trickled a byte at a time", in_step)
    sc.alive(servent, "after the trickles")

    close_all(l.sock for l in hostile)
    sc.fds_return(servent, baseline)
    sc.responsive(servent, "at the end")
    sc.orderly_end(servent)


# --- hostile HTTP ------------------------------------------------------------

def hostile_http(sc, program):
    content = random.Random(SEED).randbytes(1000)
    secret = f"TORTURE-SECRET-{SEED}-OUTSIDE-THE-SHARE".encode()
    os.makedirs(os.path.join(sc.box, "share"), exist_ok=True)
    with open(os.path.join(sc.box, "share", "song.mp3"), "wb") as f:
        f.write(content)
    with open(os.path.join(sc.box, "secret.mp3"), "wb") as f:
        f.write(secret)
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    index = None
    deadline = time.monotonic() + 30
    while index is None and time.monotonic() < deadline:
        page, _ = http_exchange(servent.port, b"GET / HTTP/1.0\r\n\r\n")
        m = re.search(rb'href="/get/([0-9]+)/song\.mp3"', page)
        index = m.group(1).decode() if m else None
        if index is None:
            time.sleep(0.2)
    sc.require("the status page links the shared file", index is not None)
    get = lambda path, extra=b"": (  # noqa: E731
        b"GET " + path.encode() + b" HTTP/1.0\r\n" + extra + b"\r\n")
    moz = b"User-Agent: Mozilla/5.0\r\n"
    many = b"Range: bytes=" + b",".join(b"%d-%d" % (i, i) for i in range(4000)) + b"\r\n"
    requests = [
        ("traversal in the name", get("/get/0/../../etc/passwd")),
        ("traversal to a file beside the share", get(f"/get/{index}/../secret.mp3")),
        ("traversal with %2e%2e", get(f"/get/{index}/%2e%2e%2fsecret.mp3")),
        ("traversal with %2E%2E and slashes", get(f"/get/{index}/%2E%2E/%2E%2E/etc/passwd")),
        ("traversal in the status page path", get("/../../etc/passwd")),
        ("%00 after the name", get(f"/get/{index}/song.mp3%00")),
        ("%00 then traversal", get(f"/get/{index}/song.mp3%00/../../secret.mp3")),
        ("a NUL byte in the line", b"GET /get/" + index.encode() + b"/song.mp3\0../secret.mp3 "
         b"HTTP/1.0\r\n\r\n"),
        ("index past 2^32", get("/get/4294967297/song.mp3")),
        ("negative index", get("/get/-1/song.mp3")),
        ("1 MB request line", b"GET /" + b"a" * (1 << 20) + b" HTTP/1.0\r\n\r\n"),
        ("1 MB header line", get(f"/get/{index}/song.mp3", b"X: " + b"b" * (1 << 20) + b"\r\n")),
    ]
    for agent_label, agent in (("", b""), (" (browser)", moz)):
        for spec in (b"bytes=999999999999-", b"bytes=-0", b"bytes=5-2", b"bytes=4294967295-",
                     b"bytes=4294967296-", b"bytes=18446744073709551616-", b"bytes=-",
                     b"bytes=1000-", b"bytes=999-"):
            requests.append((f"Range {spec.decode()}{agent_label}",
                             get(f"/get/{index}/song.mp3", agent + b"Range: " + spec + b"\r\n")))
        requests.append((f"4000 ranges{agent_label}", get(f"/get/{index}/song.mp3", agent + many)))
    for label, request in requests:
        try:
            data, took = http_exchange(servent.port, request, timeout=5)
        except OSError as e:
            data, took = b"", 0.0
            sc.figure(f"{label}: error", f"{type(e).__name__}")
        head, body = split_response(data)
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")[:40] or "(closed, no answer)"
        sc.figure(label, f"{status}, {len(body)} body bytes, {took * 1000:.0f} ms")
        leaked = secret in data or b"root:x:0:0" in data
        sc.check(f"{label}: nothing from outside the share", not leaked)
        if b"application/binary" in head:  # a file answer: only the shared file's bytes
            sc.check(f"{label}: the body is a piece of the shared file",
                     body in content, f"{len(body)} bytes not in the file")
        if not sc.alive(servent, f"after {label}"):
            raise Failed("the program died")
    good_peer_figures(sc, servent, "after the hostile requests")
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)


# --- kill -9 during saves ----------------------------------------------------

def kill9_saves(sc, program):
    rng = random.Random(SEED)
    hosts = [f"127.{i // 250}.{i % 250}.{1 + i % 200}:{6000 + i}" for i in range(2000)]
    first = Servent(program, sc.box, hosts=hosts)
    expected_settings = {"port": str(first.port), "keepupnet": "0", "databasepath": first.share,
                         "extlist": "mp3"}

    def settings_ok():
        try:
            with open(first.settings, "rb") as f:
                text = f.read().decode()
        except (OSError, UnicodeDecodeError):
            return False, "unreadable"
        if not text.endswith("\n") or "[Gnutella]" not in text:
            return False, f"{len(text)} bytes, cut or without its section"
        values = dict(l.split("=", 1) for l in text.splitlines() if "=" in l)
        wrong = [k for k, v in expected_settings.items() if values.get(k) != v]
        return not wrong, f"keys lost or changed: {wrong}" if wrong else ""

    def hosts_ok():
        try:
            with open(first.hostfile, "rb") as f:
                lines = f.read().decode().split("\r\n")
        except (OSError, UnicodeDecodeError):
            return False, "unreadable"
        got = lines[:-1] if lines and lines[-1] == "" else lines
        return got == hosts, f"{len(got)} of {len(hosts)} hosts"

    def temps():
        return [n for n in os.listdir(sc.box) if n.endswith(".tmp")]

    # One orderly run first: it writes the good copies and times the shutdown.
    servent = first
    servent.start()
    running.append(servent)
    sc.require("the program starts", servent.wait_ready(STARTUP_S), sc.crash_note(servent))
    t0 = time.monotonic()
    status = servent.quit()
    quit_s = time.monotonic() - t0
    servent.kill()
    sc.figure("orderly quit takes ms", f"{quit_s * 1000:.1f}")
    sc.require("the orderly run ends with status 0", status == 0, f"status {status}")
    ok, detail = settings_ok()
    sc.require("the settings file is whole after the orderly run", ok, detail)
    ok, detail = hosts_ok()
    sc.require("the host file is whole after the orderly run", ok, detail)

    runs = bad_settings = bad_hosts = killed_after_quit = 0
    most_temps = 0
    first_bad = ""
    end = time.monotonic() + KILL9_SECONDS
    while runs < 100 and time.monotonic() < end:
        servent = first.again().start()
        running.append(servent)
        if rng.random() < 0.15:
            time.sleep(rng.uniform(0, 0.5))  # killed while it starts
        else:
            if not servent.wait_ready(STARTUP_S):
                sc.check("the program starts after a kill -9", False, sc.crash_note(servent))
                servent.kill()
                break
            # The moment is drawn over the shutdown, which writes both files.
            try:
                servent.proc.stdin.write(b"quit\n")
                servent.proc.stdin.flush()
            except OSError:
                pass
            time.sleep(rng.uniform(0, quit_s * 1.5))
            killed_after_quit += 1
        servent.kill()
        running.remove(servent)
        runs += 1
        ok_s, detail_s = settings_ok()
        ok_h, detail_h = hosts_ok()
        bad_settings += not ok_s
        bad_hosts += not ok_h
        if (not ok_s or not ok_h) and not first_bad:
            first_bad = f"run {runs}: settings {detail_s or 'ok'}; hosts {detail_h or 'ok'}"
        most_temps = max(most_temps, len(temps()))
    sc.figure("kill -9 runs (of them during shutdown)", f"{runs} ({killed_after_quit})")
    sc.figure("runs leaving a bad settings file / host file", f"{bad_settings} / {bad_hosts}")
    sc.figure("most *.tmp files seen", most_temps)
    sc.check("the settings file always parses with its values", bad_settings == 0, first_bad)
    sc.check("the host file is always whole", bad_hosts == 0, first_bad)
    # One more orderly run: leftovers of the killed runs must not stay.
    servent = first.again().start()
    running.append(servent)
    ready = servent.wait_ready(STARTUP_S)
    status = servent.quit() if ready else None
    servent.kill()
    sc.check("an orderly run after the kills ends with status 0", ready and status == 0,
             sc.crash_note(servent))
    left = temps()
    sc.figure("*.tmp files left after a final orderly run", len(left))
    sc.check("no *.tmp files are left behind", not left, ", ".join(left[:3]))
    ok, detail = settings_ok()
    sc.check("the settings file is whole at the end", ok, detail)
    ok, detail = hosts_ok()
    sc.check("the host file is whole at the end", ok, detail)


# --- memory per idle link ----------------------------------------------------

def rss_per_link(sc, program):
    own_limit = raise_own_fd_limit()
    for n in (500, 999):
        if own_limit < n + 100:
            sc.figure(f"{n} links", f"skipped: this process may open only {own_limit} descriptors")
            continue
        servent = sc.start(program, nofile=n + 200)
        time.sleep(1.0)
        baseline = servent.fd_count()
        before = servent.rss_kib()
        # Peers as on a network, each from an address of its own: many
        # handshakes at once from one address are what the servent refuses
        # once its table fills.
        peers = [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(n)]
        socks, failed = open_many(servent.port, n, peers, CONNECT_LINE, timeout=60)
        # Each link's answer line: read so that only handshaken links are counted.
        answered = 0
        deadline = time.monotonic() + 15
        for s in socks:
            s.setblocking(True)
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                got = b""
                while len(got) < len(OK_LINE):
                    chunk = s.recv(len(OK_LINE) - len(got))
                    if not chunk:
                        break
                    got += chunk
                answered += got == OK_LINE
            except OSError:
                pass
        time.sleep(2.0)
        after = servent.rss_kib()
        per_link = (after - before) / max(1, answered)
        sc.figure(f"{n} links: handshaken / failed to open", f"{answered} / {failed}")
        sc.figure(f"{n} links: RSS before / after KiB", f"{before} / {after}")
        sc.figure(f"{n} links: RSS per idle link KiB", f"{per_link:.1f}")
        sc.check(f"{n} links: all handshaken", answered == n, f"{n - answered} not")
        sc.check(f"{n} links: RSS per idle link <= {RSS_PER_LINK_GOAL_KIB:.0f} KiB",
                 per_link <= RSS_PER_LINK_GOAL_KIB, f"{per_link:.1f} KiB")
        sc.alive(servent, f"with {n} links")
        close_all(socks)
        sc.fds_return(servent, baseline)
        sc.orderly_end(servent)


# --- hostile 0.6 ----------------------------------------------------------------

GREETING_06 = (b"GNUTELLA CONNECT/0.6\r\nUser-Agent: Torture\r\nX-Ultrapeer: False\r\n"
               b"Accept-Encoding: deflate\r\n\r\n")


def read_block(sock, timeout):
    """The servent's answer block to a 0.6 greeting (b"" when it closes first)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def closed_within(sock, seconds):
    watch = CloseWatch([sock])
    watch.poll(seconds, until_all_closed=True)
    watch.close()
    return sock in watch.closed_at


def open_06(port, source):
    """A handshaken 0.6 link on which we say we deflate what we send."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(GREETING_06)
    answer = read_block(sock, 10)
    if not answer.startswith(b"GNUTELLA/0.6 200"):
        sock.close()
        raise ValueError(f"answer {answer[:40]!r}")
    sock.sendall(b"GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\n\r\n")
    return sock


def hostile_06(sc, program):
    """Header blocks over their bounds, deflate bombs and corrupt streams, and
    more 0.6 greetings at once than the servent takes."""
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    rss_before = servent.rss_kib()

    blocks = [
        ("a header block over 4 KiB", b"GNUTELLA CONNECT/0.6\r\n" + b"X-Pad: " + b"p" * 5000),
        ("100 header lines", b"GNUTELLA CONNECT/0.6\r\n" + b"X-A: b\r\n" * 100 + b"\r\n"),
        ("a header line without a colon", b"GNUTELLA CONNECT/0.6\r\nnonsense\r\n\r\n"),
    ]
    for label, data in blocks:
        with socket.socket() as sock:
            sock.bind(("127.0.0.6", 0))
            sock.settimeout(10)
            sock.connect(("127.0.0.1", servent.port))
            try:
                sock.sendall(data)
            except OSError:
                pass
            sc.check(f"{label}: closed", closed_within(sock, 5))
        sc.alive(servent, f"after {label}")

    streams = [
        ("a deflate bomb (64 MiB of zeros)", zlib.compress(b"\0" * (64 << 20), 9)),
        ("a corrupt deflate stream", b"\x78\x9c" + bytes(range(256)) * 8),
    ]
    for label, data in streams:
        sock = open_06(servent.port, "127.0.0.7")
        try:
            sock.sendall(data)
        except OSError:
            pass
        sc.check(f"{label}: the link is closed", closed_within(sock, 10))
        sock.close()
        sc.alive(servent, f"after {label}")
        sc.responsive(servent, f"after {label}")

    # A burst of greetings from many addresses: at most the limit are taken,
    # the rest turned away with 503; none left unanswered.
    sources = [f"127.2.{i // 200}.{i % 200 + 1}" for i in range(120)]
    socks, failed = open_many(servent.port, len(sources), sources, GREETING_06, timeout=30)
    taken = refused = silent = 0
    for sock in socks:
        sock.setblocking(True)
        answer = read_block(sock, 10)
        if answer.startswith(b"GNUTELLA/0.6 200"):
            taken += 1
            try:
                sock.sendall(b"GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\n\r\n")
            except OSError:
                pass
        elif answer.startswith(b"GNUTELLA/0.6 503"):
            refused += 1
        else:
            silent += 1
    time.sleep(1.0)
    rss_after = servent.rss_kib()
    sc.figure("0.6 greetings taken / turned away / unanswered / failed to open",
              f"{taken} / {refused} / {silent} / {failed}")
    sc.figure("RSS before / with the taken links KiB", f"{rss_before} / {rss_after}")
    sc.check("at most 32 incoming 0.6 links", taken <= 32, f"{taken}")
    sc.check("every other greeting is turned away with 503", taken + refused == len(socks),
             f"{silent} unanswered")
    sc.responsive(servent, "with the 0.6 links up")
    close_all(socks)
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)


# --- search monitor -----------------------------------------------------------

MONITOR_ENTRIES = 1000  # the most searches the Monitor lists
MONITOR_TEXT = 255      # the characters it keeps of each


def monitor(sc, program):
    """The Monitor asked for the last 100,000 searches while five links send
    60 KB queries as fast as their budget takes them: it lists at most its
    bound, each cut short, and memory stays within its bound."""
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    for line in ("check Monitor 1020 on", "set Monitor 1043 100000"):
        lines, _ = servent.command(line)
        sc.require(f"the console takes '{line}'", lines is not None and lines[-1] == b"ok")
    rss_before = servent.rss_kib()
    links = [handshaken_link(servent.port, f"127.0.0.{60 + i}", timeout=30) for i in range(5)]
    stop = threading.Event()
    sent = [0] * len(links)

    def flood(i, link):
        filler = "m" * 60000
        while not stop.is_set():
            text = f"monitor {i} {sent[i]} {filler}"
            try:
                link.sock.sendall(descriptor(QUERY, query_payload(text), ttl=2))
            except OSError:
                return
            sent[i] += 1

    floods = [threading.Thread(target=flood, args=(i, link), daemon=True)
              for i, link in enumerate(links)]
    for t in floods:
        t.start()
    rss_peak = rss_before
    t0 = time.monotonic()
    while time.monotonic() - t0 < 12:
        time.sleep(0.5)
        rss_peak = max(rss_peak, servent.rss_kib())
    stop.set()
    for t in floods:
        t.join(5)
    listed, took = servent.command("get Monitor 1019", 20)
    entries = (listed or [])[:-1]
    longest = max((len(e) for e in entries), default=0)
    sc.figure("queries sent (60 KB each)", sum(sent))
    sc.figure("Monitor entries listed / longest / reading the list ms",
              f"{len(entries)} / {longest} / {took * 1000:.0f}" if listed else "no answer")
    sc.figure("RSS before / peak KiB", f"{rss_before} / {rss_peak}")
    sc.check("the Monitor lists some searches", len(entries) > 0)
    sc.check(f"the Monitor lists at most {MONITOR_ENTRIES} searches",
             len(entries) <= MONITOR_ENTRIES, f"{len(entries)}")
    sc.check(f"each search is cut to {MONITOR_TEXT} characters", longest <= MONITOR_TEXT,
             f"{longest}")
    sc.check(f"RSS grows by less than {RSS_GROWTH_MIB} MiB",
             rss_peak - rss_before < RSS_GROWTH_MIB * 1024, f"{(rss_peak - rss_before) // 1024} MiB")
    sc.alive(servent, "after the flood of long searches")
    close_all([link.sock for link in links])
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)


# --- ping flood --------------------------------------------------------------

PING_BUDGET_PER_S = 100  # what one link may make the servent answer and forward


def ping_flood(sc, program):
    """One link sends pings, each with an id of its own, as fast as it can:
    what the servent forwards to its other links is held to the link's budget,
    and a good link's ping is answered at once all along."""
    servent = sc.start(program, nofile=4096)
    baseline = servent.fd_count()
    receivers = [handshaken_link(servent.port, f"127.0.0.{40 + i}", timeout=30) for i in range(5)]
    received = [0] * len(receivers)
    stop = threading.Event()

    def drain(i, link):
        link.sock.settimeout(0.2)
        while not stop.is_set():
            try:
                chunk = link.sock.recv(1 << 18)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            received[i] += len(chunk)

    drains = [threading.Thread(target=drain, args=(i, link), daemon=True)
              for i, link in enumerate(receivers)]
    for thread in drains:
        thread.start()
    flooder = handshaken_link(servent.port, "127.0.0.50", timeout=30)
    probe = handshaken_link(servent.port, "127.0.0.51", timeout=30)
    sent = 0
    rtts = []
    missed = 0
    start = time.monotonic()
    while time.monotonic() - start < 3.0:
        burst = b"".join(descriptor(PING, ttl=7, ident=(sent + k + 1).to_bytes(16, "little"))
                         for k in range(2000))
        try:
            flooder.sock.sendall(burst)
        except OSError:
            break
        sent += 2000
        if len(rtts) + missed < 20:
            try:
                rtts.append(probe.ping_rtt(SAMPLE_TIMEOUT_S))
            except (OSError, EOFError, TimeoutError):
                missed += 1
    flood_s = time.monotonic() - start
    time.sleep(1.0)  # what is under way arrives
    stop.set()
    for thread in drains:
        thread.join(2)
    # Each ping is a bare 23-byte header; the servent's own pings are counted too.
    forwarded = max(received) // 23
    allowed = PING_BUDGET_PER_S * (int(flood_s) + 2) + 10
    sc.figure("pings sent by one link / seconds", f"{sent} / {flood_s:.1f}")
    sc.figure("pings forwarded to each other link, at most", forwarded)
    sc.figure("bytes forwarded per byte received", f"{sum(received) / max(1, sent * 23):.3f}")
    if rtts:
        sc.figure("good link's ping during the flood ms, p50 / max",
                  f"{percentile(rtts, 50) * 1000:.1f} / {max(rtts) * 1000:.1f}")
    sc.check("a flooding link's pings are forwarded only within its budget",
             forwarded <= allowed, f"{forwarded} > {allowed}")
    sc.check("a good link's pings are answered during the flood", rtts and missed == 0,
             f"{missed} of {len(rtts) + missed} unanswered")
    sc.alive(servent, "after the ping flood")
    close_all([link.sock for link in receivers + [flooder, probe]])
    sc.fds_return(servent, baseline)
    sc.responsive(servent, "after the ping flood")
    sc.orderly_end(servent)


# --- host-list poisoning ----------------------------------------------------------

PONG_HOSTS_PER_PING = 50  # the hosts one link's pongs may offer for one ping of ours


def host_poison(sc, program):
    """Greetings from many addresses naming forbidden and bogus hosts in X-Try,
    and a link answering one ping with 200,000 pongs: the saved host file holds
    no forbidden address, nothing from greetings that were refused or left
    unfinished, at most one source's share of the bogus hosts, at most one
    ping's worth of the pongs' hosts, and the good entries it had."""
    good = [f"127.1.{i // 250}.{1 + i % 250}:{7000 + i % 1000}" for i in range(10000)]
    servent = sc.start(program, nofile=4096, hosts=good)
    baseline = servent.fd_count()
    forbidden = ["224.0.0.1:6346", "0.1.2.3:6346", "169.254.169.254:80", "255.255.255.255:6346",
                 "240.0.0.1:6346", "100.64.0.1:6346", "172.16.0.1:6346", "10.0.0.1:6346",
                 "192.168.1.1:6346", f"127.0.0.1:{servent.port}", f"127.9.9.9:{servent.port}"]

    def greeting(names):
        return (b"GNUTELLA CONNECT/0.6\r\nUser-Agent: Torture\r\nX-Ultrapeer: False\r\n"
                b"X-Try: " + ",".join(names).encode() + b"\r\n"
                b"X-Try-Ultrapeers: " + ",".join(reversed(names)).encode() + b"\r\n\r\n")

    # 120 completed greetings from 127.3.x.y, twenty at a time, each naming the
    # forbidden hosts and then 60 bogus ones.
    completed = 0
    for wave in range(6):
        socks = []
        for i in range(20):
            n = wave * 20 + i
            names = forbidden + [f"127.200.{n}.{k + 1}:6346" for k in range(60)]
            sock = socket.socket()
            try:
                sock.bind((f"127.3.{n // 200}.{n % 200 + 1}", 0))
                sock.settimeout(10)
                sock.connect(("127.0.0.1", servent.port))
                sock.sendall(greeting(names))
                if read_block(sock, 10).startswith(b"GNUTELLA/0.6 200"):
                    sock.sendall(b"GNUTELLA/0.6 200 OK\r\n\r\n")
                    completed += 1
            except OSError:
                pass
            socks.append(sock)
        time.sleep(0.3)
        close_all(socks)
        time.sleep(0.3)
    # Greetings that never complete: cut off after the connect block, or
    # refused by their own side.
    unfinished = []
    for n in range(40):
        sock = socket.socket()
        try:
            sock.bind((f"127.4.0.{n + 1}", 0))
            sock.settimeout(10)
            sock.connect(("127.0.0.1", servent.port))
            sock.sendall(greeting([f"127.201.{n}.{k + 1}:6346" for k in range(20)]))
            if n % 2 and read_block(sock, 10).startswith(b"GNUTELLA/0.6 200"):
                sock.sendall(b"GNUTELLA/0.6 503 Busy\r\n\r\n")
        except OSError:
            pass
        unfinished.append(sock)
    time.sleep(0.5)
    close_all(unfinished)
    # One link answers the servent's ping with 200,000 pongs, each naming
    # another host (and now and then a forbidden one).
    burst = 0
    link = None
    try:
        link = handshaken_link(servent.port, "127.0.0.9", timeout=10)
        deadline = time.monotonic() + 10
        ping_id = None
        while ping_id is None:
            ident, function, _ = link.next_descriptor(deadline)
            ping_id = ident if function == PING else None
        pongs = bytearray()
        for i in range(200000):
            if i % 1000 == 999:
                host, port = forbidden[(i // 1000) % len(forbidden)].split(":")
            else:
                host, port = f"127.{202 + i // 62500}.{i // 250 % 250}.{i % 250 + 1}", "6346"
            payload = struct.pack("<H", int(port)) + socket.inet_aton(host) + struct.pack("<II", 1, 1)
            pongs += descriptor(PONG, payload, ttl=1, ident=ping_id)
            burst += 1
        link.sock.sendall(pongs)
        time.sleep(1.0)
    except (OSError, ValueError, EOFError, TimeoutError) as e:
        sc.check("a link answers the servent's ping with a burst of pongs", False, str(e))
    finally:
        if link:
            link.close()
    sc.figure("poisoning greetings completed", f"{completed} of 120")
    sc.figure("pongs sent in one burst", burst)
    sc.responsive(servent, "after the poisoning greetings")
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)

    with open(servent.hostfile, "rb") as f:
        saved = [l for l in f.read().decode().split("\r\n") if l]
    good_set = set(good)
    kept = sum(1 for h in saved if h in good_set)
    bogus = sum(1 for h in saved if h.startswith("127.200."))
    unasked = sum(1 for h in saved if h.startswith("127.201."))
    ponged = sum(1 for h in saved if re.match(r"127\.20[2-5]\.", h))
    bad = [h for h in saved if h in forbidden or not re.fullmatch(r"127\.\d+\.\d+\.\d+:\d+", h)]
    sc.figure("saved entries: good / bogus from completed greetings / from unfinished / forbidden",
              f"{kept} / {bogus} / {unasked} / {len(bad)}")
    sc.check("some poisoning greetings completed", completed > 0)
    sc.check("no forbidden address is saved", not bad, ", ".join(bad[:5]))
    sc.check("nothing from unfinished or refused greetings", unasked == 0, f"{unasked}")
    sc.check("the greeting's source holds at most its share", bogus <= 500, f"{bogus}")
    sc.figure("saved entries from the pong burst", ponged)
    sc.check(f"a link's pongs offer at most {PONG_HOSTS_PER_PING} hosts per ping of ours",
             ponged <= PONG_HOSTS_PER_PING, f"{ponged}")
    sc.check("the good entries remain, but for the poisoners' shares",
             kept >= len(good) - 500 - PONG_HOSTS_PER_PING, f"{kept} of {len(good)}")
    sc.check("each entry once", len(saved) == len(set(saved)))


# --- the file server hoarded from one address --------------------------------

UPLOADS_PER_ADDRESS = 8  # upload records one address may hold (http::kUploadsPerAddress)


def open_narrow(port, count, source, request, timeout=60.0, window=64):
    """Opens `count` connections from `source`, each with a small receive
    buffer and a small segment size (so that the servent's side of each
    holds only some hundred KB), and sends `request` on each; never reads.
    Returns (connected sockets, failures)."""
    import errno
    import selectors
    sel = selectors.DefaultSelector()
    done, failures, started, pending = [], 0, 0, 0
    deadline = time.monotonic() + timeout
    while (started < count or pending) and time.monotonic() < deadline:
        while started < count and pending < window:
            started += 1
            s = socket.socket()
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
                s.bind((source, 0))
                s.setblocking(False)
                err = s.connect_ex(("127.0.0.1", port))
            except OSError:
                s.close()
                failures += 1
                continue
            if err not in (0, errno.EINPROGRESS):
                s.close()
                failures += 1
                continue
            sel.register(s, selectors.EVENT_WRITE)
            pending += 1
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            try:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    raise OSError("connect failed")
                s.send(request)
                done.append(s)
            except OSError:
                s.close()
                failures += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
        failures += 1
    sel.close()
    return done, failures


def first_answers(socks, seconds):
    """The first bytes the servent sent on each socket, peeked at (nothing is
    taken): b"" for a socket that has had no answer within `seconds`."""
    first = {}
    deadline = time.monotonic() + seconds
    while len(first) < len(socks) and time.monotonic() < deadline:
        for s in socks:
            if s in first:
                continue
            try:
                data = s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except BlockingIOError:
                continue
            except OSError:
                data = b"(reset)"
            first[s] = data or b"(closed)"
        time.sleep(0.1)
    return {s: first.get(s, b"") for s in socks}


def share_for_hoarding(sc, pages):
    """A small file for the good peer; with `pages`, 3,000 files whose names
    make the status page some 1.4 MB, else one 16 MB file. Returns the small
    file's bytes."""
    share = os.path.join(sc.box, "share")
    os.makedirs(share, exist_ok=True)
    content = random.Random(SEED).randbytes(3000)
    with open(os.path.join(share, "small.mp3"), "wb") as f:
        f.write(content)
    if pages:
        for k in range(3000):
            with open(os.path.join(share, f"{10000 + k}-{'s' * 200}.mp3"), "wb") as f:
                f.write(b"x")
    else:
        with open(os.path.join(share, "big.mp3"), "wb") as f:
            f.write(random.Random(SEED + 1).randbytes(16 << 20))
    return content


def shared_index(sc, servent, name, files):
    """The index the status page links `name` at, once it lists `files` files."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        page, _ = http_exchange(servent.port, b"GET / HTTP/1.0\r\n\r\n", timeout=20)
        m = re.search(rb'href="/get/([0-9]+)/' + re.escape(name.encode()) + rb'"', page)
        if m and page.count(b"<BR><a href=") >= files:
            return m.group(1).decode()
        time.sleep(0.5)
    sc.require(f"the status page links {name} among {files} files", False)


def good_peer_download(sc, servent, index, content, when):
    try:
        data, took = http_exchange(servent.port, f"GET /get/{index}/small.mp3 HTTP/1.0\r\n\r\n"
                                   .encode(), timeout=10)
    except OSError as e:
        data, took = b"", 0.0
        sc.figure(f"good peer download error {when}", f"{type(e).__name__}: {e}")
    head, body = split_response(data)
    status = head.split(b"\r\n", 1)[0].decode(errors="replace")[:40] or "(no answer)"
    sc.figure(f"good peer download {when}", f"{status}, {len(body)} bytes, {took * 1000:.0f} ms")
    sc.check(f"a well-behaved peer downloads a file {when}", body == content and took <= 5.0)


def hoard(sc, servent, source, request, count):
    """`count` narrow requests from one address that never read: how many the
    servent holds and how many it turns away with 503. Returns the held ones."""
    socks, failed = open_narrow(servent.port, count, source, request)
    first = first_answers(socks, 5.0)
    held = [s for s in socks if first[s].startswith((b"HTTP/1.0 200", b"HTTP 200"))]
    busy = [s for s in socks if first[s].startswith(b"HTTP/1.1 503")]
    # The link layer may close a connection over its own share of an address
    # before the request reaches the file server.
    shut = [s for s in socks if first[s] in (b"(closed)", b"(reset)")]
    silent = sum(1 for s in socks if not first[s])
    other = len(socks) - len(held) - len(busy) - len(shut) - silent
    sc.figure(f"requests from {source}: held / answered 503 / closed unanswered / unanswered / "
              "other / failed to open",
              f"{len(held)} / {len(busy)} / {len(shut)} / {silent} / {other} / {failed}")
    sc.check(f"one address holds at most {UPLOADS_PER_ADDRESS} requests",
             len(held) <= UPLOADS_PER_ADDRESS, f"{len(held)} held")
    sc.check("every other request is turned away at once (503, or closed)",
             len(held) + len(busy) + len(shut) == len(socks),
             f"{silent} unanswered, {other} other answers")
    close_all(s for s in socks if s not in held)
    return held


def freed_after(sc, servent, baseline, since, limit_s, what):
    """Waits until the servent's descriptors are back at `baseline` while the
    hoarders still hold their ends; checks it happened within `limit_s` of `since`."""
    count = servent.settle_fds(baseline, max(0.0, since + limit_s - time.monotonic()))
    took = time.monotonic() - since
    freed = 0 <= count <= baseline
    sc.figure(f"{what} ended by the servent after s", f"{took:.0f}" if freed else
              f"not within {limit_s:.0f} ({count - baseline} descriptors more than at rest)")
    sc.check(f"{what} are ended within {limit_s:.0f} s, their records and descriptors freed",
             freed)


def status_hoard(sc, program):
    """1,000 GET / from one address that never read, with a status page far
    larger than their connections hold: that address holds only its share,
    the rest are turned away; a peer from elsewhere links, gets the page and
    downloads; the held pages end once their readers have stalled a minute."""
    content = share_for_hoarding(sc, pages=True)
    servent = sc.start(program, nofile=4096)
    index = shared_index(sc, servent, "small.mp3", 3001)
    baseline = servent.fd_count()
    rss_before = servent.rss_kib()
    since = time.monotonic()
    held = hoard(sc, servent, "127.0.0.50", b"GET / HTTP/1.0\r\n\r\n", 1000)
    good_peer_figures(sc, servent, "while one address hoards status pages")
    good_peer_download(sc, servent, index, content, "while one address hoards status pages")
    sc.alive(servent, "while one address hoards status pages")
    sc.figure("RSS at rest / while hoarded MiB",
              f"{rss_before / 1024:.1f} / {servent.rss_kib() / 1024:.1f}")
    freed_after(sc, servent, baseline, since, 75, "the hoarded status pages")
    sc.figure("RSS after MiB", f"{servent.rss_kib() / 1024:.1f}")
    close_all(held)
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)


def upload_hoard(sc, program):
    """1,000 requests for a 16 MB file from one address, read 4 KB every
    20 s each: that address holds only its share, the rest are turned away;
    a peer from elsewhere links, gets the page and downloads; the trickling
    uploads end within about two minutes. (With the system's usual socket
    buffers 4 KB reads seldom let the servent send again within a minute, so
    the stall may end them before the lowest rate does; the integration tests
    show the lowest rate through narrow buffers.)"""
    content = share_for_hoarding(sc, pages=False)
    servent = sc.start(program, nofile=4096)
    big = shared_index(sc, servent, "big.mp3", 2)
    index = shared_index(sc, servent, "small.mp3", 2)
    baseline = servent.fd_count()
    since = time.monotonic()
    held = hoard(sc, servent, "127.0.0.60",
                 f"GET /get/{big}/big.mp3 HTTP/1.0\r\n\r\n".encode(), 1000)
    good_peer_figures(sc, servent, "while one address hoards uploads")
    good_peer_download(sc, servent, index, content, "while one address hoards uploads")
    sc.alive(servent, "while one address hoards uploads")
    stop = threading.Event()
    taken = [0]

    def trickle():
        while not stop.wait(20.0):
            for s in held:
                try:
                    taken[0] += len(s.recv(4096, socket.MSG_DONTWAIT))
                except OSError:
                    pass

    reader = threading.Thread(target=trickle, daemon=True)
    reader.start()
    freed_after(sc, servent, baseline, since, 135, "the trickling uploads")
    stop.set()
    reader.join(5)
    sc.figure("bytes the trickling readers took", taken[0])
    close_all(held)
    sc.fds_return(servent, baseline)
    sc.orderly_end(servent)


SCENARIOS = {
    "slowloris": slowloris,
    "one-host": one_host,
    "exhaustion": descriptor_exhaustion,
    "flood": query_flood,
    "hostile-link": hostile_link,
    "hostile-http": hostile_http,
    "kill9": kill9_saves,
    "rss": rss_per_link,
    "hostile-06": hostile_06,
    "ping-flood": ping_flood,
    "monitor": monitor,
    "host-poison": host_poison,
    "status-hoard": status_hoard,
    "upload-hoard": upload_hoard,
}


def end_everything():
    for thing in running:
        try:
            if isinstance(thing, Servent):
                thing.kill()
            elif thing.poll() is None:
                thing.kill()
                thing.wait()
        except (OSError, AttributeError):
            pass


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    chosen = sys.argv[2:] or list(SCENARIOS)
    unknown = [c for c in chosen if c not in SCENARIOS]
    if unknown:
        sys.exit(f"unknown scenario(s) {unknown}; known: {', '.join(SCENARIOS)}")
    raise_own_fd_limit()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    root = tempfile.mkdtemp(prefix="quorvane-torture-")
    results = []
    try:
        for name in chosen:
            print(f"== {name}", flush=True)
            sc = Scenario(name, root)
            started = time.monotonic()
            try:
                SCENARIOS[name](sc, program)
            except Failed:
                pass
            except Exception as e:  # a broken scenario must show, not pass
                sc.check("the scenario ran to its end", False, f"{type(e).__name__}: {e}")
            finally:
                end_everything()
                running.clear()
            for path in (os.path.join(sc.box, "program.log"),):
                if os.path.exists(path) and os.path.getsize(path) and sc.failures:
                    with open(path, "rb") as f:
                        tail = f.read()[-3000:].decode(errors="replace").strip()
                    if tail:
                        print(f"  --- {path} (end)\n" + "\n".join("  | " + l for l in tail.splitlines()))
            results.append((name, sc, time.monotonic() - started))
    finally:
        end_everything()
        if not os.environ.get("TORTURE_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"sandbox kept in {root}")
    print("\n== summary")
    print(f"{'scenario':<14} {'result':<6} {'time s':>7}  failed checks")
    for name, sc, took in results:
        print(f"{name:<14} {'FAIL' if sc.failures else 'pass':<6} {took:7.1f}  "
              + ("; ".join(sc.failures) if sc.failures else "-"))
    sys.exit(1 if any(sc.failures for _, sc, _ in results) else 0)


if __name__ == "__main__":
    main()
