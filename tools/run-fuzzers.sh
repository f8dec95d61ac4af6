#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each of them for
# a bounded time, all at once, on seed corpora that make_fixture writes into the
# build directory (seeds are made at run time and never committed).
#
#   tools/run-fuzzers.sh [--seconds N] [--runs N] [--workers N] [--build-dir DIR] [TARGET...]
#
#   --seconds N   time per target (default: $FUZZ_SECONDS or 60)
#   --runs N      stop each target after N executions instead of after a time
#   --workers N   libFuzzer worker processes per target (default 1)
#   --build-dir   where to build (default: build-fuzz in the source tree)
#   TARGET...     only these targets (default: every target the build defines)
#
# Exit status: 0 when every target ran to its bound without a finding, 1 when
# a target crashed, leaked, timed out or failed to build, or none was found. Logs and findings stay in BUILD/fuzz/logs and BUILD/fuzz/artifacts.
set -euo pipefail

src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$src/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
runs=""
workers=1
targets=()

while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --workers) workers="$2"; shift 2 ;;
        --build-dir) build="$2"; shift 2 ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        -*) echo "run-fuzzers: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done

if ! command -v clang++ >/dev/null 2>&1; then
    echo "run-fuzzers: clang++ is not installed; the fuzz targets cannot be built" >&2
    exit 1
fi

# The whole build is instrumented for coverage and checked by the sanitizers;
# only the fuzz targets link libFuzzer's main.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
        -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
        -DCIH_SANITIZE=ON -DCIH_BUILD_FUZZERS=ON -DCIH_BUILD_BENCH=OFF -DCIH_BUILD_TESTS=ON \
        >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
else
    cmake "$build" >/dev/null
fi

list="$build/fuzz/targets.txt"
if [ ${#targets[@]} -eq 0 ] && [ -s "$list" ]; then
    while IFS= read -r t; do [ -n "$t" ] && targets+=("$t"); done <"$list"
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "run-fuzzers: the build defines no fuzz target"
    exit 1
fi

jobs="$(nproc 2>/dev/null || echo 2)"
cmake --build "$build" -j "$jobs" --target make_fixture "${targets[@]}"

# ---- seed corpus -------------------------------------------------------------
make_fixture="$build/bin/make_fixture"
seeds="$build/fuzz/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
n=0
seed() {
    n=$((n + 1))
    "$make_fixture" "$@" "$seeds/seed-$n.exe" >/dev/null 2>&1 || rm -f "$seeds/seed-$n.exe"
}
for s in 0 1 3 5; do seed --sections "$s"; done
for seq in 0 1; do
    seed --sections 3 --infect --sequence "$seq"
    seed --sections 3 --infect --sequence "$seq" --fragments none
    seed --sections 4 --infect --sequence "$seq" --text "CIH v1.3@-1:0x70"
done
seed --sections 3 --infect --fragments 0 --text "CIH v1.2@0:0x10"
seed --sections 2 --e-lfanew 0x10080
for host in console sections gui; do
    seed --host "$host"
    seed --host "$host" --infect
    seed --host "$host" --infect --sequence 1 --fragments none
    seed --host "$host" --infect --text "CIH v1.4@-1:0x70"
done
# infected images cut short inside the header piece and inside the sections
for cut in 0x200 0x300 0x1000; do
    n=$((n + 1))
    head -c "$((cut))" "$seeds/seed-5.exe" >"$seeds/seed-$n.exe" 2>/dev/null || true
done
count="$(find "$seeds" -type f | wc -l)"
if [ "$count" -eq 0 ]; then
    echo "run-fuzzers: make_fixture wrote no seeds" >&2
    exit 1
fi

# Archive seeds for the container target: a small tree (a program, text, a
# nested folder, an empty one) packed by each archiver installed.
archive_seeds="$build/fuzz/seeds-archives"
tree="$build/fuzz/seed-tree"
rm -rf "$archive_seeds" "$tree"
mkdir -p "$archive_seeds" "$tree/dir/sub" "$tree/empty"
head -c 1536 "$seeds/seed-3.exe" >"$tree/prog.exe" 2>/dev/null || true
printf 'hello\n' >"$tree/dir/note.txt"
printf 'deep\n' >"$tree/dir/sub/deep.txt"
pack() { command -v "$1" >/dev/null 2>&1 && (cd "$tree" && sh -c "$2") >/dev/null 2>&1 || true; }
pack zip "zip -qr '$archive_seeds/seed.zip' ."
pack 7z "7z a -bd '$archive_seeds/seed.7z' ."
pack tar "tar -cf '$archive_seeds/seed.tar' . && tar -czf '$archive_seeds/seed.tgz' . && tar -cJf '$archive_seeds/seed.txz' ."
pack cpio "find . | cpio --quiet -o -H newc >'$archive_seeds/seed.cpio'"
pack gcab "gcab -cz '$archive_seeds/seed.cab' prog.exe dir/note.txt dir/sub/deep.txt"
rm -rf "$tree"
count="$((count + $(find "$archive_seeds" -type f | wc -l)))"

largest="$(find "$seeds" "$archive_seeds" -type f -printf '%s\n' | sort -n | tail -1)"
echo "run-fuzzers: $count seeds (largest $largest bytes) in $seeds and $archive_seeds"

# ---- run -----------------------------------------------------------------------
mkdir -p "$build/fuzz/logs" "$build/fuzz/artifacts"
bound=(-max_total_time="$seconds")
[ -n "$runs" ] && bound=(-runs="$runs")
what="${runs:+$runs executions}"
echo "run-fuzzers: running ${targets[*]} for ${what:-$seconds s} each"

pids=()
for t in "${targets[@]}"; do
    exe="$build/fuzz/bin/$t"
    [ -x "$exe" ] || exe="$build/bin/$t"
    corpus="$build/fuzz/corpus/$t"
    mkdir -p "$corpus"
    # The container target starts from archives, the others from programs.
    target_seeds="$seeds"
    limits=()
    if [ "$t" = fuzz_containers ]; then
        target_seeds="$archive_seeds"
        # libarchive sizes a read-ahead buffer by what a header claims (a cpio
        # name of up to 4 GiB) before it reads the bytes, which a short input
        # then never fills: a large malloc, not memory used, which the RSS
        # limit still bounds.
        limits=(-malloc_limit_mb=5120)
    fi
    log="$build/fuzz/logs/$t.log"
    extra=()
    [ "$workers" -gt 1 ] && extra=(-fork="$workers" -ignore_crashes=0)
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
        "$exe" "${bound[@]}" "${extra[@]}" -max_len="$((largest > 4096 ? largest : 4096))" \
        -timeout=20 -rss_limit_mb=2048 "${limits[@]}" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz/artifacts/$t-" "$corpus" "$target_seeds" >"$log" 2>&1 &
    pids+=($!)
done

failed=0
i=0
for t in "${targets[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    i=$((i + 1))
    log="$build/fuzz/logs/$t.log"
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s += $2} END {print s + 0}')"
    if [ "$execs" = "0" ]; then
        # -fork mode reports progress lines only
        execs="$(grep -o '#[0-9]*' "$log" | tail -1 | tr -d '#')"
    fi
    if [ "$status" -eq 0 ]; then
        echo "run-fuzzers: $t: ${execs:-0} executions, no finding"
    else
        echo "run-fuzzers: $t: FAILED (status $status) after ${execs:-?} executions; see $log" >&2
        grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 >&2 || true
        failed=1
    fi
done
exit "$failed"
