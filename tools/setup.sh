#!/usr/bin/env bash
# Installs what building, testing and fuzzing need on a Debian machine: only the
# packages that are missing, so that a prepared machine is ready at once.
set -euo pipefail

packages=(
  cmake ninja-build g++ git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev           # the programs' JSON Lines reports
  libssl-dev                   # SHA-256 (libcrypto) of the files a cleaning changes
  libarchive-dev               # reading archives as directories
  zip p7zip-full cpio gcab     # the archive tests make their archives with these
  jlha-utils                   # and their LHA archives (a Java tool: it brings a runtime)
  libtsk-dev                   # reading disk images as directories (The Sleuth Kit)
  dosfstools mtools fdisk genisoimage qemu-utils ewf-tools ntfs-3g exfatprogs e2fsprogs
                               # the image and container tests make theirs with these
  parallel jq                  # the tests of the scripted use (GNU parallel, a JSON reader)
  strace                       # holds a program at a system call while a test races it
  gcc-mingw-w64-i686           # builds the real PE32 host programs for the tests
  clang libclang-rt-dev        # the fuzzers (libFuzzer and the sanitizer runtimes)
  groff-base man-db            # rendering and checking the manual pages
  dpkg-dev file lintian        # the Debian package: dependencies, and its check
)

installed() {
  dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "setup: every package is installed"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
