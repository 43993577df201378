#!/usr/bin/env bash
# The real program, headless, serving a shared folder to real HTTP clients on
# 127.0.0.1: curl, wget and headless Chromium fetch every file linked from the
# status page, whole and resumed, and each copy must equal the shared file
# byte for byte. The file names carry the characters that URL encoding and
# decoding get wrong: "+", blanks, "%" (also a literal "%2B"), "#", quotes
# and non-ASCII UTF-8. Chromium resolves the links itself (through its
# DevTools protocol): it fetches them from the page and downloads them by a
# mouse click. At the end the Uploads page, read through the console, must
# list every upload as "Complete", and `quit` must end the program in order.
#
# Usage: real_clients.sh PROGRAM
# Exits 77 (skipped) only when a client or tool is not installed.
set -uo pipefail

program="${1:?usage: real_clients.sh PROGRAM}"
[ -x "$program" ] || { echo "FAIL: $program is not a program"; exit 1; }
[ "${program#/}" != "$program" ] || program="$PWD/$program"

for tool in curl wget chromium python3 cmp mkfifo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

box="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-clients-XXXXXX")"
app_pid=""
group_pids=()
cleanup() {
  local pid
  for pid in "${group_pids[@]}"; do kill "$pid" 2>/dev/null; done
  # The browser runs in a process group of its own.
  if [ -s "$box/chromium.pid" ]; then kill -KILL -- "-$(cat "$box/chromium.pid")" 2>/dev/null; fi
  if [ -n "$app_pid" ]; then
    kill -KILL "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  exec 3>&-
  rm -rf "$box"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$box"/*.log; do
    [ -s "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
  done
  exit 1
}

# --- The shared folder ------------------------------------------------------
share="$box/share"
mkdir -p "$share"
# Sizes: empty, below one 8192-byte send chunk, one chunk and one byte past
# it, several chunks, and many (about 5 s at the per-upload limit of 200
# bytes per millisecond, which is why the clients run side by side).
make_file() { head -c "$2" /dev/urandom >"$share/$1"; }
make_file 'empty.mp3' 0
make_file 'a+b c.mp3' 5000
make_file '100% #1.mp3' 8193
make_file '50%2B off.mp3' 8192
make_file 'say "hi" it'"'"'s.mp3' 20000
make_file 'naïve café ü.mp3' 70001
make_file 'big file+.mp3' 1048577
file_count=7

# Port 0: the system picks the port, and the program names it in its port file.
printf '[Gnutella]\nport=0\nkeepupnet=0\nportmapping=0\ngwebcaches=\ndatabasepath=%s\nextlist=mp3\n' "$share" \
  >"$box/q.ini"

# --- The program, its console on a pipe kept open ---------------------------
mkfifo "$box/console.in"
(cd "$box" && exec "$program" --headless --settings "$box/q.ini" --port-file "$box/port") \
  <"$box/console.in" >"$box/console.out" 2>"$box/program.log" &
app_pid=$!
exec 3>"$box/console.in"
for ((i = 0; i < 200; i++)); do
  [ -s "$box/port" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended before listening"
  sleep 0.1
done
port="$(cat "$box/port" 2>/dev/null)"
[[ "$port" =~ ^[1-9][0-9]*$ ]] || fail "no port in the port file ('$port')"
base="http://127.0.0.1:$port"

page_lists_all() {
  curl -sS --max-time 5 "$base/" >"$box/status.html" 2>/dev/null &&
    [ "$(grep -o 'href="/get/' "$box/status.html" | wc -l)" -eq "$file_count" ]
}
for ((i = 0; i < 200; i++)); do
  page_lists_all && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended before serving"
  sleep 0.1
done
page_lists_all || fail "the status page did not list $file_count files"

# href <TAB> shared file, one line per link; every file has exactly one link,
# and its href is "/get/<index>/<name percent-encoded>".
python3 - "$box/status.html" "$share" >"$box/links.tsv" 2>"$box/links.log" <<'EOF' ||
import os, re, sys, urllib.parse
page = open(sys.argv[1], encoding="utf-8").read()
share = sys.argv[2]
hrefs = re.findall(r'href="(/get/[^"]*)"', page)
names = {urllib.parse.quote(n, safe=""): n for n in os.listdir(share)}
seen = set()
for href in hrefs:
    m = re.fullmatch(r"/get/([1-9][0-9]*)/([^/]+)", href)
    if not m or m.group(2) not in names or m.group(2) in seen:
        sys.exit(f"unexpected link {href!r}")
    seen.add(m.group(2))
    print(f"{href}\t{os.path.join(share, names[m.group(2)])}")
if len(seen) != len(names):
    sys.exit(f"{len(names) - len(seen)} shared files without a link")
EOF
  fail "the status page's links: $(cat "$box/links.log")"
echo "ok: the status page links each of the $file_count files once"

size_of() { stat -c %s "$1"; }

# --- curl: whole, resumed from half, resumed when already complete ----------
curl_checks() {
  local href file out url n=0
  while IFS=$'\t' read -r href file; do
    url="$base$href"
    out="$box/curl.$n"
    n=$((n + 1))
    curl -sS -f -A Mozilla/5.0 -o "$out" "$url" || { echo "FAIL: curl $href"; return 1; }
    cmp -s "$out" "$file" || { echo "FAIL: curl $href: copy differs"; return 1; }

    head -c "$(($(size_of "$file") / 2))" "$file" >"$out.cut"
    curl -sS -f -A Mozilla/5.0 -C - -o "$out.cut" "$url" ||
      { echo "FAIL: curl -C - $href (cut copy)"; return 1; }
    cmp -s "$out.cut" "$file" || { echo "FAIL: curl -C - $href: resumed copy differs"; return 1; }

    # Resuming a complete copy: the server answers 416, which curl takes as
    # "already complete" (with -f it would report the status as an error).
    curl -sS -A Mozilla/5.0 -C - -o "$out" "$url" ||
      { echo "FAIL: curl -C - $href (complete copy) exit status $?"; return 1; }
    cmp -s "$out" "$file" || { echo "FAIL: curl -C - $href: complete copy changed"; return 1; }
  done <"$box/links.tsv"
  echo "ok: curl: $n files whole, resumed from half and resumed when complete, byte-identical"
}

# --- wget: default agent and a browser agent, resumed from half -------------
wget_checks() {
  local href file out url n=0
  while IFS=$'\t' read -r href file; do
    url="$base$href"
    out="$box/wget.$n"
    n=$((n + 1))
    wget -q -O "$out" "$url" || { echo "FAIL: wget $href exit status $?"; return 1; }
    cmp -s "$out" "$file" || { echo "FAIL: wget $href: copy differs"; return 1; }

    wget -q -U Mozilla/5.0 -O "$out.moz" "$url" ||
      { echo "FAIL: wget -U Mozilla/5.0 $href exit status $?"; return 1; }
    cmp -s "$out.moz" "$file" || { echo "FAIL: wget -U Mozilla/5.0 $href: copy differs"; return 1; }

    head -c "$(($(size_of "$file") / 2))" "$file" >"$out.cut"
    wget -q -c -U Mozilla/5.0 -O "$out.cut" "$url" ||
      { echo "FAIL: wget -c $href exit status $?"; return 1; }
    cmp -s "$out.cut" "$file" || { echo "FAIL: wget -c $href: resumed copy differs"; return 1; }
  done <"$box/links.tsv"
  echo "ok: wget: $n files with its own agent and a browser's, and resumed from half, byte-identical"
}

# --- Chromium ---------------------------------------------------------------
chromium_checks() {
  local links
  timeout 30 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$box/dom-profile" \
    --dump-dom "$base/" >"$box/dom.html" 2>>"$box/chromium-dom.log" ||
    { echo "FAIL: chromium --dump-dom exit status $?"; return 1; }
  links="$(grep -o '<a href="/get/[^"]*"' "$box/dom.html" | wc -l)"
  [ "$links" -eq "$file_count" ] ||
    { echo "FAIL: chromium --dump-dom shows $links links to files, not $file_count"; return 1; }
  echo "ok: chromium --dump-dom shows $links links to files"

  python3 - "$base" "$box" "$box/links.tsv" <<'EOF'
# A minimal DevTools protocol client over a hand-written WebSocket: Chromium
# loads the status page, resolves each link itself and fetches it (whole and
# from the middle), then downloads each by a mouse click on the link.
import base64, hashlib, json, os, signal, socket, struct, subprocess, sys, time

base, box, links_file = sys.argv[1:4]
signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL: chromium: terminated"))


class WebSocket:
    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"no WebSocket upgrade: {head[:200]!r}")

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise EOFError("DevTools connection closed")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self, opcode, data):
        head = bytearray([0x80 | opcode])
        n = len(data)
        if n < 126:
            head.append(0x80 | n)
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i & 3] for i, b in enumerate(data))
        self.sock.sendall(bytes(head) + mask + masked)

    def send(self, text):
        self._frame(1, text.encode())

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            data = self._take(n)
            if mask:
                data = bytes(b ^ mask[i & 3] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 8:
                raise EOFError("DevTools connection closed")
            if opcode == 9:
                self._frame(10, data)
                continue
            if opcode in (0, 1, 2):
                message += data
                if b0 & 0x80:
                    return json.loads(message)


class Cdp:
    def __init__(self, ws):
        self.ws, self.next_id, self.events = ws, 0, []

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.ws.send(json.dumps(msg))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{method}: no answer")
            m = self.ws.recv(left)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m["result"]
            if "method" in m:
                self.events.append(m)

    def event(self, accept, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.events):
                if accept(m):
                    return self.events.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("event not seen")
            m = self.ws.recv(left)
            if "method" in m:
                self.events.append(m)

    def evaluate(self, session, expression, timeout=30):
        r = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, session, timeout)
        if "exceptionDetails" in r:
            raise RuntimeError(f"script failed: {r['exceptionDetails']}")
        return r["result"].get("value")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


failures = []
expected = {}  # raw href -> the shared file's bytes
for line in open(links_file, encoding="utf-8"):
    href, path = line.rstrip("\n").split("\t")
    expected[href] = open(path, "rb").read()

profile = os.path.join(box, "profile")
downloads = os.path.join(box, "downloads")
os.makedirs(downloads)
log = open(os.path.join(box, "chromium.log"), "wb")
browser = subprocess.Popen(
    ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-port=0",
     f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
     "about:blank"],
    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
with open(os.path.join(box, "chromium.pid"), "w") as f:
    f.write(str(browser.pid))
try:
    active = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    while not (os.path.exists(active) and len(open(active).read().split("\n")) >= 2):
        if browser.poll() is not None or time.monotonic() > deadline:
            sys.exit("FAIL: chromium: no DevTools port")
        time.sleep(0.05)
    debug_port, debug_path = open(active).read().split("\n")[:2]
    cdp = Cdp(WebSocket(int(debug_port), debug_path))

    cdp.call("Browser.setDownloadBehavior",
             {"behavior": "allowAndName", "downloadPath": downloads, "eventsEnabled": True})
    target = cdp.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = cdp.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    cdp.call("Page.enable", session=session)
    cdp.call("Page.navigate", {"url": base + "/"}, session)
    cdp.event(lambda m: m["method"] == "Page.loadEventFired" and m.get("sessionId") == session)

    # The links as the page has them, and as Chromium resolves them.
    links = cdp.evaluate(session, """
        Array.from(document.querySelectorAll('a'))
          .filter(a => (a.getAttribute('href') || '').startsWith('/get/'))
          .map(a => ({href: a.getAttribute('href'), url: a.href}))""")
    if sorted(l["href"] for l in links) != sorted(expected):
        sys.exit(f"FAIL: chromium: the page's links {links} are not the status page's")
    for l in links:
        print(f"  chromium resolves {l['href']} to {l['url']}")

    # fetch() of every resolved link, whole and from the middle, all at once.
    fetches = cdp.evaluate(session, """
        (async () => {
          const hex = b => Array.from(new Uint8Array(b),
                                      x => x.toString(16).padStart(2, '0')).join('');
          const get = async (a, from) => {
            const href = a.getAttribute('href');
            try {
              const r = await fetch(a.href, from ? {headers: {Range: 'bytes=' + from + '-'}} : {});
              const body = await r.arrayBuffer();
              return {href, from, status: r.status, length: body.byteLength,
                      sha256: hex(await crypto.subtle.digest('SHA-256', body))};
            } catch (e) {
              return {href, from, error: String(e)};
            }
          };
          const halves = %s;
          const links = Array.from(document.querySelectorAll('a'))
            .filter(a => (a.getAttribute('href') || '').startsWith('/get/'));
          return Promise.all(links.flatMap(a => [get(a, 0), get(a, halves[a.getAttribute('href')])]));
        })()""" % json.dumps({h: len(b) // 2 for h, b in expected.items()}), timeout=60)
    for f in fetches:
        if "error" in f:
            failures.append(f"fetch {f['href']} from byte {f['from']}: {f['error']}")
            continue
        want = expected[f["href"]][f["from"]:]
        status = 206 if f["from"] else 200
        if (f["status"], f["length"], f["sha256"]) != (status, len(want), sha256(want)):
            failures.append(f"fetch {f['href']} from byte {f['from']}: status {f['status']}, "
                            f"{f['length']} bytes, not {status} and the file's {len(want)} bytes")
    if not failures:
        print(f"ok: chromium fetch(): {len(links)} files whole and from the middle, byte-identical")

    # A mouse click on each link downloads its target.
    for l in links:
        rect = cdp.evaluate(session, """
            (() => {
              const a = Array.from(document.querySelectorAll('a'))
                .find(a => a.getAttribute('href') === %s);
              a.scrollIntoView({block: 'center'});
              const r = a.getBoundingClientRect();
              return {x: r.left + Math.min(r.width / 2, 20), y: r.top + r.height / 2};
            })()""" % json.dumps(l["href"]))
        for kind in ("mousePressed", "mouseReleased"):
            cdp.call("Input.dispatchMouseEvent", {"type": kind, "x": rect["x"], "y": rect["y"],
                                                  "button": "left", "clickCount": 1}, session)
        begun = cdp.event(lambda m: m["method"] == "Browser.downloadWillBegin")["params"]
        if begun["url"] != l["url"]:
            failures.append(f"click on {l['href']} downloaded {begun['url']}, not {l['url']}")
            continue
        guid = begun["guid"]
        done = cdp.event(lambda m: m["method"] == "Browser.downloadProgress"
                         and m["params"]["guid"] == guid
                         and m["params"]["state"] in ("completed", "canceled"), timeout=60)
        if done["params"]["state"] != "completed":
            failures.append(f"download of {l['href']} was canceled")
            continue
        data = open(os.path.join(downloads, guid), "rb").read()
        if data != expected[l["href"]]:
            failures.append(f"download of {l['href']}: {len(data)} bytes that differ from the "
                            f"file's {len(expected[l['href']])}")
    if not any(f.startswith(("click", "download")) for f in failures):
        print(f"ok: chromium downloads: {len(links)} files by a click on their links, byte-identical")
except (OSError, EOFError, RuntimeError, TimeoutError, KeyError, ValueError) as e:
    failures.append(f"DevTools session: {type(e).__name__}: {e}")
finally:
    try:
        os.killpg(browser.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    browser.wait()
    os.remove(os.path.join(box, "chromium.pid"))
for f in failures:
    print(f"FAIL: chromium: {f}")
sys.exit(1 if failures else 0)
EOF
}

# The clients run side by side: each upload is held to its own rate limit.
curl_checks >"$box/curl.out" 2>&1 &
group_pids+=($!)
wget_checks >"$box/wget.out" 2>&1 &
group_pids+=($!)
chromium_checks >"$box/chromium.out" 2>&1 &
group_pids+=($!)
failed=0
for i in "${!group_pids[@]}"; do
  wait "${group_pids[$i]}" || failed=1
done
group_pids=()
cat "$box/curl.out" "$box/wget.out" "$box/chromium.out"
[ "$failed" = 0 ] || fail "a client check failed"

# --- The Uploads page: one row per upload, each "Complete" -----------------
# Rows per file: curl 3, wget 3, Chromium 3 (two fetches, one download).
uploads_per_file=9

# Sends a console command and prints its answer once "ok" or "error: " ends it.
console() {
  local before
  before="$(wc -l <"$box/console.out")"
  printf '%s\n' "$1" >&3
  for ((i = 0; i < 100; i++)); do
    if tail -n +"$((before + 1))" "$box/console.out" | grep -qE '^(ok|error: .*)$'; then
      tail -n +"$((before + 1))" "$box/console.out"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# The last chunk's reader may see its bytes before the server notices the end
# of the file: wait until no row is still running.
rows=""
for ((try = 0; try < 50; try++)); do
  rows="$(console 'get Uploads UploadList')" || fail "the console did not answer"
  rows="$(printf '%s\n' "$rows" | sed '$d')"
  printf '%s\n' "$rows" | cut -f3 | grep -qE '%|^Connecting$' || break
  sleep 0.1
done
printf '%s\n' "$rows" >"$box/uploads.log"
total=$((file_count * uploads_per_file))
count="$(printf '%s\n' "$rows" | grep -c .)"
[ "$count" -eq "$total" ] || fail "the Uploads page lists $count uploads, not $total"
bad="$(printf '%s\n' "$rows" | awk -F'\t' '$2 != "127.0.0.1" || $3 != "Complete"')"
[ -z "$bad" ] || fail "uploads not Complete from 127.0.0.1: $bad"
for file in "$share"/*; do
  name="${file##*/}"
  n="$(printf '%s\n' "$rows" | awk -F'\t' -v n="$name" '$1 == n' | wc -l)"
  [ "$n" -eq "$uploads_per_file" ] || fail "the Uploads page lists '$name' $n times, not $uploads_per_file"
done
echo "ok: the Uploads page lists all $total uploads, each Complete, $uploads_per_file per file"

# --- An orderly end -------------------------------------------------------
printf 'quit\n' >&3
exec 3>&-
for ((i = 0; i < 100; i++)); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end after quit"
wait "$app_pid"
status=$?
app_pid=""
[ "$status" = 0 ] || fail "the program ended with exit status $status after quit"
echo "ok: quit ends the program with exit status 0"
echo "real clients: all checks passed"
