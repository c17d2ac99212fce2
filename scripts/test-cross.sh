#!/usr/bin/env bash
# make test-cross ARCH=armhf|arm64 [CROSS_CC=gcc|clang]: the libraries, both demos and the
# unit tests built for a camera's ARM CPU against a sysroot of Debian's packages for it
# (scripts/cross-sysroot.sh, under build/), then every unit test binary, the P2P tests among
# them, run under qemu-user with the sysroot as its root (-L). The demos and the guide's example
# (built as ekora_minimal) are checked to need nothing at run time beyond the C library, threads
# and maths.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?ARCH}
cc=${2:-gcc}
jobs=${JOBS:-4}
top=build/cross-$arch
out=$top/$cc
start=$(date +%s)
stage() { echo "test-cross[$arch/$cc]: $1 ($(($(date +%s) - start)) s)"; }

bash scripts/cross-sysroot.sh "$arch" "$top/sysroot"
bash scripts/debian-source.sh cjson build/deps
stage "sysroot ready"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux.cmake" \
  -DEK_TARGET_ARCH="$arch" -DEK_SYSROOT="$PWD/$top/sysroot/root" -DEK_CROSS_COMPILER="$cc" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEK_PROFILE=local -DEK_BENCH=OFF \
  -DEK_CJSON_SOURCE_DIR="$PWD/build/deps/cjson" >"$top/configure-$cc.log" 2>&1 ||
  { cat "$top/configure-$cc.log"; exit 1; }
cmake --build "$out" -j "$jobs" >"$top/build-$cc.log" 2>&1 || { tail -n 60 "$top/build-$cc.log"; exit 1; }
stage "built"

# One file to copy to a camera: the C library, threads and maths are all a demo may need.
for prog in "$out/samples/ekora_demo/ekora_demo" "$out/samples/ekora_ipc/ekora_ipc" "$out/samples/minimal/ekora_minimal"; do
  needed=$(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $needed; do
    case $lib in
      libc.so.* | libm.so.* | libpthread.so.* | ld-linux*.so.*) ;;
      *) echo "test-cross: $(basename "$prog") needs $lib at run time" >&2; exit 1 ;;
    esac
  done
  echo "test-cross: $(basename "$prog") needs only" $needed
done

# The unit tests (the pytest integration tests, py.*, drive host programs against the
# local cloud and run in the native stage).
cd "$out"
ctest -E '^py\.' --output-on-failure -j "$jobs" --timeout 600
cd - >/dev/null
stage "tests done"
