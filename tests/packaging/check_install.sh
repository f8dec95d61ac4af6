#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts the two programs, their manual
# pages and the package's documents there and nothing else; the installed
# programs run from there on a demo tree, and the installed pages open in man.
# Usage: check_install.sh BUILD_DIR MAKE_DEMO_TREE
set -uo pipefail
export LC_ALL=C
build=$1 make_demo_tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }

expected=$(grep -v '^#' "$(dirname "$0")/installed_files" | awk '{print $2}')
actual=$(cd "$work/prefix" && find . ! -type d | sed 's#^\./##' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$actual"
for program in quarnel dervane; do
  [ -x "$work/prefix/bin/$program" ] || fail "bin/$program is not executable"
done

"$make_demo_tree" "$work/demo" >/dev/null || fail "make_demo_tree"
out=$(cd "$work" && prefix/bin/quarnel -s demo 2>/dev/null | tail -3)
[ "$out" = "6 file(s) processed.
3 file(s) infected.
0 file(s) cleaned." ] || fail "installed quarnel said: $out"
out=$(cd "$work" && prefix/bin/dervane demo </dev/null | tr -d '\r' | grep '^Total Files')
[ "$out" = "Total Files scanned  : 5
Total Files Infected : 3" ] || fail "installed dervane said: $out"

source_dir=$(dirname "$0")/../../docs
for page in quarnel dervane; do
  installed="$work/prefix/share/man/man1/$page.1.gz"
  cmp -s <(gzip -dc "$installed") "$source_dir/$page.1" || fail "$page.1.gz is not docs/$page.1"
  MANWIDTH=80 man -l "$installed" 2>&1 | grep -q "^NAME" || fail "man -l $installed shows no page"
done
echo "install into a prefix: $(echo "$actual" | wc -l) files, programs run, pages open"
