#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer in build-fuzz/ and runs each for a fixed time.
# Usage: fuzz/run.sh [seconds per target, default 60]
#        fuzz/run.sh --seeds   builds them and runs each once over its seed inputs only (what CI does)
# Needs clang-16 and libclang-rt-16-dev. clang 16 reports concepts as C++17-era to libstdc++ 12, which
# then hides std::expected; the defines below announce the C++20 level that clang 16 implements.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
flags="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"

CXX=clang++-16 CC=clang-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVIK_BUILD_FUZZ=ON -DTOVIK_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null
for source in "$root"/fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  ninja -C "$build" ${FUZZ_JOBS:+-j"$FUZZ_JOBS"} "fuzz_$name"
  seeds="$root/fuzz/corpus/$name"
  if [ "$seconds" = "--seeds" ]; then
    # -runs=0 reads every seed once and stops; an input breaking an invariant aborts the run.
    "$build/fuzz/fuzz_$name" -runs=0 "$seeds"
    continue
  fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  dict=""
  [ -f "$root/fuzz/$name.dict" ] && dict="-dict=$root/fuzz/$name.dict"
  "$build/fuzz/fuzz_$name" $dict -max_total_time="$seconds" -max_len=4096 -timeout=10 "$corpus" "$seeds"
done
