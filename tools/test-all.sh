#!/usr/bin/env bash
# Sets up the machine, builds the plain and the sanitizer trees, runs every
# test in both, the tests with several workers under ThreadSanitizer, then the
# fuzzers. Fails when a build or a test fails, and when
# ctest ran no test at all.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
summaries=()
status=0

bash tools/setup.sh || exit 1

# LeakSanitizer needs to stop the process with ptrace; where that is refused
# (some containers), it reports a fatal error on every exit, so leaks are then
# left unchecked and the rest of AddressSanitizer still runs.
lsan_works() {
  local dir
  dir=$(mktemp -d)
  printf 'int main() { return 0; }\n' >"$dir/probe.cpp"
  g++ -fsanitize=address "$dir/probe.cpp" -o "$dir/probe" 2>/dev/null &&
    ASAN_OPTIONS=detect_leaks=1 "$dir/probe" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}

run_ctest() {
  local dir=$1 log
  shift
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 900 -j "$jobs" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if grep -q 'No tests were found' "$log" || [ -z "$summary" ] || grep -Eq 'out of 0$' <<<"$summary"; then
    echo "test-all: ctest ran no test in $dir"
    rc=1
  fi
  summaries+=("$dir: ${summary:-no summary}")
  rm -f "$log"
  return "$rc"
}

echo "==== plain build"
if bash tools/build.sh build; then
  run_ctest build || status=1
else
  summaries+=("build: build failed")
  status=1
fi

echo "==== sanitizer build"
if lsan_works; then leaks=1; else leaks=0; echo "test-all: LeakSanitizer cannot run here; leaks unchecked"; fi
export ASAN_OPTIONS="detect_leaks=$leaks:abort_on_error=0:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if bash tools/build.sh build-asan -DCIH_SANITIZE=ON -DCIH_BUILD_BENCH=OFF; then
  run_ctest build-asan || status=1
else
  summaries+=("build-asan: build failed")
  status=1
fi
unset ASAN_OPTIONS UBSAN_OPTIONS

# ThreadSanitizer: only what runs the programs with several workers (the
# hostile trees again with CIH_TEST_JOBS=4, the report of several jobs against
# one, signals and questions with workers, a closed output, workers that
# could not all be started, folders swapped for links during a run, folders
# listed ahead and changed before their turn, a list of files, every read
# failing with workers, a folder of copies inside the tree walked, archives
# whose files are read past their first 64 KiB, an image changed between two
# cleanings, stream archives entered with -i), built as far as
# those tests need; a race ends the program with status 66, which fails them.
echo "==== thread sanitizer build (the tests with several workers)"
parallel_tests='^(jobs4\.|Modes/SameReport\.|Signals/SignalWithWorkers\.|QuestionsWithWorkers\.|Programs/OutputClosed\.|PromptInterruption\.|Seam/ThreadStart\.|Runs/FolderSwaps\.|Programs/ReadSweep\..*_jobs4|Seam/WorkerMemory\.|WorkerMemory\.|Programs/WalkAhead\.|containers\.Containers/TwoOpenings\.InTwoThreads|containers\.Containers/TwoOpenings\.Workers|containers\.Containers/JobsInside(Ext|Zip|Changing)?\.|containers\.JobsInsideZipChanging\.|containers\.FolderListings\.|Ahead\.|containers\.CopyTargets\.TheFolderOfCopiesInsideTheTreeIsNeverWalked|containers\.DervaneNeverWritten\.TheFolderOfCopiesIsNeverWalked|containers\.ArchiveFarReads\.|containers\.Images/ImageOrder\.|containers\.Programs/ChangedBetweenCleanings\.|containers\.Programs/RenamedBeforeTheReadBack\.|containers\.StreamArchives\.ReportsAreThoseOfThePlainTar)'
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
if { [ -f build-tsan/build.ninja ] || cmake -S . -B build-tsan -G Ninja -DCIH_TSAN=ON; } &&
  cmake --build build-tsan -j "$jobs" --target test_parallel test_hostile_trees test_interruption test_limits test_folder_swaps test_fault_sweep test_worker_memory test_walk_ahead test_image_openings test_image_refusals test_container_jobs test_quarnel_copies test_dervane_copies test_archive_far_reads test_stream_archives test_image_order test_fault_seam bench_make_tree cih_hosts; then
  run_ctest build-tsan -R "$parallel_tests" || status=1
else
  summaries+=("build-tsan: build failed")
  status=1
fi
unset TSAN_OPTIONS

# Fuzzers: built with clang and run for a bounded time each (tools/run-fuzzers.sh,
# FUZZ_SECONDS).
echo "==== fuzzers"
if ASAN_OPTIONS="detect_leaks=$leaks" bash tools/run-fuzzers.sh; then
  summaries+=("fuzzers: no crash")
else
  summaries+=("fuzzers: FAILED")
  status=1
fi

echo
echo "==== summary"
printf '%s\n' "${summaries[@]}"
exit "$status"
