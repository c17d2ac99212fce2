#!/usr/bin/env bash
# Fetches and unpacks the Debian 12 source package SRC into DIR/SRC, with apt state, cache
# and a sources list (the host's, as deb-src) of its own under DIR/apt: the host's apt is not
# touched. apt checks the Sources index against Debian's signature and each file of the
# package against the signed index before dpkg-source unpacks it. Done once per DIR.
#
#   scripts/debian-source.sh SRC DIR
set -euo pipefail
src=${1:?SRC}
dir=${2:?DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -f "$dir/$src/.complete" ] && exit 0

aptdir=$dir/apt
rm -rf "$aptdir" "${dir:?}/$src"
mkdir -p "$aptdir"/{lists/partial,archives/partial,etc/sources.list.d,etc/preferences.d,work}
: >"$aptdir/status"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/etc/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n -E 's/^deb /deb-src /p' /etc/apt/sources.list >"$aptdir/etc/sources.list"
else
  : >"$aptdir/etc/sources.list"
fi
opts=(
  -o "Dir::State=$aptdir" -o "Dir::State::Lists=$aptdir/lists" -o "Dir::State::status=$aptdir/status"
  -o "Dir::Cache=$aptdir" -o "Dir::Cache::Archives=$aptdir/archives"
  -o "Dir::Etc::SourceList=$aptdir/etc/sources.list" -o "Dir::Etc::SourceParts=$aptdir/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$aptdir/etc/preferences" -o "Dir::Etc::PreferencesParts=$aptdir/etc/preferences.d"
  -o "Debug::NoLocking=1" -o "APT::Get::AllowUnauthenticated=0"
)
apt-get "${opts[@]}" -q update >"$aptdir/update.log" 2>&1 || { cat "$aptdir/update.log"; exit 1; }
(
  cd "$aptdir/work"
  apt-get "${opts[@]}" -q source --download-only "$src" >"$aptdir/source.log" 2>&1 ||
    { cat "$aptdir/source.log"; exit 1; }
  # The .dsc's own signature needs Debian's developer keyring; its hashes were checked by
  # apt against the signed index, and dpkg-source checks the tarballs against the .dsc.
  dpkg-source -x "$(ls ./*.dsc | head -n1)" "$dir/$src" >"$aptdir/unpack.log" 2>&1 ||
    { cat "$aptdir/unpack.log"; exit 1; }
)
rm -rf "$aptdir/archives" "$aptdir/lists"
touch "$dir/$src/.complete"
