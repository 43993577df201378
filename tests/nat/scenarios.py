"""The NAT lab's scenarios (run by tests/nat/run.sh, which makes the
namespaces and hands their names over in QV_NAT_* variables).

    scenarios.py 1|2|3          a scenario, from the root namespace
    scenarios.py probe ...      a check run inside a namespace (below)

Every program runs headless in a namespace with its console on stdin, a
settings file with `gwebcaches=` empty and its hosts given explicitly.
"""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "torture"))
import harness  # noqa: E402

E = os.environ
PROGRAM = E.get("QV_NAT_PROGRAM", "")
WORK = E.get("QV_NAT_WORK", "")
HOME, ROUTER, NS_B, NS_C = (E.get(k, "") for k in ("QV_NAT_HOME", "QV_NAT_ROUTER", "QV_NAT_B",
                                                   "QV_NAT_C"))
HOME2, ROUTER2 = E.get("QV_NAT_HOME2", ""), E.get("QV_NAT_ROUTER2", "")
ROUTER_OUT, ROUTER_LAN = E.get("QV_NAT_ROUTER_OUT", ""), E.get("QV_NAT_ROUTER_LAN", "")

ROUTER_OUTSIDE = "11.0.0.1"
ROUTER2_OUTSIDE = "11.0.0.4"
B_ADDRESS, C_ADDRESS = "11.0.0.2", "11.0.0.3"
PORT = 6346
SONG = bytes((i * 31 + 7) & 0xFF for i in range(150000))
SONG_NAME = "Lab Song.mp3"
STARTED = time.monotonic()


def step(text):
    print(f"  [{time.monotonic() - STARTED:6.1f} s] {text}", flush=True)


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def ns_run(ns, *args, timeout=20):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True,
                          timeout=timeout)


class Node(harness.Servent):
    """The program in namespace `ns`, listening on PORT there."""

    def __init__(self, name, ns, settings, hosts=(), share=None):
        box = os.path.join(WORK, name)
        os.makedirs(box, exist_ok=True)
        self.ns, self.name = ns, name
        self.program, self.box, self.nofile, self.port = PROGRAM, box, None, PORT
        self.share = share or os.path.join(box, "share")
        os.makedirs(self.share, exist_ok=True)
        self.downloads = os.path.join(box, "downloads")
        self.settings = os.path.join(box, "q.ini")
        self.hostfile = os.path.join(box, "gnutella.net")
        with open(self.settings, "w") as f:
            f.write(f"[Gnutella]\nport={PORT}\ngwebcaches=\nextlist=mp3\n"
                    f"databasepath={self.share}\ndownloadpath={self.downloads}\n{settings}")
        with open(self.hostfile, "w", newline="") as f:
            f.write("".join(h + "\r\n" for h in hosts))
        self.proc, self.lines, self.answers, self.sent = None, [], [], 0
        self.cond = harness.threading.Condition()
        self.stderr_path = os.path.join(box, "program.log")
        self.start()
        # The console answers once the start-up is done: it listens.
        self.do("wait 1")

    def start(self):
        self.program_path = self.program
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, self.program, "--headless", "--settings",
             self.settings], cwd=self.box, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.stderr, close_fds=True,
            env={k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")})
        self.pid = self.proc.pid
        harness.threading.Thread(target=self._read_console, daemon=True).start()
        return self

    def get(self, page, control):
        lines, _ = self.command(f"get {page} {control}")
        check(lines is not None and lines[-1] == b"ok", f"{self.name}: get {page} {control}")
        return "\n".join(l.decode(errors="replace") for l in lines[:-1])

    def do(self, text):
        lines, _ = self.command(text)
        check(lines is not None and lines[-1] == b"ok", f"{self.name}: {text}: {lines}")

    def until(self, page, control, done, seconds, what):
        """Polls a control until `done(text)`; returns the text."""
        deadline = time.monotonic() + seconds
        text = ""
        while time.monotonic() < deadline:
            text = self.get(page, control)
            if done(text):
                return text
            self.do("wait 100")
        raise AssertionError(f"{self.name}: {what}; last {page} {control}: {text!r}")

    def mapping_text(self):
        return self.get("gnutellaNet", "1044")

    def linked(self, seconds=20):
        return self.until("gnutellaNet", "ConnectionList", lambda t: "\tOK: " in t, seconds,
                          "no link came up")


def quit_node(node, what):
    start = time.monotonic()
    status = node.quit(timeout=20)
    took = time.monotonic() - start
    check(status == 0, f"{node.name}: exit status {status}")
    step(f"{what} quit in {took:.2f} s")
    return took


def router_rules(ns=None):
    return ns_run(ns or ROUTER, "nft", "list", "table", "inet", "qvlab").stdout


def start_miniupnpd(natpmp, upnp):
    conf = os.path.join(WORK, f"miniupnpd-{int(natpmp)}{int(upnp)}.conf")
    with open(conf, "w") as f:
        f.write(f"ext_ifname={ROUTER_OUT}\nlistening_ip={ROUTER_LAN}\nhttp_port=0\n"
                f"enable_natpmp={'yes' if natpmp else 'no'}\n"
                f"enable_upnp={'yes' if upnp else 'no'}\n"
                "secure_mode=yes\nuuid=5b1d1f8e-0c41-4b4e-9e8e-7f3d2c1b0a99\n"
                "min_lifetime=120\nmax_lifetime=86400\n"
                f"lease_file={WORK}/leases\n"
                "upnp_table_name=qvlab\nupnp_nat_table_name=qvlab\n"
                "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                "deny 0-65535 0.0.0.0/0 0-65535\n")
    log = open(os.path.join(WORK, f"router.miniupnpd.log"), "ab")
    proc = subprocess.Popen(["ip", "netns", "exec", ROUTER, "miniupnpd", "-d", "-f", conf, "-P",
                             os.path.join(WORK, "miniupnpd.pid")], stdout=log, stderr=log)
    # Ready once it listens for NAT-PMP (UDP 5351) or its UPnP HTTP port.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out = ns_run(ROUTER, "ss", "-lnup").stdout + ns_run(ROUTER, "ss", "-lntp").stdout
        if "miniupnpd" in out:
            return proc
        time.sleep(0.1)
    raise AssertionError("miniupnpd did not start")


def end_nodes(nodes):
    """Quits what still runs; fails on a sanitizer report in any program's log."""
    for n in nodes:
        n.quit(timeout=10)
        n.kill()
    for n in nodes:
        report = n.sanitizer_report()
        check(not report, f"{n.name}: sanitizer report:\n{report}")


def stop_process(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def probe(ns, *args):
    """Runs `scenarios.py probe ARGS` inside `ns`; returns its output line."""
    r = ns_run(ns, sys.executable, os.path.abspath(__file__), "probe", *args, timeout=30)
    return (r.stdout.strip() or r.stderr.strip()).splitlines()[-1:] or [""]


def write_song(node):
    with open(os.path.join(node.share, SONG_NAME), "wb") as f:
        f.write(SONG)


def search_and_download(searcher, words, seconds=30):
    """Searches, double-clicks the first result, waits for Complete."""
    searcher.do(f"set Search 1026 {words}")
    searcher.do("press Search Search")
    rows = searcher.until("Search", "ResultList", lambda t: SONG_NAME in t, seconds, "no result")
    step(f"result: {rows.splitlines()[0]}")
    searcher.do("dblclick Search ResultList 0")
    done = searcher.until("Downloads", "DownloadList",
                          lambda t: "Complete" in t or "Error" in t, seconds, "no download end")
    step(f"download: {done}")
    check("Complete" in done, f"download did not complete: {done}")
    with open(os.path.join(searcher.downloads, SONG_NAME), "rb") as f:
        got = f.read()
    check(got == SONG, f"downloaded {len(got)} bytes, not the {len(SONG)} shared")
    step("downloaded file is byte-identical")


# --- scenarios -----------------------------------------------------------------


def mapped_round(method):
    natpmp = method == "NAT-PMP"
    upnpd = start_miniupnpd(natpmp=natpmp, upnp=True)
    nodes = []
    try:
        c = Node(f"1c-{method}", NS_C, "keepupnet=0\nportmapping=0\n")
        nodes.append(c)
        a = Node(f"1a-{method}", HOME, "keepupnet=1\n", hosts=[f"{C_ADDRESS}:{PORT}"])
        nodes.append(a)
        write_song(a)
        a.do("press Config Rescan")
        want = f"Port mapped ({method}): {ROUTER_OUTSIDE}:{PORT}"
        a.until("gnutellaNet", "1044", lambda t: t == want, 20, f"not mapped by {method}")
        step(f"A says: {want}")
        rules = router_rules()
        check(f"dport {PORT}" in rules and "192.168.77.2" in rules,
              f"no forwarding rule on the router:\n{rules}")
        step("router's nftables hold the DNAT rule to 192.168.77.2:6346")
        answer = probe(NS_B, "connect", ROUTER_OUTSIDE, str(PORT))
        check(answer == ["GNUTELLA OK"], f"A not reachable at its outside address: {answer}")
        step(f"from B, {ROUTER_OUTSIDE}:{PORT} answers the 0.4 handshake")

        a.linked()
        b = Node(f"1b-{method}", NS_B, "keepupnet=1\nportmapping=0\n",
                 hosts=[f"{C_ADDRESS}:{PORT}"])
        nodes.append(b)
        b.linked()
        step("B linked to C, A linked to C")
        hosts = b.until("gnutellaNet", "1019", lambda t: f"{ROUTER_OUTSIDE}:{PORT}" in t, 20,
                        "A's outside address not learnt from pongs")
        step(f"B's host list has A's outside address: {hosts.splitlines()}")
        check("192.168.77" not in hosts, "A's inside address was advertised")
        a.until("Config", "1041", lambda t: t.endswith(": 1"), 20, "A did not scan its file")
        hit = probe(NS_B, "hit", C_ADDRESS, str(PORT), "lab song")
        check(hit == [f"push=0 address={ROUTER_OUTSIDE}:{PORT}"], f"A's hit says {hit}")
        step(f"A's hit, as a peer beside B gets it through C: {hit[0]}")
        search_and_download(b, "lab song")
        uploads = a.until("Uploads", "UploadList", lambda t: B_ADDRESS in t, 10,
                          "A's Uploads page does not show B")
        step(f"A's Uploads page: {uploads}")

        port = PORT
        if natpmp:
            # A new listen port moves the mapping.
            port = PORT + 4
            a.do(f"set Config 1001 {port}")
            a.do("press Config 1003")
            want = f"Port mapped ({method}): {ROUTER_OUTSIDE}:{port}"
            a.until("gnutellaNet", "1044", lambda t: t == want, 20, "the new port not mapped")
            rules = router_rules()
            check(f"dport {port}" in rules and f"dport {PORT}" not in rules,
                  f"the router's rules do not follow the new port:\n{rules}")
            step(f"port changed: A says {want}; the router forwards {port} and no longer {PORT}")

        quit_node(a, "A")
        rules = router_rules()
        check(f"dport {port}" not in rules, f"mapping left on the router:\n{rules}")
        step(f"A's shutdown removed the mapping: the router's nftables hold no rule for {port}")
        answer = probe(NS_B, "connect", ROUTER_OUTSIDE, str(port))
        check(answer != ["GNUTELLA OK"], "still reachable after the shutdown")
    finally:
        end_nodes(nodes)
        stop_process(upnpd)


def switched_off():
    """portmapping=0: nothing is asked of a router that would map."""
    log = os.path.join(WORK, "router.miniupnpd.log")
    logged = os.path.getsize(log) if os.path.exists(log) else 0
    upnpd = start_miniupnpd(natpmp=True, upnp=True)
    nodes = []
    try:
        a = Node("1a-off", HOME, "keepupnet=0\nportmapping=0\n")
        nodes.append(a)
        a.do("wait 2000")
        text = a.mapping_text()
        check(text == "Port mapping off", f"A says {text!r}")
        with open(os.path.join(WORK, "router.miniupnpd.log"), "rb") as f:
            f.seek(logged)
            asked = [l for l in f.read().decode(errors="replace").splitlines()
                     if "192.168.77.2" in l]
        check(not asked and f"dport {PORT}" not in router_rules(),
              f"the router was asked: {asked[:3]}")
        step(f"portmapping=0: A says {text!r}; the router heard nothing from it")
    finally:
        end_nodes(nodes)
        stop_process(upnpd)


def silent_router():
    """A router that drops NAT-PMP and UPnP discovery: the program goes on
    (its console answers, it links up) while it waits, then says why it has
    no mapping, and quits at once."""
    ns_run(ROUTER, "nft", "add table inet qvsilent { chain input { type filter hook input "
           "priority -10; udp dport 5351 counter drop; udp dport 1900 drop; }; }")

    def natpmp_dropped():
        text = ns_run(ROUTER, "nft", "list", "table", "inet", "qvsilent").stdout
        at = text.find("counter packets ")
        return int(text[at + 16:].split()[0]) if at >= 0 else 0
    nodes = []
    try:
        c = Node("1c-silent", NS_C, "keepupnet=0\nportmapping=0\n")
        nodes.append(c)
        a = Node("1a-silent", HOME, "keepupnet=1\n", hosts=[f"{C_ADDRESS}:{PORT}"])
        nodes.append(a)
        text = a.mapping_text()
        check(text == "Mapping port...", f"A says {text!r} while the router is silent")
        a.linked()
        text = a.mapping_text()
        check(text == "Mapping port...", f"A says {text!r} once linked")
        step(f"router silent: A linked to C and its console answers while it says {text!r}")
        text = a.until("gnutellaNet", "1044", lambda t: t.startswith("Port not mapped"), 20,
                       "A did not give up")
        step(f"then A says {text!r}")
        check("NAT-PMP no answer" in text and "UPnP no UPnP gateway" in text, "the reasons")
        quit_node(a, "A")
        before = natpmp_dropped()
        again = Node("1a-silent-quit", HOME, "keepupnet=0\n")
        nodes.append(again)
        # Quit once its NAT-PMP request is on its way (the router dropped it).
        deadline = time.monotonic() + 10
        while natpmp_dropped() == before and time.monotonic() < deadline:
            time.sleep(0.05)
        check(natpmp_dropped() > before, "A sent the router nothing")
        check(again.mapping_text() == "Mapping port...", "not asking the router")
        quit_node(again, "A, asked to quit while its NAT-PMP request goes unanswered,")
    finally:
        end_nodes(nodes)
        ns_run(ROUTER, "nft", "delete", "table", "inet", "qvsilent")


def scenario1():
    step("--- port mapping off")
    switched_off()
    step("--- a router that never answers")
    silent_router()
    for method in ("NAT-PMP", "UPnP"):
        step(f"--- mapping by {method}")
        mapped_round(method)


def unmapped_sharer(nodes, name, namespace, outside, who):
    """A node behind a router that maps nothing, sharing the lab song: it gives
    up mapping, links to C and scans; nobody reaches it at `outside`, and its
    hits through C say push. Added to `nodes` (ended by the caller)."""
    node = Node(name, namespace, "keepupnet=1\n", hosts=[f"{C_ADDRESS}:{PORT}"])
    nodes.append(node)
    write_song(node)
    node.do("press Config Rescan")
    text = node.until("gnutellaNet", "1044", lambda t: t.startswith("Port not mapped:"), 30,
                      f"{who} did not give up mapping")
    step(f"{who} says: {text}")
    node.linked()
    node.until("Config", "1041", lambda t: t.endswith(": 1"), 20, f"{who} did not scan its file")
    check(probe(NS_B, "connect", outside, str(PORT)) != ["GNUTELLA OK"],
          f"{who} reachable without a mapping")
    hit = probe(NS_B, "hit", C_ADDRESS, str(PORT), "lab song")
    check(hit and hit[0].startswith("push=1"), f"no push flag in {who}'s hit: {hit}")
    step(f"{who} is not reachable at {outside}; its hit through C: {hit[0] if hit else hit}")
    return node


def download_by_push(downloader, sharer, who):
    """`downloader` links, finds the lab song and fetches it from `sharer`
    (named `who`), which can only be asked by push; the sharer shows the upload."""
    downloader.linked()
    search_and_download(downloader, "lab song", seconds=60)
    uploads = sharer.until("Uploads", "UploadList", lambda t: SONG_NAME in t, 10,
                           f"{who}'s Uploads page does not show the upload")
    step(f"{who}'s Uploads page: {uploads}")


def scenario2():
    # No miniupnpd: the router maps nothing.
    nodes = []
    try:
        c = Node("2c", NS_C, "keepupnet=0\nportmapping=0\n")
        nodes.append(c)
        a = unmapped_sharer(nodes, "2a", HOME, ROUTER_OUTSIDE, "A")
        step("B can only ask A for a push")
        b = Node("2b", NS_B, "keepupnet=1\nportmapping=0\n", hosts=[f"{C_ADDRESS}:{PORT}"])
        nodes.append(b)
        download_by_push(b, a, "A")
    finally:
        end_nodes(nodes)


def scenario3():
    # B' behind the second router, which maps nothing; A reachable (mapped).
    upnpd = start_miniupnpd(natpmp=True, upnp=True)
    nodes = []
    try:
        c = Node("3c", NS_C, "keepupnet=0\nportmapping=0\n")
        nodes.append(c)
        b = unmapped_sharer(nodes, "3b", HOME2, ROUTER2_OUTSIDE, "B' (behind the second router)")
        a = Node("3a", HOME, "keepupnet=1\n", hosts=[f"{C_ADDRESS}:{PORT}"])
        nodes.append(a)
        text = a.until("gnutellaNet", "1044", lambda t: t.startswith("Port mapped"), 20,
                       "A not mapped")
        step(f"A says: {text}")
        download_by_push(a, b, "B")
    finally:
        end_nodes(nodes)
        stop_process(upnpd)


# --- probes, run inside a namespace --------------------------------------------


def probe_connect(host, port):
    try:
        with socket.create_connection((host, int(port)), timeout=3) as s:
            s.sendall(harness.CONNECT_LINE)
            s.settimeout(3)
            answer = s.recv(64).split(b"\n")[0]  # a ping may follow the line
            print(answer.decode(errors="replace").strip())
    except OSError as e:
        print(f"refused: {e}")


def probe_hit(host, port, words):
    """Asks `host` (a 0.4 peer) for `words`; prints the first hit's push flag
    and address as "push=N address=A:P" (the trailer's flags when it says
    the push bit is meaningful)."""
    s = socket.create_connection((host, int(port)), timeout=5)
    s.sendall(harness.CONNECT_LINE)
    buf = b""
    while harness.OK_LINE not in buf:
        chunk = s.recv(4096)
        if not chunk:
            print("closed")
            return
        buf += chunk
    buf = buf[buf.index(harness.OK_LINE) + len(harness.OK_LINE):]
    s.sendall(harness.descriptor(harness.QUERY, harness.query_payload(words), ttl=3))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        while len(buf) >= harness.HEADER_SIZE:
            n = struct.unpack_from("<I", buf, 19)[0]
            if len(buf) < harness.HEADER_SIZE + n:
                break
            function, payload = buf[16], buf[harness.HEADER_SIZE:harness.HEADER_SIZE + n]
            buf = buf[harness.HEADER_SIZE + n:]
            if function != harness.QUERY_HIT:
                continue
            count, hport = payload[0], struct.unpack_from("<H", payload, 1)[0]
            address = socket.inet_ntoa(payload[3:7])
            at = 11
            for _ in range(count):  # index, size, name NUL, extensions NUL
                at = payload.index(b"\0", at + 8) + 1
                at = payload.index(b"\0", at) + 1
            trailer = payload[at:len(payload) - 16]
            push = "?"
            if len(trailer) >= 7:
                size = trailer[4]
                if size >= 2:
                    flags, known = trailer[5], trailer[6]
                    push = str(flags & 1) if known & 1 else "?"
            print(f"push={push} address={address}:{hport}")
            return
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
    print("no hit")


def main():
    if sys.argv[1] == "probe":
        {"connect": probe_connect, "hit": probe_hit}[sys.argv[2]](*sys.argv[3:])
        return
    check(PROGRAM and WORK, "run through tests/nat/run.sh")
    {"1": scenario1, "2": scenario2, "3": scenario3}[sys.argv[1]]()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"  FAILED: {e}", flush=True)
        sys.exit(1)
