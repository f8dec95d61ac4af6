#!/usr/bin/env bash
# check_tree.sh MAKE_TREE REFERENCE_WALK
# The benchmark's own tools checked against each other on a small tree: one
# seed gives one tree, another seed another; the reference walk finds what the
# generator says it wrote; the large programs are written with holes.
set -euo pipefail
make_tree=$1
reference=$2
work=$(mktemp -d /tmp/cih-bench-check.XXXXXX)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
# The reference walk prints "key value key value ..." on one line.
walk_value() { tr ' ' '\n' <<<"$2" | awk -v k="$1" 'prev == k { print; exit } { prev = $0 }'; }
listing() { (cd "$1" && find . -printf '%P %y %m %s\n' | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }

"$make_tree" --files 3000 --seed 7 --reserve-gib 1 "$work/a" >"$work/a.txt"
"$make_tree" --files 3000 --seed 7 --reserve-gib 1 "$work/b" >"$work/b.txt"
"$make_tree" --files 3000 --seed 8 --reserve-gib 1 "$work/c" >"$work/c.txt"
cmp -s "$work/a.txt" "$work/b.txt" || fail "same seed, different counts"
[ "$(listing "$work/a")" = "$(listing "$work/b")" ] || fail "same seed, different trees"
[ "$(listing "$work/a")" != "$(listing "$work/c")" ] || fail "another seed gave the same tree"

# An existing folder is never written into.
if "$make_tree" --files 10 --reserve-gib 1 "$work/a" >/dev/null 2>&1; then fail "wrote into an existing folder"; fi

counts=$work/a.txt
[ "$(value files "$counts")" = 3000 ] || fail "asked for 3000 files, wrote $(value files "$counts")"
[ "$(find "$work/a" -type f | wc -l)" = 3000 ] || fail "file count on disk"
infected=$(value infected "$counts")
[ "$infected" -gt 20 ] && [ "$infected" -lt 120 ] || fail "about 2% infected expected, got $infected"
[ "$(value hidden_files "$counts")" -gt 0 ] || fail "no hidden files"
[ "$(value hidden_dirs "$counts")" -gt 0 ] || fail "no hidden folders"
[ "$(value large "$counts")" -ge 2 ] || fail "no large programs"
widest=$(find "$work/a" -type d -exec sh -c 'ls -A "$1" | wc -l' _ {} \; | sort -n | tail -1)
[ "$widest" -ge 600 ] || fail "widest folder has $widest entries"

# Each large program (2 MiB or more) takes far fewer blocks than its length.
find "$work/a" -type f -size +2047k -printf '%s %b\n' >"$work/large.txt"
[ "$(wc -l <"$work/large.txt")" = "$(value large "$counts")" ] || fail "large programs on disk"
while read -r size blocks; do
  [ $((blocks * 512)) -lt $((size / 4)) ] || fail "large program of $size bytes is not sparse ($blocks blocks)"
done <"$work/large.txt"

# The reference walk against the generator's own counts.
all_hidden=$("$reference" --all --hidden "$work/a")
all=$("$reference" --all "$work/a")
exe=$("$reference" "$work/a")
sorted=$("$reference" --sort "$work/a")
[ "$(walk_value files "$all_hidden")" = 3000 ] || fail "reference with hidden names: $all_hidden"
[ "$(walk_value opened "$all")" = "$(value visible "$counts")" ] || fail "reference --all: $all"
[ "$(walk_value infected "$all")" = "$infected" ] || fail "reference --all infected: $all"
[ "$(walk_value opened "$exe")" = "$(value visible_exe "$counts")" ] || fail "reference .exe: $exe"
[ "$(walk_value infected "$exe")" = "$(value infected_exe "$counts")" ] || fail "reference .exe infected: $exe"
[ "$sorted" = "$exe" ] || fail "sorted walk differs: $sorted / $exe"
# Spread over threads, the same work finds the same.
threaded=$("$reference" --all --threads=4 "$work/a")
[ "$threaded" = "$all" ] || fail "walk in 4 threads differs: $threaded / $all"

# The wide form: one folder, nothing else.
"$make_tree" --wide 2000 --seed 3 --reserve-gib 1 "$work/w" >"$work/w.txt"
[ "$(find "$work/w" -mindepth 1 -type d | wc -l)" = 0 ] || fail "wide tree has folders"
[ "$(find "$work/w" -type f | wc -l)" = 2000 ] || fail "wide tree file count"
wide=$("$reference" --all "$work/w")
[ "$(walk_value infected "$wide")" = "$(value infected "$work/w.txt")" ] || fail "wide reference: $wide"
echo "ok"
