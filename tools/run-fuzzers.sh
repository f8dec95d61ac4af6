#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz, the whole tree
# instrumented for coverage, and runs each one for FUZZ_SECONDS (default 60).
# Seeds come from fuzz/corpus/NAME when that folder exists; the growing corpus
# is kept in build-fuzz/corpus/NAME. Fails when a target fails or crashes.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCIH_BUILD_FUZZERS=ON -DCIH_BUILD_TESTS=OFF -DCIH_BUILD_BENCH=OFF || exit 1
fi
cmake --build "$dir" -j "$(nproc)" || exit 1

list=$dir/fuzz/targets.txt
status=0
ran=0
while read -r name; do
  [ -n "$name" ] || continue
  exe=$dir/fuzz/bin/$name
  corpus=$dir/corpus/$name
  mkdir -p "$corpus" "$dir/crashes/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "---- $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=0 "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/crashes/$name/" -print_final_stats=1 "$corpus" "${seeds[@]}"; then
    echo "fuzz: $name failed; artifacts in $dir/crashes/$name"
    status=1
  fi
  ran=$((ran + 1))
done <"$list"
echo "fuzz: $ran target(s) run"
exit "$status"
