#!/usr/bin/env python3
"""An emulated Gnutella network of real programs on one machine.

Starts N headless programs, each with its own settings, share and download
folders under one temporary folder (removed at the end), links them as a
crawler of today's network would find them, shares files of a made-up
vocabulary among them with Zipf-like popularity, runs searches from leaves
through each program's console and measures what the network did:

  - the share of searches that found the file searched (for files held by
    at least 1% of the nodes, and over all searches),
  - results per search and the time to the first result (median, p90;
    the searching nodes are polled about every 20 ms, so shorter times
    mean "at once"),
  - messages and bytes received per node per search, from the programs'
    own counts of received descriptors by kind (the console's `counters`),
    over the search phase: all of them, and the queries and hits apart
    (what the searches themselves cost); the background rate (pings,
    pongs, routing tables) is measured first, once the start-up exchanges
    have died down, and given beside it,
  - a probe: a query whose words no node shares, and the leaves it reached
    (their counter of queries taken in),
  - per-node memory (VmRSS) and CPU seconds, nodes and links actually up.

  tests/network/emulate.py [--nodes N] [--ultrapeers-share F] [--seed S]
                           [--searches S] [--mode ultrapeer|flood]
                           [--json OUT] [--time-limit SECONDS] ...

Mode ultrapeer: the first share of the nodes are ultrapeers
("ultrapeer=always"), the rest leaves ("ultrapeer=never"); each leaf dials
3 random ultrapeers that have a leaf slot left, the ultrapeers link among
themselves with about 8 links each. Mode flood: every node speaks plain 0.4
("gnutella06=0") and links to about 4 random others, or, with
"--flood-graph same", over exactly the links of ultrapeer mode. The same seed gives the
same files, the same searching node indices and the same searched names in
both modes.

Every node listens on all addresses of its network namespace, so the
harness first moves itself (and so every node) into a private one whose
only interface is the loopback; where the system allows no such namespace
it exits with status 77 (skipped) rather than listen on other addresses.
Uses the program in $QV_BUILD_DIR (default: build) unless --program says.
Standard library only.
"""
import argparse
import ctypes
import fcntl
import json
import math
import os
import random
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_PROGRAM = os.path.join(os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build")),
                               "quorvane")

SKIPPED = 77
# Every node dials from 127.0.0.1: an ultrapeer must take all its leaves
# from that one address.
LINKS_PER_ADDRESS = 1000
# The nodes listen on ports from here up: the private namespace holds no
# other listener, and hits carry a real port.
FIRST_PORT = 20000

# Console controls (src/dialog/ids.h).
NET_HOST_ENTRY = 1018
NET_ADD = 1026
NET_MESSAGES = 1035
NET_QUERIES_IN = 1036  # queries taken in as new ("local searches")
CONFIG_FILES_SCANNED = 1041
SEARCH_QUERY = 1026
SEARCH_BUTTON = 1027
SEARCH_STATUS = 1036


class HarnessError(Exception):
    """The run cannot go on: the message says why."""


class NodeDied(HarnessError):
    pass


# --- a private network namespace -------------------------------------------

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def enter_private_network():
    """Moves this process into a network namespace of its own and brings its
    loopback up. The namespace ends with the last process in it. Raises
    OSError when the system allows none."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        # Without the privilege, a user namespace of our own grants it.
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "unshare: " + os.strerror(err))
        with open("/proc/self/setgroups", "w") as f:
            f.write("deny")
        with open("/proc/self/uid_map", "w") as f:
            f.write(f"{uid} {uid} 1")
        with open("/proc/self/gid_map", "w") as f:
            f.write(f"{gid} {gid} 1")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh14x", b"lo", 0)
        flags = struct.unpack("16sh14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh14x", b"lo", flags | IFF_UP))
    interfaces = [line.split(":")[0].strip() for line in open("/proc/net/dev").readlines()[2:]]
    if interfaces != ["lo"]:
        raise OSError(0, f"the new namespace has interfaces {interfaces}")


# --- the plan: roles, links, files, searches --------------------------------

CONSONANTS = "bdfgklmnprstvz"
VOWELS = "aeiou"


def made_up_words(count, rng):
    """Distinct words of three consonant-vowel syllables (no English word is
    meant, and none holds another)."""
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(CONSONANTS) + rng.choice(VOWELS) for _ in range(3)))
    return sorted(words)


def vocabulary(count, rng):
    """`count` file names of two or three made-up words each; no word is in
    two names, so a name's words find that name only."""
    sizes = [rng.choice((2, 3)) for _ in range(count)]
    words = made_up_words(sum(sizes), rng)
    rng.shuffle(words)
    names, at = [], 0
    for size in sizes:
        names.append(" ".join(words[at:at + size]) + ".mp3")
        at += size
    return names


def random_graph(members, degree, rng):
    """Links (dialler, dialled) among `members`, about `degree` each: each
    pair at most once, dialled from one side only."""
    target = min(degree, len(members) - 1)
    links, linked = [], {m: set() for m in members}
    order = list(members)
    rng.shuffle(order)
    for m in order:
        while len(linked[m]) < target:
            room = [o for o in members
                    if o != m and o not in linked[m] and len(linked[o]) < target]
            if not room:
                break
            other = rng.choice(room)
            links.append((m, other))
            linked[m].add(other)
            linked[other].add(m)
    return links


def make_plan(args):
    rng = random.Random(args.seed)
    n = args.nodes
    ultrapeers = max(1, round(n * args.ultrapeers_share))
    names = vocabulary(args.names or max(50, 2 * n), rng)
    weights = [1.0 / (rank + 1) for rank in range(len(names))]  # Zipf, s = 1
    shares = []
    for _ in range(n):
        want = rng.randint(args.files_min, args.files_max)
        held = set()
        while len(held) < want:
            held.add(rng.choices(range(len(names)), weights)[0])
        shares.append(sorted(held))
    holders = [0] * len(names)
    for held in shares:
        for f in held:
            holders[f] += 1

    # The graph is drawn in both modes, from separate generators, so that
    # files and searches stay the same whatever the mode.
    # "--flood-graph same" floods over the very links of ultrapeer mode.
    same = args.mode == "ultrapeer" or args.flood_graph == "same"
    graph_rng = random.Random(f"{args.seed}-links-{'ultrapeer' if same else 'flood'}")
    if same:
        ups = list(range(ultrapeers))
        links = random_graph(ups, args.ultrapeer_degree, graph_rng)
        leaves_of = {u: 0 for u in ups}
        for leaf in range(ultrapeers, n):
            room = [u for u in ups if leaves_of[u] < args.leaf_slots]
            for u in graph_rng.sample(room, min(args.leaf_links, len(room))):
                links.append((leaf, u))
                leaves_of[u] += 1
    else:
        links = random_graph(list(range(n)), args.flood_degree, graph_rng)

    # Searches come from leaves (the same indices in flood mode), for names
    # held by some other node, drawn by popularity.
    search_rng = random.Random(f"{args.seed}-searches")
    leaves = list(range(ultrapeers, n)) or list(range(n))
    searches = []
    for _ in range(args.searches):
        node = search_rng.choice(leaves)
        candidates = [f for f in range(len(names))
                      if holders[f] - (f in shares[node]) > 0]
        f = search_rng.choices(candidates, [weights[c] for c in candidates])[0]
        searches.append((node, f))
    # Two made-up words that no name holds.
    shared = {word for name in names for word in name[:-len(".mp3")].split()}
    probe_rng = random.Random(f"{args.seed}-probe")
    probe_words = []
    while len(probe_words) < 2:
        word = made_up_words(1, probe_rng)[0]
        if word not in shared and word not in probe_words:
            probe_words.append(word)
    probe = " ".join(probe_words)
    return {
        "ultrapeers": ultrapeers, "names": names, "shares": shares, "holders": holders,
        "links": links, "searches": searches, "probe": probe,
    }


# --- one node ----------------------------------------------------------------

def _die_with_parent():
    # The nodes must not outlive the harness, however it ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Node:
    """The real program, headless, driven through its console."""

    def __init__(self, index, folder, program, port, settings, files):
        self.index = index
        self.folder = folder
        self.port = None
        self.buffer = b""
        share = os.path.join(folder, "share")
        os.makedirs(share)
        os.makedirs(os.path.join(folder, "downloads"))
        for name in files:
            with open(os.path.join(share, name), "w") as f:
                f.write(f"the file called {name}\n")
        self.settings = os.path.join(folder, "settings.ini")
        with open(self.settings, "w") as f:
            f.write(f"[Gnutella]\nport={port}\ngwebcaches=\nportmapping=0\nkeepupnet=0\n"
                    f"databasepath={share}\ndownloadpath={folder}/downloads\n{settings}")
        self.port_file = os.path.join(folder, "port")
        self.stderr_path = os.path.join(folder, "stderr")
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen(
                [program, "--headless", "--settings", self.settings, "--port-file",
                 self.port_file, "--links-per-address", str(LINKS_PER_ADDRESS)],
                cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                preexec_fn=_die_with_parent)
        self.pid = self.process.pid

    def stderr_tail(self, lines=15):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def died(self, what):
        status = self.process.poll()
        return NodeDied(f"node {self.index} (pid {self.pid}) {what}"
                        f"{'' if status is None else f', exit status {status}'}; "
                        f"its standard error ends:\n{self.stderr_tail()}")

    def read_port(self):
        try:
            text = open(self.port_file).read().strip()
        except OSError:
            return None
        self.port = int(text) if text else None
        return self.port

    def send(self, line):
        try:
            self.process.stdin.write(line.encode() + b"\n")
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            raise self.died("stopped reading its console") from None

    def answer(self, timeout=20.0):
        """The lines of the next answer, up to its "ok"; an "error" raises."""
        end = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        lines = []
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                text = line.decode(errors="replace")
                if text.startswith("message: "):
                    continue
                if text == "ok":
                    return lines
                if text.startswith("error"):
                    raise HarnessError(f"node {self.index}: {text}")
                lines.append(text)
            left = end - time.monotonic()
            if left <= 0:
                raise self.died(f"did not answer its console in {timeout:.0f} s")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise self.died("ended")
                self.buffer += chunk

    def command(self, line):
        self.send(line)
        return self.answer()

    def get(self, page, control):
        return self.command(f"get {page} {control}")

    def usage(self):
        """(VmRSS in KiB, CPU seconds) of the process, or None when it is gone."""
        try:
            rss = 0
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])  # utime, stime
            return rss, ticks / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return None


def ask_all(nodes, line):
    """Sends `line` to every node, then reads each answer: the programs work
    on it at once."""
    for node in nodes:
        node.send(line)
    return [node.answer() for node in nodes]


def counters_of(nodes):
    """Each node's received descriptors by kind: {kind: (messages, bytes)}."""
    out = []
    for lines in ask_all(nodes, "counters"):
        kinds = {}
        for line in lines:
            parts = line.split()
            if len(parts) == 3 and parts[1].isdigit() and parts[2].isdigit():
                kinds[parts[0]] = (int(parts[1]), int(parts[2]))
        out.append(kinds)
    return out


def counted(before, after, kind, which):
    """What all nodes received of `kind` between two counters_of (which: 0
    messages, 1 bytes)."""
    return sum(a.get(kind, (0, 0))[which] - b.get(kind, (0, 0))[which]
               for a, b in zip(after, before))


def numbers_of(answers):
    out = []
    for lines in answers:
        digits = "".join(c for c in (lines[0] if lines else "") if c.isdigit() or c == "-")
        out.append(int(digits) if digits and digits != "-" else 0)
    return out


# --- the run -----------------------------------------------------------------

class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def check(self, doing):
        if time.monotonic() > self.end:
            raise HarnessError(f"the time limit ran out while {doing}")

    def left(self):
        return self.end - time.monotonic()


def wait_until(predicate, seconds, deadline, what, pause=0.25):
    """True once `predicate` holds; False when `seconds` passed first."""
    end = time.monotonic() + seconds
    while True:
        if predicate():
            return True
        deadline.check(what)
        if time.monotonic() > end:
            return False
        time.sleep(pause)


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(p * len(ordered)) - 1)]


def log(args, text):
    if not args.quiet:
        print(text, file=sys.stderr, flush=True)


def start_nodes(args, plan, work, deadline):
    nodes = []
    for i in range(args.nodes):
        deadline.check("starting the nodes")
        if args.mode == "ultrapeer":
            role = "always" if i < plan["ultrapeers"] else "never"
            settings = f"gnutella06=1\nultrapeer={role}\n"
        else:
            settings = "gnutella06=0\nultrapeer=never\n"
        files = [plan["names"][f] for f in plan["shares"][i]]
        nodes.append(Node(i, os.path.join(work, f"node{i:03d}"), args.program, FIRST_PORT + i,
                          settings, files))
        time.sleep(args.stagger)
    return nodes


def run(args, nodes_out):
    """Runs the emulation; `nodes_out` gets the nodes as they start, so that
    the caller can stop them whatever happens. Returns the results."""
    deadline = Deadline(args.time_limit)
    plan = make_plan(args)
    names, shares = plan["names"], plan["shares"]
    work = args.work
    t_start = time.monotonic()

    log(args, f"starting {args.nodes} nodes ({args.mode} mode)")
    nodes_out.extend(start_nodes(args, plan, work, deadline))
    nodes = nodes_out

    def all_listening():
        for node in nodes:
            if node.process.poll() is not None:
                raise node.died("ended while starting")
        return all(node.port or node.read_port() for node in nodes)

    if not wait_until(all_listening, 60, deadline, "waiting for the nodes to listen"):
        missing = [n.index for n in nodes if not n.port]
        raise HarnessError(f"nodes {missing} did not listen")

    # Every library indexed before any link, so that each leaf's first
    # routing table already holds its files.
    want = [len(s) for s in shares]

    def all_indexed():
        scanned = numbers_of(ask_all(nodes, f"get Config {CONFIG_FILES_SCANNED}"))
        return all(got >= w for got, w in zip(scanned, want))

    if not wait_until(all_indexed, 60, deadline, "waiting for the libraries", pause=0.5):
        raise HarnessError("the libraries were not all indexed within 60 s")
    t_indexed = time.monotonic()

    log(args, f"dialling {len(plan['links'])} links")
    degree = [0] * args.nodes
    for a, b in plan["links"]:
        deadline.check("dialling the links")
        nodes[a].command(f"set gnutellaNet {NET_HOST_ENTRY} 127.0.0.1:{nodes[b].port}")
        nodes[a].command(f"press gnutellaNet {NET_ADD}")
        degree[a] += 1
        degree[b] += 1
    up = [0] * args.nodes

    def all_linked():
        up[:] = [sum("\tOK" in row for row in answer)
                 for answer in ask_all(nodes, "get gnutellaNet ConnectionList")]
        return all(u >= d for u, d in zip(up, degree))

    linked = wait_until(all_linked, args.link_wait, deadline, "waiting for the links", pause=1.0)
    links_up = sum(up) // 2
    short = [i for i in range(args.nodes) if up[i] < degree[i]]
    log(args, f"{links_up} of {len(plan['links'])} links up"
        + ("" if linked else f"; nodes short of their links: {short[:20]}"))
    t_linked = time.monotonic()
    # The leaves' routing tables reach their ultrapeers once the links are up.
    time.sleep(args.settle)

    # Background traffic with nobody searching, once the start-up exchanges
    # (route tables, pongs) have died down: windows of --idle-window seconds
    # until one carries at most --quiet-rate messages per node and second,
    # or --quiet-wait runs out. The last window's rate is the background.
    quiet_end = time.monotonic() + args.quiet_wait
    before = numbers_of(ask_all(nodes, f"get gnutellaNet {NET_MESSAGES}"))
    while True:
        deadline.check("waiting for the network to fall quiet")
        time.sleep(args.idle_window)
        after = numbers_of(ask_all(nodes, f"get gnutellaNet {NET_MESSAGES}"))
        background = sum(a - b for a, b in zip(after, before)) / args.idle_window
        before = after
        if background <= args.quiet_rate * args.nodes or time.monotonic() > quiet_end:
            break
    t_quiet = time.monotonic()

    log(args, f"{len(plan['searches'])} searches, {args.parallel} at a time")
    records = []
    start_messages = numbers_of(ask_all(nodes, f"get gnutellaNet {NET_MESSAGES}"))
    start_counters = counters_of(nodes)
    cpu_start = [u[1] if u else 0.0 for u in (n.usage() for n in nodes)]
    t_search = time.monotonic()
    searches = list(plan["searches"])
    while searches:
        deadline.check("searching")
        batch, busy = [], set()
        while searches and len(batch) < args.parallel and searches[0][0] not in busy:
            batch.append(searches.pop(0))
            busy.add(batch[-1][0])
        records.extend(search_batch(nodes, batch, names, args.search_wait))
    # The last hits and their counts have arrived (counters refresh every 200 ms).
    time.sleep(1.0)
    end_messages = numbers_of(ask_all(nodes, f"get gnutellaNet {NET_MESSAGES}"))
    end_counters = counters_of(nodes)
    search_seconds = time.monotonic() - t_search
    usage_end = [n.usage() for n in nodes]

    probe = run_probe(args, plan, nodes)

    dead = [n for n in nodes if n.process.poll() is not None]
    if dead:
        raise dead[0].died("ended during the run")

    threshold = math.ceil(args.nodes * 0.01)
    for r in records:
        r["holders"] = plan["holders"][r["file"]]
        r["common"] = r["holders"] >= threshold

    def summary(rs):
        if not rs:
            return {"searches": 0}
        firsts = [r["first_result_s"] for r in rs if r["first_result_s"] is not None]
        return {
            "searches": len(rs),
            "found_share": sum(r["found"] for r in rs) / len(rs),
            "results_per_search": sum(r["results"] for r in rs) / len(rs),
            "first_result_median_s": statistics.median(firsts) if firsts else None,
            "first_result_p90_s": percentile(firsts, 0.9),
        }

    messages = sum(e - s for e, s in zip(end_messages, start_messages))
    count = max(1, len(records))
    net_messages = messages - background * search_seconds
    rss = [u[0] for u in usage_end if u]
    cpu = [u[1] for u in usage_end if u]
    cpu_search = [u[1] - c for u, c in zip(usage_end, cpu_start) if u]
    ups = set(range(plan["ultrapeers"])) if args.mode == "ultrapeer" else set()
    return {
        "mode": args.mode,
        "seed": args.seed,
        "nodes": args.nodes,
        "ultrapeers": len(ups),
        "nodes_up": sum(n.process.poll() is None for n in nodes),
        "links_planned": len(plan["links"]),
        "links_up": links_up,
        "nodes_fully_linked": args.nodes - len(short),
        "nodes_short_of_links": short,
        "nodes_without_links": [i for i in range(args.nodes) if up[i] == 0],
        "common_threshold_holders": threshold,
        "common": summary([r for r in records if r["common"]]),
        "all": summary(records),
        "messages_per_node_per_search": messages / args.nodes / count,
        "messages_per_search": messages / count,
        "background_messages_per_second": background,
        "messages_per_search_less_background": net_messages / count,
        "bytes_per_node_per_search":
            counted(start_counters, end_counters, "total", 1) / args.nodes / count,
        "queries_per_search": counted(start_counters, end_counters, "query", 0) / count,
        "query_bytes_per_search": counted(start_counters, end_counters, "query", 1) / count,
        "hits_per_search": counted(start_counters, end_counters, "hit", 0) / count,
        "hit_bytes_per_search": counted(start_counters, end_counters, "hit", 1) / count,
        "probe": probe,
        "rss_kib_max": max(rss) if rss else None,
        "rss_kib_median": statistics.median(rss) if rss else None,
        "rss_kib_max_ultrapeer": max((usage_end[i][0] for i in ups if usage_end[i]),
                                     default=None),
        "cpu_s_max": max(cpu) if cpu else None,
        "cpu_s_median": statistics.median(cpu) if cpu else None,
        "cpu_s_total": sum(cpu),
        "cpu_s_search_phase_total": sum(cpu_search),
        "seconds": {
            "to_indexed": t_indexed - t_start,
            "to_linked": t_linked - t_indexed,
            "to_quiet": t_quiet - t_linked,
            "search_phase": search_seconds,
            "total": time.monotonic() - t_start,
        },
        "searches": records,
    }


def search_batch(nodes, batch, names, wait):
    """Runs searches from distinct nodes at once; a record for each."""
    started = {}
    for node_index, f in batch:
        node = nodes[node_index]
        query = names[f][:-len(".mp3")]
        node.command(f"set Search {SEARCH_QUERY} {query}")
        node.command(f"press Search {SEARCH_BUTTON}")
        started[node_index] = time.monotonic()
    first = {i: None for i in started}
    end = max(started.values()) + wait
    while time.monotonic() < end:
        for node_index, t0 in started.items():
            if first[node_index] is None:
                status = nodes[node_index].get("Search", SEARCH_STATUS)
                if status and status[0].split(" ")[0].isdigit() and int(status[0].split()[0]) > 0:
                    first[node_index] = time.monotonic() - t0
        time.sleep(0.02)
    records = []
    for node_index, f in batch:
        rows = nodes[node_index].get("Search", "ResultList")
        files = [row.lstrip("*").split("\t")[0] for row in rows if row]
        records.append({
            "node": node_index, "file": f, "name": names[f],
            "results": len(files),
            "found": names[f] in files,
            "first_result_s": first[node_index],
        })
    return records


def run_probe(args, plan, nodes):
    """A search for words no node shares, from the first searching node:
    the nodes that took it in as a new query, leaves apart (in flood mode
    every node is a leaf here)."""
    if not plan["searches"]:
        return None
    searcher = plan["searches"][0][0]
    others = [n for n in nodes if n.index != searcher]
    before = numbers_of(ask_all(others, f"get gnutellaNet {NET_QUERIES_IN}"))
    nodes[searcher].command(f"set Search {SEARCH_QUERY} {plan['probe']}")
    nodes[searcher].command(f"press Search {SEARCH_BUTTON}")
    time.sleep(args.search_wait)
    after = numbers_of(ask_all(others, f"get gnutellaNet {NET_QUERIES_IN}"))
    results = len([r for r in nodes[searcher].get("Search", "ResultList") if r])
    reached = [n.index for n, b, a in zip(others, before, after) if a > b]
    first_leaf = plan["ultrapeers"] if args.mode == "ultrapeer" else 0
    return {"query": plan["probe"], "from": searcher, "results": results,
            "leaves_checked": sum(n.index >= first_leaf for n in others),
            "leaves_reached": [i for i in reached if i >= first_leaf],
            "ultrapeers_reached": [i for i in reached if i < first_leaf]}


def stop(nodes):
    """Asks every node to quit, then kills (by pid) those still running."""
    for node in nodes:
        if node.process.poll() is None:
            try:
                node.process.stdin.write(b"quit\n")
                node.process.stdin.flush()
            except OSError:
                pass
    end = time.monotonic() + 10
    for node in nodes:
        try:
            node.process.wait(timeout=max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    for node in nodes:
        if node.process.poll() is None:
            node.process.kill()
            node.process.wait()


def print_results(r, out=sys.stdout):
    def fmt(v, form=".2f"):
        return "-" if v is None else format(v, form)

    print(f"mode {r['mode']}: {r['nodes_up']}/{r['nodes']} nodes up "
          f"({r['ultrapeers']} ultrapeers), {r['links_up']}/{r['links_planned']} links up, "
          f"{r['nodes_fully_linked']} nodes fully linked", file=out)
    for key, label in (("common", f"held by >= {r['common_threshold_holders']} nodes"),
                       ("all", "all")):
        s = r[key]
        if not s["searches"]:
            print(f"  searches ({label}): none", file=out)
            continue
        print(f"  searches ({label}): {s['searches']}, found {s['found_share'] * 100:.1f}%, "
              f"{s['results_per_search']:.2f} results each, first result median "
              f"{fmt(s['first_result_median_s'], '.3f')} s, p90 "
              f"{fmt(s['first_result_p90_s'], '.3f')} s", file=out)
    print(f"  messages per node per search {r['messages_per_node_per_search']:.2f}, "
          f"per search {r['messages_per_search']:.1f} "
          f"(background {r['background_messages_per_second']:.1f}/s over all nodes; "
          f"less background {r['messages_per_search_less_background']:.1f})", file=out)
    print(f"  bytes per node per search {r['bytes_per_node_per_search']:.0f}; per search: "
          f"{r['queries_per_search']:.1f} queries ({r['query_bytes_per_search']:.0f} bytes), "
          f"{r['hits_per_search']:.1f} hits ({r['hit_bytes_per_search']:.0f} bytes)", file=out)
    p = r["probe"]
    if p:
        print(f"  probe '{p['query']}' from node {p['from']}: reached "
              f"{len(p['leaves_reached'])} of {p['leaves_checked']} "
              f"{'leaves' if r['mode'] == 'ultrapeer' else 'other nodes'}"
              + (f" and {len(p['ultrapeers_reached'])} of {r['ultrapeers']} ultrapeers"
                 if r["mode"] == "ultrapeer" else "")
              + f", {p['results']} results", file=out)
    print(f"  memory VmRSS max {fmt(r['rss_kib_max'], 'd')} KiB, median "
          f"{fmt(r['rss_kib_median'], '.0f')} KiB; CPU s max {fmt(r['cpu_s_max'])}, median "
          f"{fmt(r['cpu_s_median'])}, all nodes {r['cpu_s_total']:.1f} "
          f"(search phase {r['cpu_s_search_phase_total']:.1f})", file=out)
    s = r["seconds"]
    print(f"  seconds: indexed {s['to_indexed']:.1f}, linked {s['to_linked']:.1f}, "
          f"quiet {s['to_quiet']:.1f}, "
          f"search phase {s['search_phase']:.1f}, total {s['total']:.1f}", file=out)


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--nodes", type=int, default=30)
    p.add_argument("--ultrapeers-share", type=float, default=0.1)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--searches", type=int, default=30)
    p.add_argument("--mode", choices=("ultrapeer", "flood"), default="ultrapeer")
    p.add_argument("--json", help="write the results here")
    p.add_argument("--time-limit", type=float, default=600.0,
                   help="seconds for the whole run (default 600)")
    p.add_argument("--search-wait", type=float, default=2.0,
                   help="seconds each search collects results (default 2)")
    p.add_argument("--parallel", type=int, default=4,
                   help="searches at once, from distinct nodes (default 4)")
    p.add_argument("--names", type=int, default=0,
                   help="distinct file names (default: max(50, 2 x nodes))")
    p.add_argument("--files-min", type=int, default=5)
    p.add_argument("--files-max", type=int, default=10)
    p.add_argument("--leaf-links", type=int, default=3)
    p.add_argument("--leaf-slots", type=int, default=30,
                   help="leaves an ultrapeer takes (the program's limit)")
    p.add_argument("--ultrapeer-degree", type=int, default=8)
    p.add_argument("--flood-degree", type=int, default=4)
    p.add_argument("--flood-graph", choices=("classic", "same"), default="classic",
                   help="flood mode's links: about --flood-degree random ones each (classic), "
                        "or those ultrapeer mode would have (same)")
    p.add_argument("--link-wait", type=float, default=60.0,
                   help="seconds to wait for every planned link (default 60)")
    p.add_argument("--settle", type=float, default=2.0,
                   help="seconds after the links are up, for the routing tables")
    p.add_argument("--idle-window", type=float, default=2.0,
                   help="seconds of each measure of the background traffic")
    p.add_argument("--quiet-rate", type=float, default=0.05,
                   help="messages per node and second the network is quiet at")
    p.add_argument("--quiet-wait", type=float, default=30.0,
                   help="seconds at most to wait for the network to fall quiet")
    p.add_argument("--stagger", type=float, default=0.01,
                   help="seconds between two nodes' starts")
    p.add_argument("--program", default=DEFAULT_PROGRAM)
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args(argv)
    if args.nodes < 2:
        p.error("--nodes must be at least 2")
    if args.files_min < 1 or args.files_max < args.files_min:
        p.error("--files-min/--files-max")
    args.program = os.path.abspath(args.program)
    return args


def emulate(args):
    """Runs one emulation in a private network namespace and a temporary
    folder, both gone afterwards; returns the results. Exits 77 when no
    private namespace can be made."""
    if not os.access(args.program, os.X_OK):
        raise HarnessError(f"{args.program} is missing: build it first")
    try:
        enter_private_network()
    except OSError as e:
        print(f"skipped: no private network namespace ({e}); the nodes would listen on "
              "every address", file=sys.stderr)
        sys.exit(SKIPPED)

    def on_signal(signum, _frame):
        raise HarnessError(f"stopped by signal {signum}")

    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, on_signal)
    nodes = []
    args.work = tempfile.mkdtemp(prefix="quorvane-network-")
    try:
        results = run(args, nodes)
    finally:
        stop(nodes)
        reports = sanitizer_reports(nodes)
        shutil.rmtree(args.work, ignore_errors=True)
    results["sanitizer_reports"] = reports
    return results


def sanitizer_reports(nodes):
    """{node index: the first line of its report} for every node whose
    standard error holds a sanitizer's report (a sanitizer build)."""
    reports = {}
    for node in nodes:
        try:
            with open(node.stderr_path, errors="replace") as f:
                for line in f:
                    if "Sanitizer" in line or "runtime error:" in line:
                        reports[node.index] = line.strip()
                        break
        except OSError:
            pass
    return reports


def main(argv=None):
    args = parse_args(argv)
    try:
        results = emulate(args)
    except HarnessError as e:
        sys.exit(f"emulate: {e}")
    print_results(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
