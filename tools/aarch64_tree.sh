#!/usr/bin/env bash
# Run inside the Debian root (tools/debian_root.sh run): Debian unstable's arm64 CPython for each
# version given (python3.X with its -minimal and -stdlib packages, libpython3.X-dev for the
# headers, and every arm64 library they need), unpacked with dpkg -x (no maintainer scripts)
# into one tree, /opt/aarch64. qemu-aarch64 -L /opt/aarch64 runs those interpreters on this
# x86_64 machine (tools/qemu-python); the aarch64 wheels take pyconfig.h and libgcc_s from it.
# Beside it, /opt/aarch64/amd64-reference: the same versions' amd64 pyconfig.h, to tell which
# of its macros differ between the two architectures (tools/aarch64_headers.py).
#
#   tools/aarch64_tree.sh 3.13 3.14 3.15
set -euo pipefail
tree=/opt/aarch64
stamp=$tree/.complete-$(IFS=-; echo "$*")
[ -f "$stamp" ] && exit 0
echo "unpacking Debian's arm64 CPython $* into $tree (once)" >&2
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
apt-get -o Acquire::Check-Valid-Until=false update -qq
wanted=() references=()
for v in "$@"; do
  wanted+=("python$v:arm64" "libpython$v-dev:arm64")
  references+=("libpython$v-dev:amd64")
done
# Every arm64 package in the dependency closure (virtual ones are listed in <>, arch-all ones
# such as tzdata without the suffix: neither is needed to run the interpreter).
mapfile -t closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "${wanted[@]}" | grep -E '^[a-z0-9][^ <>]*:arm64$' | sort -u)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q -o APT::Sandbox::User=root "${closure[@]}" "${references[@]}" >/dev/null)
rm -rf "$tree" && mkdir -p "$tree/amd64-reference"
for deb in "$work"/*_arm64.deb; do dpkg -x "$deb" "$tree"; done
for deb in "$work"/*_amd64.deb; do dpkg -x "$deb" "$work/amd64"; done
for v in "$@"; do
  cp "$work/amd64/usr/include/x86_64-linux-gnu/python$v/pyconfig.h" "$tree/amd64-reference/pyconfig-$v.h"
  test -x "$tree/usr/bin/python$v"
done
# Links to absolute paths point into the tree instead: qemu -L maps the paths a program opens,
# but the kernel resolves a link's target itself (/usr/lib/python3.X/sitecustomize.py names
# /etc/python3.X/sitecustomize.py, which is not on this machine).
find "$tree" -type l -lname '/*' | while read -r link; do
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tree$(readlink "$link")")" "$link"
done
# The arm64 loader's path (/lib/ld-linux-aarch64.so.1) inside the tree.
ln -s usr/lib "$tree/lib"
# The tree's glibc (2.N), the newest manylinux tag that its interpreters take.
libc=$(cd "$work" && ls libc6_*_arm64.deb)
libc=${libc#libc6_}
echo "${libc%%-*}" > "$tree/glibc-version"
touch "$stamp"
