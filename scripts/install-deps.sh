#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the profiles need on Debian 12.
# Idempotent: on a ready machine it only queries dpkg and changes nothing. It stops no
# process or service: the tests start their own peers on ports or in network namespaces
# of their own, so a broker or TURN server already running on this machine is left alone.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libmbedtls-dev libevent-dev libiniparser-dev libcjson-dev zlib1g-dev
  node-llhttp libfaac-dev
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format-14
  ffmpeg openssl curl nginx-light
  mosquitto mosquitto-clients libmosquitto-dev coturn stunnel4
  python3 python3-cryptography python3-paho-mqtt python3-pytest
  iproute2 nftables procps vde2
  stress-ng valgrind ca-certificates socat libavformat-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
)
# stress-ng: make test-under-load; valgrind: the instruction counts of the benchmarks; socat: raw bytes to the P2P HTTP hub;
# libavformat-dev: the benchmarks' reference muxers (ffmpeg's), timed in the same process as ours.
# ca-certificates: the root CA file of the default (production) profile.
# nginx-light: the P2P HTTP client's real server in tests/p2p.
# clang-format-14: make format-check (part of make test) and make format against the committed .clang-format.
# gstreamer (flvdemux, tsdemux, qtdemux, faad) through python3-gi: a second reader, besides
# ffprobe, of every recording and viewer stream written.
# nftables, procps: the NATs and routers of the P2P namespace lab (tests/cloud/nat_lab.py);
# nftables, vde2: loss and delay of the links in bench/trel/run_goodput.py.

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# faac lives in Debian's non-free component: the apt sources gain it, said here, when
# libfaac-dev is missing and the component is not there yet.
add_non_free() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ]; then
    if ! grep -qE '^Components:.*\bnon-free\b' "$f"; then
      echo "install-deps: adding the 'non-free' component (for libfaac-dev) to $f"
      $SUDO sed -i -E '/^Components:/{/\bnon-free\b/! s/$/ non-free/}' "$f"
    fi
  elif [ -f /etc/apt/sources.list ]; then
    if ! grep -qE '^deb .*\bnon-free\b' /etc/apt/sources.list; then
      echo "install-deps: adding the 'non-free' component (for libfaac-dev) to /etc/apt/sources.list"
      $SUDO sed -i -E '/^deb /{/\bnon-free\b/! s/$/ non-free/}' /etc/apt/sources.list
    fi
  fi
}
case " ${missing[*]} " in *" libfaac-dev "*) add_non_free ;; esac

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
exit 0
