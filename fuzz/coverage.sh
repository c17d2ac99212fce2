#!/usr/bin/env bash
# Line coverage of one fuzz target over the source files it is meant to reach: builds the
# target with clang's source-based coverage (beside the sanitizers of `make fuzz`), runs it
# over a corpus without fuzzing, and reports the lines of those files that ran.
#
#   fuzz/coverage.sh BUILD_DIR TARGET CORPUS_DIR SOURCE...
#   e.g. fuzz/coverage.sh build/cov fuzz_p2p_punching build/long/punching src/p2p/net/punch_state.cpp
set -euo pipefail
build=${1:?build dir}
target=${2:?target}
corpus=${3:?corpus dir}
shift 3
[ $# -gt 0 ] || { echo "name the source files to report" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
cov="-fprofile-instr-generate -fcoverage-mapping"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DEK_PROFILE="${PROFILE:-local}" -DEK_FUZZ=ON -DEK_TESTS=OFF -DEK_DEMOS=OFF \
      -DCMAKE_C_FLAGS="$cov" -DCMAKE_CXX_FLAGS="$cov" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target "$target" >/dev/null
bin=$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n 1)
profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
# -runs=0: every input of the corpus once, nothing new.
LLVM_PROFILE_FILE="$profiles/%p.profraw" "$bin" -runs=0 -detect_leaks=0 "$corpus" >"$profiles/run.log" 2>&1 ||
  { tail -20 "$profiles/run.log"; exit 1; }
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
files=()
for f in "$@"; do files+=("$here/$f"); done
llvm-cov report "$bin" -instr-profile="$profiles/merged.profdata" "${files[@]}"
