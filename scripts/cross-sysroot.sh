#!/usr/bin/env bash
# Makes a sysroot of a camera CPU's Debian 12 packages under a build folder, without
# touching the host's packages, apt sources or architectures:
#
#   scripts/cross-sysroot.sh ARCH DIR     (ARCH: armhf or arm64)
#
# apt runs with a state, cache and sources list of its own under DIR/apt (a copy of the
# host's sources, the same keyring, so every index is checked against Debian's signature
# and every package against the signed index), resolves the target's packages for ARCH and
# downloads them; dpkg-deb -x unpacks each into DIR/root.
# A finished sysroot (DIR/root/.complete naming the same package list) is left as it is.
set -euo pipefail

arch=${1:?ARCH (armhf or arm64)}
dir=${2:?DIR}
case $arch in
  armhf) triplet=arm-linux-gnueabihf ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *) echo "cross-sysroot: unknown ARCH '$arch' (armhf or arm64)" >&2; exit 2 ;;
esac

# What the libraries, the demos and the unit tests link or load on the target.
pkgs=(libc6-dev libstdc++-12-dev libgcc-12-dev libatomic1
  libmbedtls-dev libevent-dev libiniparser-dev libcjson-dev zlib1g-dev libfaac-dev
  libgtest-dev libgmock-dev)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
stamp="$arch ${pkgs[*]}"
if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$stamp" ]; then
  exit 0
fi

aptdir=$dir/apt
rm -rf "$aptdir" "$root"
mkdir -p "$aptdir"/{lists/partial,archives/partial,etc/preferences.d} "$root"
: >"$aptdir/status"

# The host's sources in a list of our own.
srcs=$aptdir/etc/sources.list.d
mkdir -p "$srcs"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  cp "$f" "$srcs/"
done
if [ -f /etc/apt/sources.list ]; then
  grep -E '^deb ' /etc/apt/sources.list >"$aptdir/etc/sources.list" || true
else
  : >"$aptdir/etc/sources.list"
fi
# faac is in the non-free component.
sed -i -E '/^Components:/{/\bnon-free\b/! s/$/ non-free/}' "$srcs"/*.sources 2>/dev/null || true
sed -i -E '/^deb /{/\bnon-free\b/! s/$/ non-free/}' "$aptdir/etc/sources.list"

apt_opts=(
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o "Dir::State=$aptdir" -o "Dir::State::Lists=$aptdir/lists" -o "Dir::State::status=$aptdir/status"
  -o "Dir::Cache=$aptdir" -o "Dir::Cache::Archives=$aptdir/archives"
  -o "Dir::Etc::SourceList=$aptdir/etc/sources.list" -o "Dir::Etc::SourceParts=$srcs"
  -o "Dir::Etc::Preferences=$aptdir/etc/preferences" -o "Dir::Etc::PreferencesParts=$aptdir/etc/preferences.d"
  -o "Debug::NoLocking=1" -o "APT::Install-Recommends=0" -o "APT::Get::AllowUnauthenticated=0"
)
echo "cross-sysroot: $arch packages into $root"
apt-get "${apt_opts[@]}" -q update >"$aptdir/update.log" 2>&1 || { cat "$aptdir/update.log"; exit 1; }
# An empty status: apt resolves every dependency and downloads the whole closure.
apt-get "${apt_opts[@]}" -q -y --download-only install "${pkgs[@]}" >"$aptdir/download.log" 2>&1 ||
  { cat "$aptdir/download.log"; exit 1; }
for deb in "$aptdir"/archives/*.deb; do
  dpkg-deb -x "$deb" "$root"
done

# Debian 12 ships usr-merged paths in some packages and /lib in others; the target's
# loader and the linker scripts name /lib and /usr/lib alike.
for d in lib lib64; do
  if [ -d "$root/$d" ] && [ ! -L "$root/$d" ]; then
    mkdir -p "$root/usr/$d"
    cp -a "$root/$d"/. "$root/usr/$d"/
    rm -rf "${root:?}/$d"
  fi
  [ -d "$root/usr/$d" ] && ln -sfn "usr/$d" "$root/$d"
done
# Absolute symbolic links (e.g. libfoo.so -> /lib/...) point into the sysroot instead.
find "$root" -type l -lname '/*' | while read -r l; do
  t=$(readlink "$l")
  ln -sfn "$root$t" "$l"
done

echo "$stamp" >"$root/.complete"
