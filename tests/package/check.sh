#!/usr/bin/env bash
# tests/package/check.sh DEB: installs the Debian package (root; apt-get
# fetches its dependencies), checks what it put in place and that the
# installed program serves and stops in order, runs lintian on the package,
# then removes it again. Prints each step's time.
#
# The servent it starts uses only 127.0.0.1: port 0, no GWebCache, no port
# mapping, no outgoing links.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/scripts/wait_until.sh"

[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "$0: installs a package: run it as root" >&2; exit 2; }
deb="$(readlink -f "$1")"

started=$SECONDS
step_start=$SECONDS
step() {  # NAME: ends the previous step's timing and names the next
  echo "--- $1 (after $((SECONDS - step_start)) s)"
  step_start=$SECONDS
}
fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
installed=0
# A failed check leaves the machine as it found it: no servent, no package.
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quorvane >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "tools (lintian, man-db, desktop-file-utils, appstream)"
bash "$root/scripts/install-deps.sh"

step "install $deb"
if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q "install ok installed"; then
  fail "quorvane is installed already; remove it first"
fi
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null

step "installed files"
version="$(quorvane --version)"
echo "quorvane --version: $version"
[ "$version" = "Gnutella Quorvane v0.21 [beta]" ] || fail "unexpected version: $version"
[ "$(command -v quorvane)" = /usr/bin/quorvane ] || fail "quorvane is not /usr/bin/quorvane"
manpage="$(man -w quorvane)" || fail "no manual page"
echo "man -w quorvane: $manpage"
[ "$manpage" = /usr/share/man/man1/quorvane.1.gz ] || fail "manual page at $manpage"
# The page renders without a roff warning.
warnings="$(MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "the manual page has warnings: $warnings"
desktop-file-validate /usr/share/applications/quorvane.desktop || fail "desktop entry"
echo "desktop-file-validate: no complaint"
metainfo="$(dpkg -L quorvane | grep '^/usr/share/metainfo/.*\.metainfo\.xml$')" || fail "no metainfo"
appstreamcli validate --no-net "$metainfo" || fail "metainfo $metainfo"
for unit in /usr/lib/systemd/user/quorvane.service /usr/lib/systemd/system/quorvane.service; do
  [ -f "$unit" ] || fail "$unit missing"
  grep -q '^ExecStart=/usr/bin/quorvane --headless ' "$unit" || fail "$unit: ExecStart"
done
if command -v systemd-analyze >/dev/null; then
  # The units' syntax, that their programs exist and that their manual page
  # is installed: any word from the check fails it (unknown keys are only
  # warned about).
  mkdir "$work/xdg" && chmod 700 "$work/xdg"
  verify="$(systemd-analyze verify /usr/lib/systemd/system/quorvane.service 2>&1)" ||
    fail "system unit: $verify"
  [ -z "$verify" ] || fail "system unit: $verify"
  verify="$(XDG_RUNTIME_DIR="$work/xdg" systemd-analyze --user verify \
    /usr/lib/systemd/user/quorvane.service 2>&1)" || fail "user unit: $verify"
  [ -z "$verify" ] || fail "user unit: $verify"
  echo "systemd-analyze verify: no complaint about either unit"
fi

step "the installed program serves headless, as the units run it"
mkdir "$work/run"
cat > "$work/run/quorvane.ini" <<INI
[Gnutella]
port=0
gwebcaches=
portmapping=0
keepupnet=0
downloadpath=$work/run/Downloads
INI
# Standard input is /dev/null, as StandardInput=null in the units: at its
# end only the console closes and the servent must go on listening.
(cd "$work/run" && exec quorvane --headless --settings "$work/run/quorvane.ini" \
  --port-file "$work/port" </dev/null >"$work/out" 2>"$work/err") &
pid=$!
wait_until 100 test -s "$work/port" || fail "no port file; stderr: $(cat "$work/err")"
port="$(cat "$work/port")"
sleep 0.5  # well past the end of standard input
kill -0 "$pid" 2>/dev/null || fail "the program ended at the end of standard input"
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "no connection to 127.0.0.1:$port"
exec 3>&-
echo "listening on 127.0.0.1:$port after standard input ended"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM; stderr: $(cat "$work/err")"
grep -q '^clientid=' "$work/run/quorvane.ini" || fail "settings not saved at SIGTERM"
[ -f "$work/run/gnutella.net" ] || fail "host list not written in the working folder"
echo "SIGTERM: exit status 0, settings and host list saved"

step "lintian"
# Informational tags are shown too; only errors fail. Exit status 2 and
# above: lintian itself failed, and so did the check.
lintian_status=0
lintian_out="$(lintian --allow-root -I "$deb" 2>&1)" || lintian_status=$?
echo "${lintian_out:-(no tags)}"
[ "$lintian_status" -le 1 ] || fail "lintian failed (status $lintian_status)"
if grep -q '^E:' <<<"$lintian_out"; then fail "lintian reports errors"; fi

step "remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quorvane >/dev/null
installed=0
[ ! -e /usr/bin/quorvane ] || fail "/usr/bin/quorvane is still there"
hash -r
! command -v quorvane >/dev/null || fail "quorvane still on the PATH"
[ ! -e /usr/share/man/man1/quorvane.1.gz ] || fail "the manual page is still there"

step "done"
echo "package check passed in $((SECONDS - started)) s"
