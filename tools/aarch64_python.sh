#!/usr/bin/env bash
# Writes <dir>/bin/python<V>: Debian's arm64 CPython <V> from the tree of tools/aarch64_tree.sh,
# run by qemu-aarch64 in user mode (no binfmt registration). The script passes its own path to
# the interpreter as argv[0], so sys.executable names the script, and a test's child interpreter
# (subprocess with sys.executable) is emulated the same way.
#
#   tools/aarch64_python.sh <qemu-aarch64> <tree> <V> <dir>
set -euo pipefail
qemu=$1 tree=$2 version=$3 dir=$4
[ -x "$qemu" ] || { echo "aarch64_python.sh: no qemu-aarch64 at $qemu" >&2; exit 1; }
[ -x "$tree/usr/bin/python$version" ] || { echo "aarch64_python.sh: no arm64 python$version in $tree" >&2; exit 1; }
mkdir -p "$dir/bin"
wrapper=$(cd "$dir/bin" && pwd)/python$version
cat > "$wrapper" <<SH
#!/bin/sh
exec "$qemu" -L "$tree" -0 "$wrapper" "$tree/usr/bin/python$version" "\$@"
SH
chmod +x "$wrapper"
echo "$wrapper"
