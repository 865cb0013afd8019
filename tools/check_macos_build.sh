#!/usr/bin/env bash
# The macOS build check: every source compiled and every module linked for aarch64-macos and
# x86_64-macos by Zig's clang and its Mach-O linker, against the macOS SDK headers Zig ships and
# the Python headers of interpreter $1 (this machine's, so a Linux pyconfig.h). It shows that the
# sources and the CMake link options build for macOS (and that no GNU ld option reaches the link
# lines); nothing is run, and ld64, the Mac's linker, is not the one used
# (tools/zig-macos-rules.cmake).
#
#   tools/check_macos_build.sh <python>        (ORVANE_ZIG: the zig binary)
set -euo pipefail
py=$1
here=$(cd "$(dirname "$0")/.." && pwd)
cmake=$(dirname "$py")/cmake
include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
soabi=$("$py" -c 'import sys; print(f"cpython-{sys.version_info[0]}{sys.version_info[1]}-darwin")')
for arch in aarch64 x86_64; do
  dir=$here/build/macos-$arch
  "$cmake" -S "$here" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/tools/zig-toolchain.cmake" \
    -DORVANE_ZIG_TARGET=$arch-macos -DORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$py" -DPython_INCLUDE_DIR="$include" -DSKBUILD_SOABI="$soabi" >/dev/null
  "$cmake" --build "$dir" >/dev/null || { "$cmake" --build "$dir"; exit 1; }
  # Zig's Mach-O linker ignores GNU ld's options where ld64 rejects them: none may be given.
  if grep -E -e '--version-script|--exclude-libs' "$dir/build.ninja" >/dev/null; then
    echo "macOS $arch: a GNU ld option in the link lines:" >&2
    grep -oE -e '--(version-script|exclude-libs)[^ ]*' "$dir/build.ninja" | sort -u >&2
    exit 1
  fi
  # Each module a Mach-O library of that architecture that defines its PyInit_ function.
  "$py" - "$dir" "$arch" "$soabi" <<'PY'
import pathlib, struct, sys
dir, arch, soabi = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
cputype = {"aarch64": 0x0100000C, "x86_64": 0x01000007}[arch]
for name in ("synchrel", "spanrest", "tasksift", "tallyhub", "vramwise"):
    data = (dir / f"{name}.{soabi}.so").read_bytes()
    magic, cpu = struct.unpack_from("<II", data)
    assert magic == 0xFEEDFACF and cpu == cputype, (name, hex(magic), hex(cpu))
    assert f"_PyInit_{name}\0".encode() in data, name
print(f"macOS {arch}: the five modules compiled and linked (built, not run)")
PY
done
