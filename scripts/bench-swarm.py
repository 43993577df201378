#!/usr/bin/env python3
"""How much faster a file comes from several sources than from one.

Four headless programs on 127.0.0.1 share the same file (random bytes, so
one content and one urn), each with its uploads throttled to the same rate.
A fifth links to them, searches, and downloads every result it gets for the
file: first with a link to one source only, then with links to all four, in
this run. It prints both times and their ratio (one source / four).

  scripts/bench-swarm.py [--mib N] [--kbps K] [--sources S]

--kbps is each source's "connection speed" with "Throttle uploads" on: it
serves K/8 bytes per millisecond (default 80000: 10 MB/s each). Uses the
program in $QV_BUILD_DIR (default: build). Everything lives in a temporary
folder that is removed at the end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build")), "quorvane")


class Servent:
    """The real program, headless, driven through its console."""

    def __init__(self, folder, extra=""):
        self.folder = folder
        os.makedirs(os.path.join(folder, "share"), exist_ok=True)
        os.makedirs(os.path.join(folder, "downloads"), exist_ok=True)
        settings = os.path.join(folder, "settings.ini")
        with open(settings, "w") as f:
            f.write("[Gnutella]\nport=0\ngwebcaches=\nportmapping=0\nkeepupnet=0\n"
                    f"databasepath={folder}/share\ndownloadpath={folder}/downloads\n{extra}")
        self.port_file = os.path.join(folder, "port")
        self.process = subprocess.Popen(
            [PROGRAM, "--headless", "--settings", settings, "--port-file", self.port_file],
            cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, bufsize=1)

    def port(self):
        for _ in range(200):
            if os.path.exists(self.port_file) and open(self.port_file).read().strip():
                return int(open(self.port_file).read())
            time.sleep(0.05)
        sys.exit(f"{self.folder}: the program did not listen")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = []
        while True:
            out = self.process.stdout.readline()
            if not out:
                sys.exit(f"{self.folder}: the program ended")
            answer.append(out.rstrip("\n"))
            if out.startswith("ok") or out.startswith("error"):
                return answer

    def wait_for(self, predicate, seconds, what):
        end = time.time() + seconds
        while time.time() < end:
            if predicate():
                return
            time.sleep(0.05)
        sys.exit(f"timed out waiting for {what}")

    def quit(self):
        try:
            self.command("quit")
        except SystemExit:
            pass
        self.process.wait(timeout=30)


def download(work, name, size, ports):
    """Seconds a fresh downloader takes for the file from the servents at `ports`."""
    client = Servent(os.path.join(work, f"client{len(ports)}"))
    client.port()
    for port in ports:
        client.command(f"set gnutellaNet 1018 127.0.0.1:{port}")
        client.command("press gnutellaNet Add")
    client.wait_for(lambda: sum("\tOK" in line for line in client.command("show gnutellaNet"))
                    >= len(ports), 20, "the links")
    client.command("set Search 1026 " + name.split(".")[0])
    client.command("press Search 1027")
    client.wait_for(lambda: sum(name in line for line in client.command("show Search"))
                    >= len(ports), 20, "the results")
    client.command("select Search ResultList " + " ".join(str(i) for i in range(len(ports))))
    path = os.path.join(client.folder, "downloads", name)
    start = time.time()
    client.command("press Search 1029")
    client.wait_for(
        lambda: any(line.endswith("\tComplete") for line in client.command("show Downloads")),
        3600, "the download")
    seconds = time.time() - start
    client.quit()
    with open(path, "rb") as got, open(os.path.join(work, name), "rb") as want:
        if got.read() != want.read():
            sys.exit("the downloaded file differs")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--kbps", type=int, default=80000)
    parser.add_argument("--sources", type=int, default=4)
    args = parser.parse_args()
    if not os.access(PROGRAM, os.X_OK):
        sys.exit(f"{PROGRAM} is missing: build it first")
    work = tempfile.mkdtemp(prefix="quorvane-swarm-")
    sources = []
    try:
        name = "swarmfile.mp3"
        with open(os.path.join(work, name), "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        for i in range(args.sources):
            folder = os.path.join(work, f"source{i}")
            os.makedirs(os.path.join(folder, "share"))
            os.link(os.path.join(work, name), os.path.join(folder, "share", name))
            sources.append(Servent(folder, f"throttle=1\nconspeed={args.kbps}\n"))
        ports = [s.port() for s in sources]
        # Each source has hashed the file (its hits carry the urn that makes
        # the results one download) once its hash cache is written.
        for s in sources:
            cache = os.path.join(s.folder, "sharehash.dat")
            s.wait_for(lambda cache=cache: os.path.exists(cache) and os.path.getsize(cache) > 0,
                       600, "the hashing")
        one = download(work, name, args.mib << 20, ports[:1])
        many = download(work, name, args.mib << 20, ports)
        print(f"{args.mib} MiB, each source throttled to {args.kbps / 8000:.1f} MB/s")
        print(f"one source:   {one:8.2f} s  ({args.mib / one:6.1f} MiB/s)")
        print(f"{args.sources} sources:    {many:8.2f} s  ({args.mib / many:6.1f} MiB/s)")
        print(f"ratio one/{args.sources}: {one / many:.2f}")
    finally:
        for s in sources:
            s.quit()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
