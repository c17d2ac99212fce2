#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12.
# Idempotent: on a ready machine it only queries dpkg and changes nothing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libmbedtls-dev libevent-dev libiniparser-dev libcjson-dev zlib1g-dev
  node-llhttp libfaac-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ffmpeg openssl curl
  mosquitto mosquitto-clients libmosquitto-dev coturn stunnel4
  python3 python3-cryptography python3-paho-mqtt python3-pytest
  iproute2
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# faac lives in Debian's non-free component.
add_non_free() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ]; then
    if ! grep -qE '^Components:.*\bnon-free\b' "$f"; then
      $SUDO sed -i -E '/^Components:/{/\bnon-free\b/! s/$/ non-free/}' "$f"
    fi
  elif [ -f /etc/apt/sources.list ]; then
    if ! grep -qE '^deb .*\bnon-free\b' /etc/apt/sources.list; then
      $SUDO sed -i -E '/^deb /{/\bnon-free\b/! s/$/ non-free/}' /etc/apt/sources.list
    fi
  fi
}
add_non_free

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# Services from packages must not keep running on their default ports; tests start their own.
for svc in mosquitto coturn stunnel4; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
  fi
done
pkill -x mosquitto 2>/dev/null || true
pkill -x turnserver 2>/dev/null || true
exit 0
