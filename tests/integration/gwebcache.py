#!/usr/bin/env python3
"""The real program bootstrapping from a GWebCache stub (Python's
http.server) on 127.0.0.1.

Usage: gwebcache.py PROGRAM

The headless program starts with an empty host list and wants one link. The
stub answers its host request with one dead host and one scripted peer; the
program asks with the parameters caches expect, fills its host list and
greets the peer with 0.6. Standard library only; exits 0 when every check
holds.
"""

import http.server
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, failures, held_port  # noqa: E402


def main():
    program = os.path.abspath(sys.argv[1])
    box = tempfile.mkdtemp(prefix="quorvane-gwebcache-")
    peer = socket.socket()
    peer.bind(("127.0.0.1", 0))
    peer.listen(4)
    peer_entry = f"127.0.0.1:{peer.getsockname()[1]}"
    dead_entry = f"127.0.0.1:{held_port()}"
    requests = []

    class Cache(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append((self.path, self.headers.get("User-Agent", "")))
            body = f"H|{peer_entry}|3\r\nU|http://other.example/gwc.php|5\r\nH|{dead_entry}|10\r\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body.encode())

        def log_message(self, *args):
            pass

    cache = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Cache)
    threading.Thread(target=cache.serve_forever, daemon=True).start()
    cache_url = f"http://127.0.0.1:{cache.server_address[1]}/gwc.php"

    with open(os.path.join(box, "q.ini"), "w") as f:
        f.write(f"[Gnutella]\nport=0\nkeepupnet=1\nportmapping=0\ngwebcaches={cache_url}\n")
    proc = subprocess.Popen([program, "--headless", "--settings", os.path.join(box, "q.ini")],
                            cwd=box, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        peer.settimeout(20)
        try:
            conn, _ = peer.accept()
            greeting = b""
            while b"\r\n\r\n" not in greeting and select.select([conn], [], [], 5)[0]:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                greeting += chunk
        except socket.timeout:
            greeting = b""
        check(greeting.startswith(b"GNUTELLA CONNECT/0.6\r\n"),
              "a host the cache named is dialled with the 0.6 greeting")
        check(len(requests) == 1, f"one request to the cache ({len(requests)})")
        if requests:
            path, agent = requests[0]
            query = urllib.parse.parse_qs(urllib.parse.urlparse(path).query)
            check(path.startswith("/gwc.php?") and query.get("get") == ["1"] and
                  query.get("hostfile") == ["1"] and query.get("net") == ["gnutella"],
                  f"the request asks for hosts of the gnutella network ({path})")
            check(agent.startswith("Gnutella Quorvane"), f"it names the program ({agent})")
        proc.stdin.write(b"quit\n")
        proc.stdin.flush()
        check(proc.wait(timeout=20) == 0, "the program ends in order")
        with open(os.path.join(box, "gnutella.net")) as f:
            hosts = f.read()
        check(dead_entry in hosts, "the host it did not dial stays in the host list")
        with open(os.path.join(box, "q.ini")) as f:
            check(f"gwebcaches={cache_url}" in f.read(), "the cache list is saved")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        cache.shutdown()
    print(f"gwebcache: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
