# Toolchain of the portable (manylinux2014) wheels, used by `make wheel`, and of the macOS
# cross-build check:
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/zig-toolchain.cmake [-DORVANE_ZIG_TARGET=<zig target>] ...
# Zig's clang builds against glibc 2.17 link stubs, so the libraries need no symbol version newer
# than glibc 2.17, and links libc++ and libc++abi statically, so they need no libstdc++ at all.
# The target is x86_64-linux-gnu.2.17 unless told otherwise: aarch64-linux-gnu.2.17 (the aarch64
# wheels), or aarch64-macos / x86_64-macos (built, never run). Any target but the host's own
# puts CMake in cross-compiling mode.
set(ORVANE_ZIG_TARGET "x86_64-linux-gnu.2.17" CACHE STRING "Zig's target triple")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_ZIG_TARGET ORVANE_LIBGCC_S)
if(ORVANE_ZIG_TARGET MATCHES "^aarch64-linux")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
elseif(ORVANE_ZIG_TARGET MATCHES "^(aarch64|x86_64)-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")
endif()
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(CMAKE_CXX_COMPILER_TARGET ${ORVANE_ZIG_TARGET})
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/zig-ar" CACHE FILEPATH "archiver")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/zig-ranlib" CACHE FILEPATH "archive indexer")
set(ORVANE_PORTABLE ON CACHE BOOL "building the portable wheel")
# Code generation, chosen by measurement against the everyday GCC build (bench/bench_wheel.py):
# Zig hands clang -O2 whatever optimisation level it is given, so -O3 goes to clang directly;
# frame pointers are kept by Zig unless told otherwise; calls into libpython go through the GOT
# without PLT stubs; the frame library is optimised together with each module (LTO).
# Stripped at link time (no debug info, no static symbol table), whatever strip tool the host has:
# the host's GNU strip cannot read an aarch64 library. (The linker optimises the bitcode objects
# across modules without a flag of its own.) For macOS (a build check) the plain Release flags:
# Zig's Mach-O linker takes no LTO.
if(ORVANE_ZIG_TARGET MATCHES "-linux")
  set(CMAKE_CXX_FLAGS_INIT "-fomit-frame-pointer -fno-plt -flto -Xclang -O3")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s")
endif()

# The unwinder must be the system's libgcc_s, not a static copy of Zig's libunwind. At interpreter
# exit glibc's pthread_exit unwinds daemon threads with libgcc_s, which hands its own unwind
# context to each frame's personality routine; libc++abi's personality reads that context through
# the _Unwind_* functions, and a private libunwind would misread it (the process crashes). Linked
# against libgcc_s, the references bind to its GCC_3.0 symbols (allowed by manylinux2014) and
# Zig's libunwind is never pulled in. Zig ignores -lgcc_s, so the library is named by its path.
# For aarch64 the Makefile names the target's libgcc_s (ORVANE_LIBGCC_S, from Debian's arm64
# libgcc-s1). macOS has no libgcc_s: its system unwinder comes with libSystem.
if(ORVANE_ZIG_TARGET MATCHES "-linux")
  find_file(ORVANE_LIBGCC_S libgcc_s.so.1
            PATHS /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64 /lib /usr/lib
            NO_DEFAULT_PATH REQUIRED)
  set(CMAKE_CXX_STANDARD_LIBRARIES "${ORVANE_LIBGCC_S}" CACHE STRING "libraries linked into every target")
endif()
