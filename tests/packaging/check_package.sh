#!/usr/bin/env bash
# `cpack -G DEB` gives one Debian package with the right metadata and files;
# it unpacks into a temporary root, where its programs run; dpkg installs it
# into and removes it from a temporary root with its own database, leaving
# nothing behind; apt-get finds its dependencies on this machine; lintian (when
# installed) reports no error and no warning.
# Usage: check_package.sh BUILD_DIR VERSION MAKE_DEMO_TREE
set -uo pipefail
export LC_ALL=C
build=$1 version=$2 make_demo_tree=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
mapfile -t debs < <(find "$work/out" -name '*.deb')
[ "${#debs[@]}" -eq 1 ] || fail "cpack made ${#debs[@]} packages"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "cih-tools_${version}_${arch}.deb" ] || fail "package file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = cih-tools ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
grep -Eq '^.+ <[^@ ]+@[^@ ]+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
depends=$(field Depends)
for library in libc6 libstdc++6; do
  [[ ", $depends" == *", $library (>= "* ]] || fail "Depends lacks $library: $depends"
done
# The libraries that read images and archives, whatever their soname.
for library in libtsk libarchive libssl; do
  [[ ", $depends" =~ ,\ $library[0-9]+\ \(\>= ]] || fail "Depends lacks $library: $depends"
done
description=$(field Description)
[ "$(head -1 <<<"$description" | wc -c)" -gt 20 ] && [ "$(wc -l <<<"$description")" -gt 3 ] ||
  fail "Description: $description"

expected=$(grep -v '^#' "$(dirname "$0")/installed_files" | awk '{print $1, "root/root", "./usr/" $2}')
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
[ "$contents" = "$expected" ] || fail "package contents:
$contents"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $2 != "root/root" {bad = 1} END {exit bad}' || fail "a directory not owned by root"

# Unpacked into a temporary root, the programs run.
dpkg -x "$deb" "$work/x" || fail "dpkg -x"
"$make_demo_tree" "$work/demo" >/dev/null || fail "make_demo_tree"
out=$(cd "$work" && x/usr/bin/quarnel -s demo 2>/dev/null | tail -2 | head -1)
[ "$out" = "3 file(s) infected." ] || fail "packaged quarnel said: $out"
out=$(cd "$work" && x/usr/bin/dervane demo </dev/null | tr -d '\r' | grep '^Total Files Infected')
[ "$out" = "Total Files Infected : 3" ] || fail "packaged dervane said: $out"
# The copyright file is machine-readable and grants the MIT (Expat) licence.
copyright="$work/x/usr/share/doc/cih-tools/copyright"
head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  fail "copyright is not in the machine-readable format"
grep -q '^License: Expat$' "$copyright" && grep -q 'Permission is hereby granted, free of charge' "$copyright" ||
  fail "copyright does not grant the MIT licence"
file "$work/x/usr/bin/quarnel" | grep -q 'stripped' && ! file "$work/x/usr/bin/quarnel" | grep -q 'not stripped' ||
  fail "packaged quarnel is not stripped"

# Installed and removed by dpkg in a temporary root with its own database. The
# dependencies are this machine's, which that database does not know; the
# path options undo the excludes some images set for documentation.
admin="$work/admin" root="$work/root"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root"
: >"$admin/status"
dpkg_in_root() {
  dpkg --admindir="$admin" --instdir="$root" --force-not-root --force-depends \
    --path-include='/*' --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
dpkg_in_root -i "$deb"
installed=$(cd "$root" && find . ! -type d | LC_ALL=C sort)
[ "$installed" = "$(awk '{print $3}' <<<"$expected")" ] || fail "dpkg installed:
$installed"
dpkg-query --admindir="$admin" -W -f='${Status}' cih-tools | grep -q 'install ok installed' ||
  fail "dpkg does not list cih-tools as installed"
dpkg_in_root -r cih-tools
left=$(cd "$root" && find . -mindepth 1)
[ -z "$left" ] || fail "left after removal:
$left"

# The dependencies can be met on this machine, as `apt-get install ./file.deb`
# needs (simulated: nothing is changed).
if command -v apt-get >/dev/null; then
  apt-get install -s "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install -s"; }
  grep -q '^Inst cih-tools' "$work/apt.log" || { cat "$work/apt.log"; fail "apt-get would not install it"; }
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian"; }
  grep -v 'running with root privileges' "$work/lintian.log" | grep -E '^[EW]:' && fail "lintian complains"
fi
echo "package $(basename "$deb"): metadata, contents, unpack, install and removal, dependencies checked"
