#!/usr/bin/env bash
# Installs the Debian packages that the test run needs, when they are missing. With the argument
# `bench`, also those of the benchmarks (valgrind, for the instruction counts). debootstrap makes
# the Debian root that holds CPython 3.14 (tools/debian_root.sh).
set -euo pipefail
packages=(g++ libasan8 libubsan1 libtsan2 libgtest-dev debootstrap)
[ "${1:-}" = "bench" ] && packages+=(valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing Debian packages: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
