#!/usr/bin/env bash
# Sets up the machine, builds the plain tree and makes the Debian package of
# the two programs and their manual pages in build/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh build
(cd build && cpack -G DEB)
ls build/packages/*.deb
