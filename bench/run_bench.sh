#!/usr/bin/env bash
# run_bench.sh: times quarnel and dervane against the least-work reference walk
# on generated trees, side by side, warm cache and (with --cold) cold, and
# prints the medians, the ratios to the reference, peak memory, and one line
# of the key ratios.
#
#   run_bench.sh [TREES...] [--runs R] [--bin DIR] [--work DIR] [--seed S]
#                [--threads N] [--cold] [--syscalls] [--no-wide-memory] [--keep]
#
# TREES (any number; default --small):
#   --small            a nested tree of 20,000 files
#   --medium           a nested tree of 200,000 files
#   --large            a nested tree of 1,000,000 files
#   --growth           200,000 and 1,000,000 files, for the linear-growth check
#   --wide             one folder of 200,000 entries
#   --files N          a nested tree of N files
#   --wide-entries N   one folder of N entries
# --runs R        timed runs per command, the median is reported (default 5; 3 from 1,000,000
#                 files; the cleaning runs at most 3, as each needs its own copy)
# --bin DIR       where quarnel, dervane, bench_make_tree and bench_reference_walk are
#                 (default: the folder of this script, i.e. the build's bin/)
# --work DIR      where the trees go (default: a new folder under ${TMPDIR:-/tmp}); removed at the end
# --threads N     threads of the parallel reference walk, and the programs' --jobs=N
#                 (default: the online CPUs, at most 16)
# --cold          also measure with a cold cache: the page cache is dropped (sync; echo 3 >
#                 /proc/sys/vm/drop_caches) before every timed run; said and skipped where
#                 that is not permitted. The cleaning runs and the images are measured warm only.
# --syscalls      also count system calls per file of each command once (strace -c -f)
# --no-wide-memory  without a wide tree in the list, skip the one-off 200,000-entry folder
#                 that measures the peak memory of quarnel -s and dervane
# --keep          leave the trees in place
# --no-containers leave out the tree put into a FAT32 image, an ext4 image, a ZIP and a tar.gz (made for nested
#                 trees of up to 200,000 files when mkfs.vfat, mcopy and zip are there): the
#                 scans of both, and the cleanings inside a copy of the image against the
#                 same cleanings of a copy of the tree
#
# Output of the programs goes to /dev/null, standard input is /dev/null. The
# cleaning runs work on a fresh copy (cp -a and sync, not timed) each time; after each
# one the reference walk (in an image: quarnel -s) counts what is left infected in the
# copy. The untimed first run of each detecting program is made again with --jobs=1,
# and a report that is not byte for byte the same is said. Only reports: nothing here
# fails on a time.
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$script_dir
work=""
runs=""
seed=1
keep=0
syscalls=0
wide_memory=1
containers=1
cold=0
threads=$(nproc 2>/dev/null || echo 1)
[ "$threads" -le 16 ] || threads=16
trees=()

die() { echo "run_bench.sh: $*" >&2; exit 2; }
need_number() { [[ ${2:-} =~ ^[0-9]+$ ]] || die "$1 needs a number"; }
while [ $# -gt 0 ]; do
  case $1 in
    --small) trees+=(nested:20000) ;;
    --medium) trees+=(nested:200000) ;;
    --large) trees+=(nested:1000000) ;;
    --growth) trees+=(nested:200000 nested:1000000) ;;
    --wide) trees+=(wide:200000) ;;
    --files) need_number "$1" "${2:-}"; trees+=("nested:$2"); shift ;;
    --wide-entries) need_number "$1" "${2:-}"; trees+=("wide:$2"); shift ;;
    --runs) need_number "$1" "${2:-}"; runs=$2; shift ;;
    --seed) need_number "$1" "${2:-}"; seed=$2; shift ;;
    --bin) bin=$(cd "${2:?--bin needs a folder}" && pwd); shift ;;
    --work) work=${2:?--work needs a folder}; shift ;;
    --threads) need_number "$1" "${2:-}"; [ "$2" -gt 0 ] || die "--threads needs at least 1"; threads=$2; shift ;;
    --cold) cold=1 ;;
    --syscalls) syscalls=1 ;;
    --no-wide-memory) wide_memory=0 ;;
    --keep) keep=1 ;;
    --no-containers) containers=0 ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
  shift
done
[ ${#trees[@]} -gt 0 ] || trees=(nested:20000)
if [ $wide_memory = 1 ] && ! printf '%s\n' "${trees[@]}" | grep -q '^wide:'; then trees+=(memory:200000); fi

make_tree=$bin/bench_make_tree
reference=$bin/bench_reference_walk
quarnel=$bin/quarnel
dervane=$bin/dervane
[ -x "$make_tree" ] || die "no $make_tree (build the bench targets first)"
[ -x "$reference" ] || die "no $reference"
[ -x /usr/bin/time ] || die "needs /usr/bin/time (GNU time)"
for p in "$quarnel" "$dervane"; do [ -x "$p" ] || echo "note: $p is not built; its rows are left out" >&2; done
[ $syscalls = 0 ] || command -v strace >/dev/null || die "--syscalls needs strace"
# The programs examine in as many threads as the parallel reference, where they can.
jobs_arg=()
if [ -x "$quarnel" ] && "$quarnel" --help 2>/dev/null | grep -q -- '--jobs'; then jobs_arg=("--jobs=$threads"); fi

# A cold cache: what is written goes out, then the page cache, dentries and inodes are dropped.
drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null
modes=(warm)
cold_note=""
if [ $cold = 1 ]; then
  if drop_caches; then modes+=(cold); else cold_note="not permitted here (needs root and a writable /proc/sys/vm/drop_caches)"; echo "note: cold cache $cold_note; measured warm only" >&2; fi
fi

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/cih-bench.XXXXXX")
else
  [ ! -e "$work" ] || die "$work exists already; give a new folder"
  mkdir -p "$work"
fi
work=$(cd "$work" && pwd)
cleanup() { [ $keep = 1 ] && echo "trees kept in $work" >&2 || rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# Room for the largest tree and one copy of it, plus a margin: about 4.5 KiB a file.
largest=0
for t in "${trees[@]}"; do n=${t#*:}; [ "$n" -gt "$largest" ] && largest=$n; done
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
need_kib=$((largest * 9 + 8 * 1024 * 1024))
[ "$free_kib" -gt "$need_kib" ] || die "not enough free space in $work: $((free_kib / 1024)) MiB free, about $((need_kib / 1024)) MiB needed"

# ---- one command -----------------------------------------------------------------
# run_once OUT CMD...: runs with stdin and stdout from/to /dev/null (stdout to OUT
# when OUT is not /dev/null); sets last_seconds, last_kib, last_status.
run_once() {
  local out=$1; shift
  local rss=$work/rss.txt t0 t1
  t0=$(date +%s%N)
  set +e
  /usr/bin/time -f '%M' -o "$rss" "$@" <"/dev/null" >"$out" 2>/dev/null
  last_status=$?
  set -e
  t1=$(date +%s%N)
  last_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  last_kib=$(tail -1 "$rss")
}

median() { LC_ALL=C sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { LC_ALL=C sort -g | tail -1; }
minimum() { LC_ALL=C sort -g | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
kv() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
walk_value() { tr ' ' '\n' <<<"$2" | awk -v k="$1" 'prev == k { print; exit } { prev = $0 }'; }

# Infected count as each program reports it in its closing lines.
reported_infected() {
  case $1 in
    ref*|pref*) walk_value infected "$(cat "$2")" ;;
    q*) tr '\r' '\n' <"$2" | awk '/ file\(s\) infected\./ { n = $1 } END { print n }' ;;
    d*) tr '\r' '\n' <"$2" | awk -F: '/Total Files Infected/ { gsub(/ /, "", $2); n = $2 } END { print n }' ;;
  esac
}

# Results, keyed "tree|command".
declare -A med mn mx peak found status_note

# measure TREE_KEY NAME EXPECTED COPY CMD... ; the tree path in CMD is given as @TREE@.
# COPY: 0 the tree itself, 1 a copy of the tree, 2 a copy of the FAT32 image,
# 3 a new, empty folder of copies (@OUT@) for --output-dir.
measure() {
  local key=$1 name=$2 expected=$3 copy=$4; shift 4
  local tree=$current_tree target times=() kibs=() i args a out
  [ -x "$1" ] || return 0
  local n=$runs_now
  # Each cleaning run needs a copy of the tree: at most three of them.
  [ "$copy" = 0 ] || [ "$n" -le 3 ] || n=3
  for ((i = 0; i <= n; i++)); do
    target=$tree
    if [ "$copy" = 1 ]; then
      # The copy is written out before the run, so that the first fsync of a
      # cleaning does not pay for the whole copy's write-back.
      target=$work/copy; rm -rf "$target"; cp -a "$tree" "$target"; sync -f "$target"
    elif [ "$copy" = 2 ]; then
      target=$work/copy.img; rm -f "$target"; cp "$work/tree.img" "$target"; sync -f "$target"
    elif [ "$copy" = 3 ]; then
      rm -rf "$work/copies"
    fi
    args=()
    for a in "$@"; do a=${a//@OUT@/$work/copies}; args+=("${a//@TREE@/$target}"); done
    # Run 0 warms the cache and checks what the program reports; it is not timed.
    out=/dev/null
    [ $i = 0 ] && out=$work/check.txt
    [ $i = 0 ] || [ "$mode" != cold ] || drop_caches
    run_once "$out" "${args[@]}"
    if [ $i = 0 ]; then
      found[$key|$name]=$(reported_infected "$name" "$out")
      case $name in
        ref*|pref*|q*) [ "$last_status" = 0 ] || status_note[$key|$name]="exit $last_status" ;;
        d*) [ "$last_status" = 1 ] || status_note[$key|$name]="exit $last_status" ;;
      esac
      # The report in several threads is the report of one, byte for byte.
      if [ "$copy" = 0 ] && [ ${#jobs_arg[@]} -gt 0 ] && [[ " ${args[*]} " == *" ${jobs_arg[0]} "* ]]; then
        local one=()
        for a in "${args[@]}"; do [ "$a" = "${jobs_arg[0]}" ] && one+=(--jobs=1) || one+=("$a"); done
        run_once "$work/check1.txt" "${one[@]}"
        cmp -s "$work/check.txt" "$work/check1.txt" || status_note[$key|$name]="${status_note[$key|$name]:+${status_note[$key|$name]}, }report differs from --jobs=1"
      fi
    else
      times+=("$last_seconds")
      kibs+=("$last_kib")
    fi
    if [ "$copy" != 0 ]; then
      # Every cleaning run looks at .exe names at least; what it must leave is no infected .exe.
      local left
      if [ "$copy" = 1 ]; then
        left=$(walk_value infected "$("$reference" "$target")")
      elif [ "$copy" = 3 ]; then
        # The copies hold nothing infected.
        left=$(walk_value infected "$("$reference" --all "$work/copies")")
      else
        "$quarnel" -s "$target" </dev/null >"$work/left.txt" 2>/dev/null || true
        left=$(reported_infected q "$work/left.txt")
      fi
      [ "$left" = 0 ] || status_note[$key|$name]="$left .exe left infected"
      if [ "$copy" = 3 ]; then rm -rf "$work/copies"; else rm -rf "$target"; fi
    fi
  done
  med[$key|$name]=$(printf '%s\n' "${times[@]}" | median)
  mn[$key|$name]=$(printf '%s\n' "${times[@]}" | minimum)
  mx[$key|$name]=$(printf '%s\n' "${times[@]}" | maximum)
  peak[$key|$name]=$(printf '%s\n' "${kibs[@]}" | maximum)
  expect[$key|$name]=$expected
}
declare -A expect
# A ratio counts only when both commands reported the infected files the tree holds.
counts_right() { [ "${found[$1|$2]:-}" = "${expect[$1|$2]:-x}" ]; }

# System calls per visited file, once per command (not timed).
count_syscalls() {
  local key=$1 name=$2 files=$3; shift 3
  [ -x "$1" ] || return 0
  local args=() a out=$work/strace.txt
  for a in "$@"; do args+=("${a//@TREE@/$current_tree}"); done
  strace -c -f -o "$out" "${args[@]}" </dev/null >/dev/null 2>&1 || true
  awk -v name="$name" -v files="$files" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 { calls = ($4 ~ /^[0-9]+$/) ? $4 : 0; sys = $NF; if (sys != "total") { n[sys] = calls; total += calls } }
    END {
      printf "  %-14s %8.2f calls/file:", name, total / files
      m = 0
      while (m < 6) { best = ""; for (s in n) if (best == "" || n[s] > n[best]) best = s; if (best == "") break
        printf " %s %.2f", best, n[best] / files; delete n[best]; m++ }
      printf "\n"
    }' "$out"
}

# The tree put into a FAT32 image (mkfs.vfat sized to fit, mcopy -s), into an
# ext4 image (mke2fs -d) and into a ZIP (zip -r), not timed; sets
# container_note when they cannot be made.
container_note=""
make_containers() {
  local tree=$1 counts=$2 n=$3 kib
  container_note=""
  if [ $containers = 0 ]; then container_note="left out (--no-containers)"; return 1; fi
  if [ "$n" -gt 200000 ]; then container_note="not made for trees over 200,000 files"; return 1; fi
  for tool in mkfs.vfat mcopy mke2fs zip; do
    command -v $tool >/dev/null || { container_note="needs $tool"; return 1; }
  done
  # The files, their clusters and folders, and room to spare.
  kib=$(awk -v m="$(kv apparent_mib "$counts")" -v n="$n" 'BEGIN { printf "%d", m * 1024 * 1.3 + n * 4 + 65536 }')
  rm -f "$work/tree.img" "$work/tree.ext4" "$work/tree.zip"
  mkfs.vfat -C -F 32 "$work/tree.img" "$kib" >/dev/null &&
    MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i "$work/tree.img" "$tree"/* ::/ </dev/null &&
    mke2fs -q -F -t ext4 -N "$((n + n / 4 + 1024))" -d "$tree" "$work/tree.ext4" "$((kib + n * 4))k" >/dev/null 2>&1 &&
    (cd "$tree" && zip -q -r "$work/tree.zip" .) || { container_note="could not be made"; return 1; }
  # The tree as a tar.gz in the order tar reads the folders, seldom the walk's.
  rm -f "$work/tree.tgz"
  tar -czf "$work/tree.tgz" -C "$tree" . 2>/dev/null || rm -f "$work/tree.tgz"
  return 0
}

# ---- the trees -------------------------------------------------------------------------
labels=(
  "ref_all|reference --all"
  "ref_exe|reference (.exe)"
  "pref_all|reference --all, $threads thr"
  "pref_exe|reference (.exe), $threads thr"
  "q_sa|quarnel -s -a"
  "q_s|quarnel -s"
  "q_sa1|quarnel -s -a --jobs=1"
  "d|dervane (detect)"
  "q_sc|quarnel -s -c (copy)"
  "d_auto|dervane /AUTOCLEAN (copy)"
  "q_img|quarnel -s -a FAT32 image"
  "q_ext4|quarnel -s -a ext4 image"
  "q_zip|quarnel -s -a ZIP"
  "q_tgz|quarnel -s -a tar.gz (warm)"
  "q_sac|quarnel -s -a -c --jobs=1 (copy)"
  "d_auto1|dervane /AUTOCLEAN --jobs=1 (copy)"
  "q_img_c|quarnel -s -a -c image (copy)"
  "d_img_auto|dervane /AUTOCLEAN image (copy)"
  "q_sacn|quarnel -s -a -c (copy)"
  "q_zip_out|quarnel -s -a -c --output-dir ZIP"
  "d_zip_out|dervane /AUTOCLEAN --output-dir ZIP"
)
done_keys=()
echo "cih benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(uname -r), $threads threads${jobs_arg:+ (programs ${jobs_arg[0]})}, work in $work"
for t in "${trees[@]}"; do
  form=${t%%:*}
  n=${t#*:}
  key=$t
  current_tree=$work/tree-$form-$n
  if [ "$form" = nested ]; then gen_args=(--files "$n"); else gen_args=(--wide "$n"); fi
  t0=$(date +%s)
  "$make_tree" "${gen_args[@]}" --seed "$seed" "$current_tree" >"$work/counts-$form-$n.txt"
  counts=$work/counts-$form-$n.txt
  echo
  echo "== $form tree, $n files ($(kv dirs "$counts") folders, $(kv infected "$counts") infected, $(kv visible_exe "$counts") visible .exe, $(du -sh "$current_tree" | cut -f1) on disk; made in $(($(date +%s) - t0)) s)"
  runs_now=${runs:-5}
  [ -n "$runs" ] || [ "$n" -lt 1000000 ] || runs_now=3
  inf_all=$(kv infected "$counts")
  inf_exe=$(kv infected_exe "$counts")
  have_containers=0
  if [ "$form" = nested ]; then
    if make_containers "$current_tree" "$counts" "$n"; then
      have_containers=1
      echo "   (FAT32 image $(du -h --apparent-size "$work/tree.img" | cut -f1), ext4 image $(du -h --apparent-size "$work/tree.ext4" | cut -f1), ZIP $(du -h "$work/tree.zip" | cut -f1))"
    else
      echo "   (FAT32 image, ext4 image and ZIP: $container_note)"
    fi
  fi
  for mode in "${modes[@]}"; do
  key=$t
  if [ "$mode" = cold ]; then
    [ "$form" != memory ] || continue
    key="$t@cold"
  fi
  [ ${#modes[@]} = 1 ] || echo "-- $mode cache"
  if [ "$form" = memory ]; then
    # Only the peak memory on one wide folder: one run each.
    runs_now=1
    measure "$key" ref_exe "$inf_exe" 0 "$reference" @TREE@
    measure "$key" q_s "$inf_exe" 0 "$quarnel" "${jobs_arg[@]}" -s @TREE@
    measure "$key" d "$inf_exe" 0 "$dervane" "${jobs_arg[@]}" @TREE@
  else
    measure "$key" ref_all "$inf_all" 0 "$reference" --all @TREE@
    measure "$key" ref_exe "$inf_exe" 0 "$reference" @TREE@
    measure "$key" pref_all "$inf_all" 0 "$reference" --all "--threads=$threads" @TREE@
    measure "$key" pref_exe "$inf_exe" 0 "$reference" "--threads=$threads" @TREE@
    measure "$key" q_sa "$inf_all" 0 "$quarnel" "${jobs_arg[@]}" -s -a @TREE@
    measure "$key" q_s "$inf_exe" 0 "$quarnel" "${jobs_arg[@]}" -s @TREE@
    [ ${#jobs_arg[@]} = 0 ] || measure "$key" q_sa1 "$inf_all" 0 "$quarnel" --jobs=1 -s -a @TREE@
    measure "$key" d "$inf_exe" 0 "$dervane" "${jobs_arg[@]}" @TREE@
    # The same tree inside a FAT32 image, an ext4 image and a ZIP, at the
    # default --jobs as on the tree: no infected file is hidden, so -a finds
    # the same ones (the dot names the host hides are plain inside).
    if [ "$have_containers" = 1 ]; then
      measure "$key" q_img "$inf_all" 0 "$quarnel" -s -a "$work/tree.img"
      measure "$key" q_ext4 "$inf_all" 0 "$quarnel" -s -a "$work/tree.ext4"
      measure "$key" q_zip "$inf_all" 0 "$quarnel" -s -a "$work/tree.zip"
    fi
    if [ "$mode" = warm ] && [ "$have_containers" = 1 ] && [ -f "$work/tree.tgz" ]; then
      measure "$key" q_tgz "$inf_all" 0 "$quarnel" -s -a "$work/tree.tgz"
    fi
    if [ "$mode" = warm ]; then
    measure "$key" q_sc "$inf_exe" 1 "$quarnel" "${jobs_arg[@]}" -s -c @TREE@
    measure "$key" d_auto "$inf_exe" 1 "$dervane" "${jobs_arg[@]}" @TREE@ /AUTOCLEAN
    if [ "$have_containers" = 1 ]; then
      # Cleaning in place inside a copy of the image, against the same
      # cleaning of a copy of the tree, one thread each.
      [ -n "${med[$key|q_sa1]:-}" ] || measure "$key" q_sa1 "$inf_all" 0 "$quarnel" --jobs=1 -s -a @TREE@
      measure "$key" q_sac "$inf_all" 1 "$quarnel" --jobs=1 -s -a -c @TREE@
      measure "$key" d_auto1 "$inf_exe" 1 "$dervane" --jobs=1 @TREE@ /AUTOCLEAN
      measure "$key" q_img_c "$inf_all" 2 "$quarnel" -s -a -c @TREE@
      measure "$key" d_img_auto "$inf_exe" 2 "$dervane" @TREE@ /AUTOCLEAN
      # Cleaning into copies out of the ZIP, against the cleaning of a copy
      # of the tree in place, at the default --jobs each.
      measure "$key" q_sacn "$inf_all" 1 "$quarnel" "${jobs_arg[@]}" -s -a -c @TREE@
      measure "$key" q_zip_out "$inf_all" 3 "$quarnel" "${jobs_arg[@]}" -s -a -c --output-dir=@OUT@ "$work/tree.zip"
      if "$dervane" --help 2>/dev/null | grep -q -e '--output-dir'; then
        measure "$key" d_zip_out "$inf_exe" 3 "$dervane" "${jobs_arg[@]}" "$work/tree.zip" /AUTOCLEAN --output-dir=@OUT@
      fi
    fi
    fi
  fi
  printf '%-31s %9s %9s %9s  %-36s %9s  %s\n' command "median s" "min s" "max s" ratio "peak MiB" "infected found/expected"
  for l in "${labels[@]}"; do
    name=${l%%|*}
    k="$key|$name"
    [ -n "${med[$k]:-}" ] || continue
    case $name in
      pref_all) r="$(ratio "${med[$k]}" "${med[$key|ref_all]:-}")x ref(all)" ;;
      pref_exe) r="$(ratio "${med[$k]}" "${med[$key|ref_exe]:-}")x ref(exe)" ;;
      q_sa) r="$(ratio "${med[$k]}" "${med[$key|pref_all]:-}")x ref(all,${threads}), $(ratio "${med[$k]}" "${med[$key|ref_all]:-}")x ref(all)" ;;
      q_s) r="$(ratio "${med[$k]}" "${med[$key|pref_exe]:-}")x ref(exe,${threads}), $(ratio "${med[$k]}" "${med[$key|ref_exe]:-}")x ref(exe)" ;;
      q_sa1) r="$(ratio "${med[$k]}" "${med[$key|ref_all]:-}")x ref(all)" ;;
      d) r="$(ratio "${med[$k]}" "${med[$key|q_s]:-}")x quarnel -s, $(ratio "${med[$k]}" "${med[$key|ref_exe]:-}")x ref(exe)" ;;
      q_sc) r="$(ratio "${med[$k]}" "${med[$key|q_s]:-}")x quarnel -s" ;;
      d_auto) r="$(ratio "${med[$k]}" "${med[$key|d]:-}")x dervane" ;;
      q_img|q_ext4|q_zip|q_tgz) r="$(ratio "${med[$k]}" "${med[$key|q_sa]:-}")x the tree, $(ratio "${med[$k]}" "${med[$key|q_sa1]:-}")x --jobs=1" ;;
      q_sac) r="$(ratio "${med[$k]}" "${med[$key|q_sa1]:-}")x quarnel -s -a --jobs=1" ;;
      d_auto1) r="$(ratio "${med[$k]}" "${med[$key|d_auto]:-}")x dervane /AUTOCLEAN" ;;
      q_img_c) r="$(ratio "${med[$k]}" "${med[$key|q_sac]:-}")x the same on the tree" ;;
      d_img_auto) r="$(ratio "${med[$k]}" "${med[$key|d_auto1]:-}")x the same on the tree" ;;
      q_zip_out) r="$(ratio "${med[$k]}" "${med[$key|q_sacn]:-}")x quarnel -s -a -c on the tree" ;;
      d_zip_out) r="$(ratio "${med[$k]}" "${med[$key|d_auto]:-}")x dervane /AUTOCLEAN on the tree" ;;
      *) r="" ;;
    esac
    note=${status_note[$k]:-}
    counts_right "$key" "$name" || note="${note:+$note, }wrong infected count"
    printf '%-31s %9s %9s %9s  %-36s %9s  %s/%s%s\n' "${l#*|}" "${med[$k]}" "${mn[$k]}" "${mx[$k]}" "$r" \
      "$(mib "${peak[$k]}")" "${found[$k]:-?}" "${expect[$k]}" "${note:+  ($note)}"
  done
  if [ $syscalls = 1 ] && [ "$form" != memory ]; then
    echo "system calls (strace -c -f, once each; per file the reference opens):"
    vis=$(kv visible "$counts")
    vexe=$(kv visible_exe "$counts")
    count_syscalls "$key" ref_all "$vis" "$reference" --all @TREE@
    count_syscalls "$key" ref_exe "$vexe" "$reference" @TREE@
    count_syscalls "$key" q_sa "$vis" "$quarnel" -s -a @TREE@
    count_syscalls "$key" q_s "$vexe" "$quarnel" -s @TREE@
    count_syscalls "$key" d "$vexe" "$dervane" @TREE@
  fi
  done_keys+=("$key")
  done
  rm -f "$work/tree.img" "$work/tree.ext4" "$work/tree.zip" "$work/tree.tgz"
  [ $keep = 1 ] || rm -rf "$current_tree"
done

# ---- the key line -------------------------------------------------------------------------
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN { if (v == "-" || v == "") print "n/a"; else if (v + 0 <= lim + 0) print "ok"; else print "MISS" }'; }
checked_verdict() {
  local v=$1 lim=$2 k=$3; shift 3
  local name
  for name in "$@"; do counts_right "$k" "$name" || { echo "not comparable: $name reported ${found[$k|$name]:-?}/${expect[$k|$name]:-?} infected"; return; }; done
  verdict "$v" "$lim"
}
last_nested=""
wide_key=""
dervane_peak=0
for k in "${done_keys[@]}"; do
  case $k in nested:*@cold) ;; nested:*) last_nested=$k ;; wide:*|memory:*) wide_key=$k ;; esac
  p=${peak[$k|d]:-0}; [ "$p" -gt "$dervane_peak" ] && dervane_peak=$p
  p=${peak[$k|d_auto]:-0}; [ "$p" -gt "$dervane_peak" ] && dervane_peak=$p
done
echo
line="key:"
if [ -n "$last_nested" ]; then
  for mode in "${modes[@]}"; do
    k=$last_nested
    [ "$mode" = warm ] || k="$last_nested@cold"
    r1=$(ratio "${med[$k|q_sa]:-}" "${med[$k|pref_all]:-}")
    r2=$(ratio "${med[$k|q_s]:-}" "${med[$k|pref_exe]:-}")
    r3=$(ratio "${med[$k|d]:-}" "${med[$k|q_s]:-}")
    line+=" [${last_nested#nested:} files, $mode, $threads threads] quarnel -s -a/ref(all) ${r1} ($(checked_verdict "$r1" 1.5 "$k" q_sa pref_all) <=1.5);"
    line+=" quarnel -s/ref(exe) ${r2} ($(checked_verdict "$r2" 1.5 "$k" q_s pref_exe) <=1.5);"
    if [ -n "${med[$k|q_sa1]:-}" ]; then
      r0=$(ratio "${med[$k|q_sa1]:-}" "${med[$k|ref_all]:-}")
      line+=" --jobs=1 quarnel -s -a/sequential ref(all) ${r0} ($(checked_verdict "$r0" 1.3 "$k" q_sa1 ref_all) <=1.3);"
    fi
    line+=" dervane/quarnel -s ${r3} ($(checked_verdict "$r3" 1.2 "$k" d q_s) <=1.2);"
    # Each image and the ZIP against the tree on disk, both at the default --jobs.
    if [ -n "${med[$k|q_img]:-}" ]; then
      r4=$(ratio "${med[$k|q_img]:-}" "${med[$k|q_sa]:-}")
      r8=$(ratio "${med[$k|q_ext4]:-}" "${med[$k|q_sa]:-}")
      r5=$(ratio "${med[$k|q_zip]:-}" "${med[$k|q_sa]:-}")
      line+=" FAT32 image/tree ${r4} ($(checked_verdict "$r4" 1.5 "$k" q_img q_sa) <=1.5), peak $(mib "${peak[$k|q_img]:-0}") MiB;"
      line+=" ext4 image/tree ${r8} ($(checked_verdict "$r8" 1.5 "$k" q_ext4 q_sa) <=1.5), peak $(mib "${peak[$k|q_ext4]:-0}") MiB;"
      line+=" ZIP/tree ${r5} ($(checked_verdict "$r5" 2 "$k" q_zip q_sa) <=2), peak $(mib "${peak[$k|q_zip]:-0}") MiB;"
    fi
  done
  [ -z "$cold_note" ] || line+=" cold: $cold_note;"
  k=$last_nested
  if [ -n "${med[$k|q_img]:-}" ]; then
    r6=$(ratio "${med[$k|q_img_c]:-}" "${med[$k|q_sac]:-}")
    r7=$(ratio "${med[$k|d_img_auto]:-}" "${med[$k|d_auto1]:-}")
    line+=" cleaning in the image/tree quarnel -s -a -c ${r6} ($(checked_verdict "$r6" 1.5 "$k" q_img_c q_sac) <=1.5),"
    line+=" dervane /AUTOCLEAN ${r7} ($(checked_verdict "$r7" 1.5 "$k" d_img_auto d_auto1) <=1.5);"
  else
    line+=" images and ZIP: ${container_note:-not measured};"
  fi
fi
if [ -n "$wide_key" ] && [ -n "${peak[$wide_key|q_s]:-}" ]; then
  qp=$(mib "${peak[$wide_key|q_s]}")
  line+=" quarnel -s peak on ${wide_key#*:} entries ${qp} MiB ($(verdict "$qp" 64) <64);"
else
  line+=" quarnel -s peak on a wide folder: not measured;"
fi
dp=$(mib "$dervane_peak")
line+=" dervane peak ${dp} MiB ($(verdict "$dp" 32) <32)"
# Linear growth between the smallest and the largest nested tree.
small_k="" big_k=""
for k in "${done_keys[@]}"; do
  case $k in nested:*@cold) ;; nested:*)
    n=${k#nested:}
    if [ -z "$small_k" ] || [ "$n" -lt "${small_k#nested:}" ]; then small_k=$k; fi
    if [ -z "$big_k" ] || [ "$n" -gt "${big_k#nested:}" ]; then big_k=$k; fi ;;
  esac
done
if [ -n "$small_k" ] && [ "$small_k" != "$big_k" ]; then
  size_ratio=$(ratio "${big_k#nested:}" "${small_k#nested:}")
  limit=$(awk -v s="$size_ratio" 'BEGIN { printf "%.2f", s * 1.2 }')
  for name in q_s q_sa d; do
    g=$(ratio "${med[$big_k|$name]:-}" "${med[$small_k|$name]:-}")
    line+="; growth ${name} ${big_k#nested:}/${small_k#nested:} ${g}x ($(verdict "$g" "$limit") <=${limit}x)"
  done
fi
echo "$line"
