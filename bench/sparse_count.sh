#!/usr/bin/env bash
# How many real PE32 programs with runs of zero blocks are cleaned inside an
# ext4 image: every PE32 (i386) file found under the folders given is
# infected with the test fixture infector, the lot put into one ext4 image
# with mke2fs -d (which leaves each all-zero block of a file a hole), and
# Quarnel cleans the image in place; the outcomes are counted, with the
# reasons of the files not cleaned and how many files have holes.
# Usage: sparse_count.sh BIN_DIR FOLDER...   (BIN_DIR holds quarnel and make_fixture)
set -euo pipefail
export LC_ALL=C
bin=$1
shift
fixture=${MAKE_FIXTURE:-$bin/make_fixture}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
n=0
while IFS= read -r -d '' f; do
  # "PE\0\0" at e_lfanew, then machine 0x014c (i386).
  lfanew=$(od -An -tu4 -j60 -N4 "$f" 2>/dev/null | tr -d ' ') || continue
  [ -n "$lfanew" ] || continue
  sig=$(od -An -tx1 -j"$lfanew" -N6 "$f" 2>/dev/null | tr -d ' \n') || continue
  [ "$sig" = "504500004c01" ] || continue
  n=$((n + 1))
  "$fixture" --from "$f" --infect "$work/tree/$n-$(basename "$f")" >/dev/null 2>&1 || rm -f "$work/tree/$n-$(basename "$f")"
done < <(find "$@" -type f \( -iname '*.dll' -o -iname '*.exe' \) -print0)
infected=$(find "$work/tree" -type f | wc -l)
size=$(du -sk "$work/tree" | cut -f1)
mke2fs -q -F -t ext4 -d "$work/tree" "$work/e.img" "$((size * 3 + 16384))k" >/dev/null 2>&1
block=$(dumpe2fs -h "$work/e.img" 2>/dev/null | sed -n 's/^Block size: *//p')
holes=0
for f in "$work"/tree/*; do
  name=$(basename "$f")
  blocks=$(debugfs -R "blocks \"/$name\"" "$work/e.img" 2>/dev/null | wc -w)
  [ "$blocks" -lt $(( ($(stat -c %s "$f") + block - 1) / block )) ] && holes=$((holes + 1))
done
"$bin/quarnel" --json -a -s -c "$work/e.img" > "$work/out.json" || true
echo "PE32 files: $n; infected copies: $infected; with holes in the image: $holes"
jq -r 'select(.type == "cleaning") | .outcome + (if .reason then ": " + .reason else "" end)' "$work/out.json" |
  sort | uniq -c
if e2fsck -fn "$work/e.img" >/dev/null 2>&1; then echo "e2fsck -fn: clean"; else echo "e2fsck -fn: PROBLEMS"; fi
