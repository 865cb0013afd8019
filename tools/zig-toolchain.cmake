# Toolchain of the portable (manylinux2014) wheel, used by `make wheel`:
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/zig-toolchain.cmake ...
# Zig's clang builds against glibc 2.17 link stubs, so the libraries need no symbol version newer
# than glibc 2.17, and links libc++ and libc++abi statically, so they need no libstdc++ at all.
# The host and the target are both x86_64 Linux: no cross-compiling mode.
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/zig-ar" CACHE FILEPATH "archiver")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/zig-ranlib" CACHE FILEPATH "archive indexer")
set(ORVANE_PORTABLE ON CACHE BOOL "building the portable wheel")
# Code generation, chosen by measurement against the everyday GCC build (bench/bench_wheel.py):
# Zig hands clang -O2 whatever optimisation level it is given, so -O3 goes to clang directly;
# frame pointers are kept by Zig unless told otherwise; calls into libpython go through the GOT
# without PLT stubs; the frame library is optimised together with each module (LTO).
set(CMAKE_CXX_FLAGS_INIT "-fomit-frame-pointer -fno-plt -flto -Xclang -O3")
# Stripped at link time (no debug info, no static symbol table), whatever strip tool the host has.
set(CMAKE_SHARED_MODULE_LINKER_FLAGS_INIT "-s -flto")

# The unwinder must be the system's libgcc_s, not a static copy of Zig's libunwind. At interpreter
# exit glibc's pthread_exit unwinds daemon threads with libgcc_s, which hands its own unwind
# context to each frame's personality routine; libc++abi's personality reads that context through
# the _Unwind_* functions, and a private libunwind would misread it (the process crashes). Linked
# against libgcc_s, the references bind to its GCC_3.0 symbols (allowed by manylinux2014) and
# Zig's libunwind is never pulled in. Zig ignores -lgcc_s, so the library is named by its path.
find_file(ORVANE_LIBGCC_S libgcc_s.so.1
          PATHS /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64 /lib /usr/lib
          NO_DEFAULT_PATH REQUIRED)
set(CMAKE_CXX_STANDARD_LIBRARIES "${ORVANE_LIBGCC_S}" CACHE STRING "libraries linked into every target")
