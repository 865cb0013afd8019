#!/usr/bin/env bash
# Compiles every source file of the frame and the five modules the way a free-threaded build of
# the interpreter would see them: Py_GIL_DISABLED defined, against the headers of the given
# interpreter (default python3.15), with the project's warnings as errors. Syntax and semantic
# analysis only (-fsyntax-only): no object code, nothing linked or run.
#
# What this proves: the sources use no API that free-threaded headers remove or change (direct
# ob_refcnt access, borrowed-reference functions that the free-threaded build drops, macros whose
# expansion differs) and the Py_GIL_DISABLED branches of the code compile. What it does not prove:
# that the modules are correct without the GIL (that needs the design of docs/free-threading.md
# and tests on a real 't' interpreter), nor that the 't' ABI links: Debian ships only the default
# build's headers, whose pyconfig.h lacks the free-threaded build's own settings.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${1:-python3.15}
command -v "$py" >/dev/null 2>&1 || { echo "check_free_threaded.sh: no $py here" >&2; exit 1; }
read -r inc platinc < <("$py" -c 'import sysconfig; p = sysconfig.get_paths(); print(p["include"], p["platinclude"])')
cxx=${CXX:-g++}
flags=(-std=c++20 -fsyntax-only -DPy_GIL_DISABLED=1 -Isrc -I"$inc" -I"$platinc")
# The headers really took the free-threaded branch (its object header starts with the owning
# thread's id), so the check cannot pass by compiling the default build again.
"$cxx" "${flags[@]}" -x c++ - <<'PROBE'
#include <cstddef>
#include <Python.h>
static_assert(offsetof(PyObject, ob_tid) == 0, "the free-threaded object header is not in effect");
PROBE
echo "free-threaded compile check: $("$py" -c 'import sys; print(sys.version.split()[0])') headers, Py_GIL_DISABLED=1, $cxx -fsyntax-only"
find src -name '*.cpp' -print0 | sort -z | xargs -0 -n 4 -P "$(nproc)" \
  "$cxx" "${flags[@]}" -Wall -Wextra -Werror -Wno-missing-field-initializers
echo "free-threaded compile check: $(find src -name '*.cpp' | wc -l) files compiled"
