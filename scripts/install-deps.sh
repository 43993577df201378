#!/usr/bin/env bash
# Installs the Debian packages Quorvane needs to build, test and run.
# Idempotent: packages already installed are left alone and nothing is
# fetched when everything is there. Runs apt-get as root, through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libuv1-dev libsystemd-dev zlib1g-dev libssl-dev libgtest-dev libbenchmark-dev
  libnatpmp-dev libminiupnpc-dev
  qt6-base-dev qt6-qpa-plugins libqt6svg6 fonts-dejavu-core
  xvfb xauth openbox wmctrl
  clang libclang-rt-14-dev
  curl wget chromium python3 nginx-light
  dbus-daemon dbus-bin mpv mpv-mpris playerctl python3-dbus python3-gi
  iproute2 nftables miniupnpd-nftables
  dpkg-dev lintian appstream man-db desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
# Packages such as nginx and dbus would start their system services; the
# tests start their own, on loopback ports of their choosing. Where no policy
# says otherwise, services are not started while installing.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  $sudo sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
