"""The real headless program in a sandbox folder, and peers that talk to it.

Everything here uses 127.x.y.z loopback addresses only.
"""
import ctypes
import errno
import os
import resource
import selectors
import signal
import socket
import struct
import sys
import subprocess
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import held_port  # noqa: E402

CONNECT_LINE = b"GNUTELLA CONNECT/0.4\n\n"
OK_LINE = b"GNUTELLA OK\n"
HEADER_SIZE = 23
PING, PONG, QUERY, QUERY_HIT = 0x00, 0x01, 0x80, 0x81

SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"AddressSanitizer:DEADLYSIGNAL", b"ERROR: UndefinedBehaviorSanitizer")

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def env_number(name, default):
    value = os.environ.get(name, "")
    return float(value) if value else float(default)


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, int(-(-p * len(ordered) // 100)))
    return ordered[min(rank, len(ordered)) - 1]


def raise_own_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else 65536
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def descriptor(function, payload=b"", ttl=7, hops=0, ident=None, length=None):
    """A Gnutella 0.4 descriptor; `length` overrides the header's payload length."""
    ident = ident if ident is not None else os.urandom(16)
    n = len(payload) if length is None else length
    return ident + struct.pack("<BBBI", function, ttl, hops, n) + payload


def query_payload(text, min_speed=0):
    return struct.pack("<H", min_speed) + text.encode() + b"\0"


class Servent:
    """One run of the program: its folder, settings file, console and logs."""

    def __init__(self, program, box, nofile=None, hosts=None, settings_extra=""):
        self.program, self.box, self.nofile = program, box, nofile
        # Held for this run (every restart listens there again).
        self.port = held_port(servent_listens=True)
        self.share = os.path.join(box, "share")
        os.makedirs(self.share, exist_ok=True)
        self.settings = os.path.join(box, "q.ini")
        self.hostfile = os.path.join(box, "gnutella.net")
        with open(self.settings, "w") as f:
            f.write(f"[Gnutella]\nport={self.port}\nkeepupnet=0\nportmapping=0\ndatabasepath={self.share}\n"
                    f"extlist=mp3\nforceip=1\nforceip_addr=16777343\n"
                    f"downloadpath={os.path.join(box, 'downloads')}\n{settings_extra}")
        if hosts is not None:
            with open(self.hostfile, "w", newline="") as f:
                f.write("".join(h + "\r\n" for h in hosts))
        self.proc = None
        self.lines = []  # (monotonic time, bytes) of each console output line
        self.answers = []  # indexes in `lines` of each "ok" or "error: " line
        self.sent = 0  # console commands sent
        self.cond = threading.Condition()
        self.stderr_path = os.path.join(box, "program.log")

    def again(self):
        """Another run in the same folder, on the same files and port."""
        other = object.__new__(Servent)
        other.__dict__.update({k: v for k, v in self.__dict__.items()
                               if k in ("program", "box", "nofile", "port", "share", "settings",
                                        "hostfile", "stderr_path")})
        other.proc, other.lines, other.answers, other.sent = None, [], [], 0
        other.cond = threading.Condition()
        return other

    def start(self):
        nofile = self.nofile

        def in_child():
            _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)  # never outlive the harness
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(
            [self.program, "--headless", "--settings", self.settings], cwd=self.box,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env,
            preexec_fn=in_child, close_fds=True)
        self.pid = self.proc.pid
        threading.Thread(target=self._read_console, daemon=True).start()
        return self

    def _read_console(self):
        pending = b""
        out = self.proc.stdout
        while True:
            chunk = os.read(out.fileno(), 65536)
            if not chunk:
                break
            now = time.monotonic()
            pending += chunk
            *done, pending = pending.split(b"\n")
            with self.cond:
                for line in done:
                    self.lines.append((now, line))
                    if line == b"ok" or line.startswith(b"error: "):
                        self.answers.append(len(self.lines) - 1)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def command(self, text, timeout=10.0):
        """Sends a console line; returns (answer lines, seconds until its "ok" or
        "error: " line), or (None, None) when it is not answered in time. Every
        command ends with one such line, so the n-th command sent owns the n-th,
        and an answer that comes late is never taken for a later command's."""
        with self.cond:
            seq = self.sent
            self.sent += 1
            start = time.monotonic()
            try:
                self.proc.stdin.write(text.encode() + b"\n")
                self.proc.stdin.flush()
            except OSError:
                return None, None
            deadline = start + timeout
            while len(self.answers) <= seq:
                left = deadline - time.monotonic()
                if left <= 0 or not self.alive():
                    return None, None
                self.cond.wait(min(left, 0.2))
            end = self.answers[seq]
            begin = self.answers[seq - 1] + 1 if seq > 0 else 0
            return [l for _, l in self.lines[begin:end + 1]], self.lines[end][0] - start

    def wait_ready(self, timeout):
        """Until the console answers and the port takes a connection."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.alive():
            lines, _ = self.command("pages", timeout=max(0.1, deadline - time.monotonic()))
            if lines is None:
                continue
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def fd_count(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return -1

    def rss_kib(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return -1

    def cpu_seconds(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            return 0.0

    def settle_fds(self, target, timeout):
        """Waits until the descriptor count is at most `target`; returns the last count."""
        deadline = time.monotonic() + timeout
        count = self.fd_count()
        while count > target and time.monotonic() < deadline and self.alive():
            time.sleep(0.1)
            count = self.fd_count()
        return count

    def sanitizer_report(self):
        try:
            with open(self.stderr_path, "rb") as f:
                data = f.read()
        except OSError:
            return ""
        for mark in SANITIZER_MARKS:
            at = data.find(mark)
            if at >= 0:
                return data[max(0, at - 200):at + 1500].decode(errors="replace")
        return ""

    def quit(self, timeout=60.0):
        """An orderly end through the console; returns the exit status (None: still running)."""
        if not self.alive():
            return self.proc.returncode
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc and self.proc.stdin, getattr(self, "stderr", None)):
            try:
                stream and stream.close()
            except OSError:
                pass


class Link:
    """A peer's TCP connection: handshake, descriptors out, descriptors in."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.pos = 0  # where the unread bytes of buf begin

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer in time")
        self.sock.settimeout(left)
        chunk = self.sock.recv(1 << 18)
        if not chunk:
            raise EOFError("the servent closed the link")
        self.buf += chunk

    def handshake(self, timeout=10.0):
        """Sends the connect line; returns seconds until the answer line."""
        start = time.monotonic()
        self.sock.sendall(CONNECT_LINE)
        deadline = start + timeout
        while len(self.buf) < len(OK_LINE):
            self._fill(deadline)
        if bytes(self.buf[:len(OK_LINE)]) != OK_LINE:
            raise ValueError(f"unexpected answer {bytes(self.buf[:40])!r}")
        del self.buf[:len(OK_LINE)]
        return time.monotonic() - start

    def next_descriptor(self, deadline):
        """(id, function, payload) of the next descriptor read."""
        while True:
            at = self.pos
            if len(self.buf) - at >= HEADER_SIZE:
                n = struct.unpack_from("<I", self.buf, at + 19)[0]
                if len(self.buf) - at >= HEADER_SIZE + n:
                    self.pos = at + HEADER_SIZE + n
                    return (bytes(self.buf[at:at + 16]), self.buf[at + 16],
                            bytes(self.buf[at + HEADER_SIZE:self.pos]))
            # Consumed bytes are dropped once, not per descriptor.
            del self.buf[:self.pos]
            self.pos = 0
            self._fill(deadline)

    def ping_rtt(self, timeout=5.0):
        """A ping with TTL 1; seconds until its pong, other descriptors skipped."""
        ident = os.urandom(16)
        start = time.monotonic()
        self.sock.sendall(descriptor(PING, ttl=1, ident=ident))
        deadline = start + timeout
        while True:
            got_id, function, _ = self.next_descriptor(deadline)
            if function == PONG and got_id == ident:
                return time.monotonic() - start


def handshaken_link(port, source="127.0.0.1", timeout=10.0):
    link = Link(port, source, timeout)
    try:
        link.handshake(timeout)
    except BaseException:
        link.close()
        raise
    return link


def http_exchange(port, request, timeout=10.0, source="127.0.0.1"):
    """Sends raw request bytes; returns (response bytes, seconds to the end of the answer)."""
    start = time.monotonic()
    with socket.socket() as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(request)
        except OSError:
            pass  # the servent may answer and close before taking it all
        data = bytearray()
        deadline = start + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(1 << 16)
            except socket.timeout:
                break
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return bytes(data), time.monotonic() - start


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


def open_many(port, count, sources, first_bytes=b"", timeout=20.0, window=64, opened=None):
    """Opens `count` connections (non-blocking, at most `window` connecting at once),
    each from the next of `sources`, and sends `first_bytes` (bytes, or a function
    of the connection's number) on each. Returns (connected sockets, failures);
    `opened`, a dict, is given each socket's time of connection."""
    sel = selectors.DefaultSelector()
    done, failures, started = [], 0, 0
    deadline = time.monotonic() + timeout
    pending = 0
    while (started < count or pending) and time.monotonic() < deadline:
        while started < count and pending < window:
            s = socket.socket()
            s.setblocking(False)
            try:
                s.bind((sources[started % len(sources)], 0))
                err = s.connect_ex(("127.0.0.1", port))
            except OSError:
                s.close()
                failures += 1
                started += 1
                continue
            if err not in (0, errno.EINPROGRESS):
                s.close()
                failures += 1
            else:
                sel.register(s, selectors.EVENT_WRITE, started)
                pending += 1
            started += 1
        for key, _ in sel.select(timeout=0.2):
            s, number = key.fileobj, key.data
            sel.unregister(s)
            pending -= 1
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                s.close()
                failures += 1
                continue
            payload = first_bytes(number) if callable(first_bytes) else first_bytes
            try:
                if payload:
                    s.send(payload)
                done.append(s)
                if opened is not None:
                    opened[s] = time.monotonic()
            except OSError:
                s.close()
                failures += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
        failures += 1
    sel.close()
    return done, failures


class CloseWatch:
    """Tells, for held sockets, which the servent has closed (end of stream or reset)."""

    def __init__(self, sockets):
        self.sel = selectors.DefaultSelector()
        self.closed_at = {}
        for s in sockets:
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)

    def poll(self, seconds, until_all_closed=False):
        """Watches for `seconds`; with `until_all_closed`, no longer than it
        takes the servent to close every socket watched."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or (until_all_closed and not self.sel.get_map()):
                return
            for key, _ in self.sel.select(timeout=min(left, 0.2)):
                s = key.fileobj
                try:
                    if s.recv(1 << 16):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.closed_at[s] = time.monotonic()
                self.sel.unregister(s)

    def close(self):
        self.sel.close()


def close_all(sockets):
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass
