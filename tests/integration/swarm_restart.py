#!/usr/bin/env python3
"""The real program's swarmed download surviving a kill -9 and a restart.

Usage: swarm_restart.py PROGRAM

Three range servers in this script (threads on 127.0.0.1) serve one file of
random bytes by its urn and by /get/INDEX/NAME, each throttled so that the
download takes several seconds. The download list beside the settings names
the file with server 1 as its source and servers 2 and 3 as spares, so the
headless program starts it by itself. Once the partial file's marker claims
at least a quarter of the file (and the file is not whole), the program gets
SIGKILL. Then:
  - every byte the marker claims at that moment is on disk, equal to the
    original (the marker never claims a byte the file does not hold);
  - started again with the same settings, the program restores the download
    and finishes it: a "Complete" row, the file equal to the original byte
    for byte, its marker gone, the download list empty after a clean quit;
  - no range asked after the restart holds a single byte the marker claimed
    at the kill. The rule is exact: every stretch a connection asks for is
    taken from bytes not held when it is asked (a gap, the back half of
    another connection's stretch, or near the end a slow connection's rest,
    which two connections may then ask for), and what the restarted run
    holds at its start is what the marker claims. Bytes written but not yet
    claimed at the kill may be asked for again; claimed ones never;
  - more than one server answered ranges after the restart (the resumed
    download uses several sources at once).
Requests are told apart by run at the moment their connection is accepted:
the second run starts only after the first one is reaped and every
connection it left has been accepted. Standard library only; exits 0 when
every check holds, 77 when this Python is too old to run it.
"""

import base64
import hashlib
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

if sys.version_info < (3, 9):
    print("skipped: needs Python 3.9 or later")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, failures  # noqa: E402

NAME = "swarm file.bin"
SIZE = 6 * 1024 * 1024 + 4321  # not a multiple of any piece size
RATE = 300_000  # bytes per second, each server
PIECE = 8192  # bytes per write of a server
KILL_AT = 0.25  # the share of the file the marker claims when the program is killed
DATA = random.Random(7).randbytes(SIZE)
URN = "urn:sha1:" + base64.b32encode(hashlib.sha1(DATA).digest()).decode()


class RangeServer:
    """Serves DATA over HTTP/1.0, one range per connection, at RATE.

    Every request is logged (under `log_lock`) as a dict: the server's
    number, the run it belongs to (the run current when its connection was
    accepted), the path, the first and last byte asked, the status answered
    and the body bytes sent. A client that goes away mid-body is normal."""

    def __init__(self, number, run, log, log_lock):
        self.number = number
        self.run = run  # a one-element list shared with the script
        self.log = log
        self.log_lock = log_lock
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return  # closed by stop()
            threading.Thread(target=self.serve, args=(conn, self.run[0]), daemon=True).start()

    def stop(self):
        self.listener.close()

    def serve(self, conn, run):
        entry = {"server": self.number, "run": run, "path": None, "first": None, "last": None,
                 "status": None, "sent": 0}
        try:
            conn.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 16384:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                head += chunk
            if not head:
                return  # dialled, then killed before it asked
            lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            with self.log_lock:
                self.log.append(entry)
            m = re.fullmatch(r"GET (.+) HTTP/1\.[01]", lines[0])
            entry["path"] = m.group(1) if m else lines[0]
            if not m or not self.names_file(m.group(1)):
                self.answer(conn, entry, 404, [])
                return
            first, last = 0, SIZE - 1
            for line in lines[1:]:
                key, _, value = line.partition(":")
                if key.strip().lower() != "range":
                    continue
                r = re.fullmatch(r"\s*bytes=(\d+)-(\d*)\s*", value)
                if not r:
                    entry["first"] = entry["last"] = -1
                    self.answer(conn, entry, 416, [])
                    return
                first = int(r.group(1))
                last = int(r.group(2)) if r.group(2) else SIZE - 1
            entry["first"], entry["last"] = first, last
            if first > last or last >= SIZE:
                self.answer(conn, entry, 416, [])
                return
            self.answer(conn, entry, 206, [
                f"Content-Range: bytes {first}-{last}/{SIZE}",
                f"Content-Length: {last - first + 1}",
                "Content-Type: application/octet-stream"])
            start = time.monotonic()
            at = first
            while at <= last:
                piece = DATA[at:min(at + PIECE, last + 1)]
                conn.sendall(piece)
                at += len(piece)
                entry["sent"] += len(piece)
                ahead = start + entry["sent"] / RATE - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass  # the client closed early (its range was taken over) or was killed
        finally:
            conn.close()

    @staticmethod
    def names_file(path):
        if path == "/uri-res/N2R?" + URN:
            return True
        m = re.fullmatch(r"/get/\d+/(.+)", path)
        return bool(m) and urllib.parse.unquote(m.group(1)) == NAME

    @staticmethod
    def answer(conn, entry, status, headers):
        entry["status"] = status
        reason = {206: "Partial Content", 404: "Not Found", 416: "Range Not Satisfiable"}[status]
        conn.sendall((f"HTTP/1.0 {status} {reason}\r\n" + "".join(h + "\r\n" for h in headers) +
                      "Server: swarm-restart-test\r\n\r\n").encode())


class Program:
    """The headless program with its console on a pipe; output is read by a
    thread so that no wait can hang on a silent program."""

    def __init__(self, program, box, settings, tag):
        self.port_file = os.path.join(box, f"port-{tag}")
        self.stderr = open(os.path.join(box, f"stderr-{tag}.log"), "w")
        self.proc = subprocess.Popen(
            [program, "--headless", "--settings", settings, "--port-file", self.port_file],
            cwd=box, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
            text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def command(self, line, seconds=20):
        """The answer's lines up to its "ok"/"error" line; None when none comes."""
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except OSError:
            return None
        answer = []
        end = time.monotonic() + seconds
        while True:
            try:
                out = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                return None
            if out is None:
                return None
            answer.append(out)
            if out.startswith("ok") or out.startswith("error"):
                return answer

    def listening(self, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                with open(self.port_file) as f:
                    if f.read().strip():
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.stderr.close()

    def quit(self, seconds=30):
        """The exit status after "quit", or None when it does not end in time."""
        self.command("quit")
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        finally:
            if self.proc.poll() is None:
                self.kill()


def read_marker(path):
    """The byte ranges (first, last inclusive) the marker at `path` claims,
    or None when it is missing or does not name this file."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    lines = text.split("\n")
    if lines[:3] != ["quorvane partial download", f"size={SIZE}", f"urn={URN}"]:
        return None
    done = [line[5:] for line in lines[3:] if line.startswith("done=")]
    if not done:
        return []
    ranges = []
    for part in filter(None, done[0].split(",")):
        first, _, last = part.partition("-")
        ranges.append((int(first), int(last)))
    return ranges


def claimed_total(ranges):
    return sum(last - first + 1 for first, last in ranges)


def overlap(first, last, ranges):
    """The claimed ranges that byte range first..last touches."""
    return [(a, b) for a, b in ranges if first <= b and a <= last]


def write_setup(box, ports):
    downloads = os.path.join(box, "downloads")
    share = os.path.join(box, "share")
    os.makedirs(downloads)
    os.makedirs(share)
    settings = os.path.join(box, "settings.ini")
    with open(settings, "w") as f:
        f.write("[Gnutella]\nport=0\ngwebcaches=\nportmapping=0\nkeepupnet=0\n"
                f"downloadsources=4\ndownloadpath={downloads}\ndatabasepath={share}\n")
    with open(os.path.join(box, "downloads.dat"), "w") as f:
        f.write("QUORVANE DOWNLOADS 1\ndownload\n"
                f"name={urllib.parse.quote(NAME)}\nsize={SIZE}\nurn={URN}\n"
                f"source=127.0.0.1:{ports[0]}\nindex=1\nservent={'0' * 32}\n"
                f"spare=127.0.0.1:{ports[1]}\nspare=127.0.0.1:{ports[2]}\nend\n")
    return settings, os.path.join(downloads, NAME), \
        os.path.join(downloads, ".quorvane-partial", NAME + ".qvpart")


def download_status(program):
    """The status cell of the file's row in the Downloads list ("" when there is none)."""
    for line in program.command("show Downloads") or []:
        cells = line.strip().split("\t")
        if len(cells) == 3 and cells[0].endswith(": " + NAME):
            return cells[2]
    return ""


def first_run(program, target, marker):
    """Kills the program once the marker claims KILL_AT of the file; the
    claimed ranges at the kill, or None when that moment never came."""
    end = time.monotonic() + 60
    claimed = None
    while time.monotonic() < end and program.proc.poll() is None:
        ranges = read_marker(marker)
        if ranges and KILL_AT * SIZE <= claimed_total(ranges) < SIZE:
            program.kill()
            claimed = read_marker(marker)
            break
        time.sleep(0.05)
    if claimed is None:
        check(False, "the marker claims a quarter of the file while the download runs "
                     f"(program exit status {program.proc.poll()}, marker {read_marker(marker)})")
        return None
    print(f"killed at {claimed_total(claimed)} of {SIZE} bytes claimed: {claimed}", flush=True)
    size_on_disk = os.path.getsize(target)
    with open(target, "rb") as f:
        on_disk = f.read()
    check(all(0 <= a <= b < SIZE for a, b in claimed) and
          all(b < c for (_, b), (c, _) in zip(claimed, claimed[1:])),
          "the marker's ranges are ordered, apart and within the file")
    bad = [(a, b) for a, b in claimed if on_disk[a:b + 1] != DATA[a:b + 1]]
    check(not bad, f"every byte the marker claims at the kill is on disk as sent "
                   f"(file length {size_on_disk}; wrong: {bad})")
    check(claimed_total(claimed) < SIZE and size_on_disk <= SIZE,
          "the file was not whole at the kill")
    return claimed


def second_run(program, target, marker, box, claimed, log, log_lock):
    end = time.monotonic() + 120
    status = ""
    # Until it completes, or its run ends otherwise (no run starts by itself again).
    while time.monotonic() < end and program.proc.poll() is None:
        status = download_status(program)
        if status in ("Complete", "Error", "Not Found", "Error: hash mismatch"):
            break
        time.sleep(0.2)
    check(status == "Complete",
          f"the restarted program restores the download and completes it (last status {status!r})")
    try:
        with open(target, "rb") as f:
            got = f.read()
    except OSError as e:
        got = e
    check(got == DATA, f"the downloaded file equals the original byte for byte "
                       f"({got if isinstance(got, OSError) else len(got)} bytes)")
    check(not os.path.exists(marker), "the whole file's marker is gone")

    with log_lock:
        second = [dict(e) for e in log if e["run"] == 2]
    for e in second:
        print(f"run 2: server {e['server']} {e['path']!r} {e['first']}-{e['last']} "
              f"-> {e['status']}, {e['sent']} bytes sent", flush=True)
    asked = [e for e in second if e["status"] == 206]
    check(asked and all(e["status"] == 206 for e in second),
          "after the restart the servers are asked for valid ranges of the file")
    covering = [(e["server"], e["first"], e["last"], overlap(e["first"], e["last"], claimed))
                for e in asked if overlap(e["first"], e["last"], claimed)]
    check(not covering, f"no range asked after the restart holds a byte claimed at the kill "
                        f"(offending: {covering})")
    serving = {e["server"] for e in asked if e["sent"] > 0}
    check(len(serving) >= 2, f"several servers sent ranges after the restart ({sorted(serving)})")

    check(program.quit() == 0, "the restarted program ends in order on quit")
    with open(os.path.join(box, "downloads.dat")) as f:
        check("\ndownload\n" not in f.read(), "the download list no longer holds the finished download")


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        print(f"FAIL: usage: {sys.argv[0]} PROGRAM (an executable)")
        return 1
    program_path = os.path.abspath(sys.argv[1])
    box = tempfile.mkdtemp(prefix="quorvane-swarmkill-")
    run = [1]
    log, log_lock = [], threading.Lock()
    servers = [RangeServer(n, run, log, log_lock) for n in (1, 2, 3)]
    programs = []
    try:
        settings, target, marker = write_setup(box, [s.port for s in servers])
        first = Program(program_path, box, settings, "first")
        programs.append(first)
        check(first.listening(), "the program starts and listens")
        claimed = first_run(first, target, marker)
        if claimed is not None:
            # Whatever the killed program had dialled is accepted (and counted
            # in the first run) before the second run begins.
            time.sleep(0.5)
            run[0] = 2
            second = Program(program_path, box, settings, "second")
            programs.append(second)
            check(second.listening(), "the program starts again")
            second_run(second, target, marker, box, claimed, log, log_lock)
    finally:
        for p in programs:
            p.kill()
        for s in servers:
            s.stop()
        if failures:
            for p in programs:
                with open(p.stderr.name) as f:
                    tail = f.read()[-3000:]
                if tail:
                    print(f"--- {p.stderr.name}\n{tail}")
        shutil.rmtree(box, ignore_errors=True)
    print(f"swarm_restart: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
