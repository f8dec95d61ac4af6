#!/usr/bin/env bash
# Sets up the machine, builds, writes the demo tree anew and runs the scanner
# over it: a scan, a cleaning scan, and a scan that should find nothing left.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1
bash tools/build.sh build || exit 1

demo=build/demo
rm -rf "$demo" build/demo.stamp
build/bin/make_demo_tree "$demo" || exit 1

for args in "-s" "-s -c" "-s"; do
  echo
  echo "==== quarnel $args $demo"
  # shellcheck disable=SC2086
  build/bin/quarnel $args "$demo"
  echo "==== (exit status $?)"
done
