# Read after CMake's Darwin platform rules, for the macOS build check only (tools/zig-toolchain.cmake):
# Zig's Mach-O linker crashes writing a bundle (-bundle, what a MODULE library is on Apple), so
# the check links each module as a dynamic library instead, which an interpreter loads the same
# way. ld64 on a Mac writes the bundle.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
