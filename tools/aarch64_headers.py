"""The Python headers of an aarch64 build of this interpreter's version, for the aarch64 wheels.

    python tools/aarch64_headers.py <tree> <out>

Copies the running interpreter's include directory to <out> and rewrites its pyconfig.h: every
macro that Debian's arm64 and amd64 builds of the same version define differently
(<tree>/usr/include/aarch64-linux-gnu/python3.X/pyconfig.h against
<tree>/amd64-reference/pyconfig-3.X.h, from tools/aarch64_tree.sh) takes its arm64 value; the
rest is the same on both. For 3.12, which Debian no longer carries, the differences of the oldest
version in the tree stand in; they are properties of the processor (x87 and x86-64 inline
assembly, an unsigned wchar_t, the support tier), not of the version.
"""

import pathlib
import re
import shutil
import sys
import sysconfig

MACRO = re.compile(r"^(?:#define (\w+)(?:\s.*)?|/\* #undef (\w+) \*/)$")


def macros(text):
    """Each macro's line, by name."""
    lines = {}
    for line in text.splitlines():
        m = MACRO.match(line)
        if m:
            lines[m.group(1) or m.group(2)] = line
    return lines


def real_pyconfig(include):
    """Debian's include directory holds a pyconfig.h that only picks the multiarch one."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        candidate = include.parent / multiarch / include.name / "pyconfig.h"
        if candidate.exists():
            return candidate
    return include / "pyconfig.h"


def main():
    tree, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    available = sorted(p.name[len("pyconfig-"):-2] for p in (tree / "amd64-reference").glob("pyconfig-*.h"))
    reference = version if version in available else min(available, key=lambda v: tuple(map(int, v.split("."))))
    arm64 = macros((tree / f"usr/include/aarch64-linux-gnu/python{reference}/pyconfig.h").read_text())
    amd64 = macros((tree / f"amd64-reference/pyconfig-{reference}.h").read_text())
    differing = {name: line for name, line in arm64.items() if amd64.get(name) != line}
    differing.update({name: f"/* #undef {name} */" for name in amd64.keys() - arm64.keys()})
    names = sorted(differing)

    include = pathlib.Path(sysconfig.get_paths()["include"])
    source = real_pyconfig(include).read_text()
    if out.exists():
        shutil.rmtree(out)
    shutil.copytree(include, out)
    lines = []
    for line in source.splitlines():
        m = MACRO.match(line)
        name = m and (m.group(1) or m.group(2))
        lines.append(differing.pop(name) if name in differing else line)
    lines += differing.values()  # absent from this interpreter's pyconfig.h
    (out / "pyconfig.h").write_text("\n".join(lines) + "\n")
    print(f"CPython {version}'s headers for aarch64 in {out}: arm64 values (Debian {reference}) of {', '.join(names)}")

main()
