#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the profiles need on Debian 12.
# Idempotent: on a ready machine it only queries dpkg and changes nothing. It stops no
# process or service: the tests start their own peers on ports or in network namespaces
# of their own, so a broker or TURN server already running on this machine is left alone.
set -euo pipefail

# The packages, and what each brings that is run or loaded here, are listed in one place:
# scripts/dependencies.txt (scripts/check-deps.sh reads the same list).
PKGS=()
while read -r pkg _; do
  case $pkg in '' | '#'*) continue ;; esac
  PKGS+=("$pkg")
done <"$(dirname "$0")/dependencies.txt"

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
