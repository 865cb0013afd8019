"""What users meet in the installed package: the shared libraries' interface to the system and the
help text of the documented callables. With ORVANE_EXPECT_WHEEL set (`make test-wheel`) the package
must also be a portable wheel: tagged manylinux_2_17 or older (or musllinux), its libraries
stripped and needing only old system libraries, stubs and marker included."""
import importlib
import inspect
import os
import platform
import pydoc
import re
import struct
import sys
from importlib import metadata
from pathlib import Path

import pytest


MODULES = {
    "synchrel": "orvane.memory.synchrel",
    "spanrest": "orvane.memory.spanrest",
    "tasksift": "orvane.plugins.analyzer.tasksift",
    "tallyhub": "orvane.monitoring.tallyhub",
    "vramwise": "orvane.gpu.vramwise",
}
WHEEL = bool(os.environ.get("ORVANE_EXPECT_WHEEL"))
wheel_only = pytest.mark.skipif(not WHEEL, reason="checks of the portable wheel (make test-wheel)")


class Elf:
    """The few parts of a 64-bit little-endian ELF shared library (x86_64, aarch64) that the checks read."""

    SHT_DYNSYM, SHT_DYNAMIC, SHT_VERNEED = 11, 6, 0x6FFFFFFE

    def __init__(self, path):
        self.data = data = Path(path).read_bytes()
        assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit little-endian ELF"
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        names = self.sections[shstrndx]
        self.section_names = [self._str(names[4], s[0]) for s in self.sections]

    def _str(self, table_offset, index):
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode()

    def _of_type(self, sh_type):
        return [s for s in self.sections if s[1] == sh_type]

    def exported(self):
        """Names of the defined symbols that the dynamic linker can see from outside."""
        names = set()
        for s in self._of_type(self.SHT_DYNSYM):
            strtab = self.sections[s[6]][4]
            for off in range(s[4] + s[9], s[4] + s[5], s[9]):   # entry 0 is the null symbol
                name, info, other, shndx = struct.unpack_from("<IBBH", self.data, off)
                binding, visibility = info >> 4, other & 3
                if shndx != 0 and binding in (1, 2) and visibility in (0, 3):   # GLOBAL/WEAK, DEFAULT/PROTECTED
                    names.add(self._str(strtab, name))
        return names

    def needed(self):
        """DT_NEEDED libraries."""
        found = []
        for s in self._of_type(self.SHT_DYNAMIC):
            strtab = self.sections[s[6]][4]
            for off in range(s[4], s[4] + s[5], 16):
                tag, value = struct.unpack_from("<qQ", self.data, off)
                if tag == 1:
                    found.append(self._str(strtab, value))
        return found

    def version_needs(self):
        """(library, version) pairs that the library's symbol references require."""
        found = set()
        for s in self._of_type(self.SHT_VERNEED):
            strtab = self.sections[s[6]][4]
            off = s[4]
            for _ in range(s[7]):   # sh_info: number of entries
                _, cnt, file, aux, nxt = struct.unpack_from("<HHIII", self.data, off)
                a = off + aux
                for _ in range(cnt):
                    _, _, _, name, anext = struct.unpack_from("<IHHII", self.data, a)
                    found.add((self._str(strtab, file), self._str(strtab, name)))
                    a += anext
                off += nxt
        return found


def library(short):
    return Elf(importlib.import_module(MODULES[short]).__file__)


@pytest.mark.parametrize("short", MODULES)
def test_each_library_exports_only_its_init_function(short):
    # Anything else that leaks (a template helper of the C++ library, an unwinder function) could be
    # bound by the dynamic linker to another library's copy of the same name.
    assert library(short).exported() == {f"PyInit_{short}"}


# Callables whose documented behaviour gives their docstring a description of every parameter
# (an "Args:" section) and, where they return something documented, of the result.
DOCUMENTED = [
    ("orvane.gpu.vramwise", "estimate_allocation_bytes", "Estimated bytes"),
    ("orvane.gpu.vramwise", "calculate_safe_limit", "Safe allocation limit in bytes"),
    ("orvane.gpu.vramwise", "decide_allocation_strategy", "CPU_FALLBACK (2)"),
    ("orvane.gpu.vramwise", "is_chunkable_operation", "True if the operation can be processed in chunks"),
    ("orvane.gpu.vramwise", "calculate_memory_pressure", "from 0.0 (no pressure) to 1.0 (fully used)"),
    ("orvane.gpu.vramwise", "recommend_headroom", "(0.3-0.8 range)"),
    ("orvane.gpu.vramwise", "score_gpu_suitability", "from 0.0 (unsuitable) to 1.0 (ideal)"),
    ("orvane.gpu.vramwise", "is_oom_error", "True if this appears to be an OOM error"),
    ("orvane.memory.spanrest", "FastRedBlackTree.insert", "True on success"),
    ("orvane.memory.spanrest", "FastRedBlackTree.delete", "True if the block was deleted"),
    ("orvane.memory.spanrest", "FastRedBlackTree.find_best_fit", "Best-fit block or None"),
    ("orvane.memory.spanrest", "FastRedBlackTree.find_all_exact", "List of all blocks with that size"),
    ("orvane.memory.spanrest", "FastRedBlackTree.remove_ge", "(size, block) or (None, None)"),
    ("orvane.memory.synchrel", "LockFreeStatistics.record_allocation", None),
    ("orvane.memory.synchrel", "LockFreeStatistics.record_deallocation", None),
    ("orvane.memory.synchrel", "LockFreeStatistics._update_peaks", None),
]


def resolve(module, qualname):
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module, qualname, result", DOCUMENTED, ids=[d[1] for d in DOCUMENTED])
def test_help_describes_parameters_and_result(module, qualname, result):
    fn = resolve(module, qualname)
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    params = [p for p in inspect.signature(fn).parameters if p != "self"]
    args = re.search(r"\n *Args:\n((?: {4,}.*\n?)+)", text)
    assert args, text
    described = re.findall(r"^ *(\w+): \S", args.group(1), re.M)
    assert described == params, text
    if result is not None:
        returns = re.search(r"\n *Returns:\n((?: {4,}.*\n?)+)", text)
        assert returns and result in " ".join(returns.group(1).split()), text


def public_callables():
    for module in MODULES.values():
        mod = importlib.import_module(module)
        for name, obj in vars(mod).items():
            if name.startswith("_") or not callable(obj) or getattr(obj, "__module__", module) != module:
                continue
            yield f"{module}.{name}", obj
            if isinstance(obj, type):
                for attr in vars(obj):
                    member = getattr(obj, attr)   # through the descriptor, as users reach it
                    if callable(member) and not (attr.startswith("__") and attr.endswith("__")):
                        yield f"{module}.{name}.{attr}", member


def test_help_of_every_callable_shows_its_signature_and_summary():
    seen = 0
    for name, obj in public_callables():
        seen += 1
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        sig = inspect.signature(obj)
        params = [p for p in sig.parameters if p != "self"]
        assert all(p in text for p in params), (name, text)
        if obj.__doc__:
            assert obj.__doc__.splitlines()[0] in text, (name, text)
    assert seen > 40


# --- the portable wheel as installed -----------------------------------------------------------

def installed_files():
    dist = metadata.distribution("orvane-native")
    return dist, {str(f): f for f in dist.files}


# The wheel is for the running interpreter's processor.
MACHINE = platform.machine()
# What manylinux2014 lets a library need from the system (musllinux: musl's libc instead of glibc).
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
                    {"x86_64": "ld-linux-x86-64.so.2", "aarch64": "ld-linux-aarch64.so.1"}[MACHINE],
                    "libgcc_s.so.1", "libstdc++.so.6", f"libc.musl-{MACHINE}.so.1"}
NEWEST_VERSIONS = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
CPYTHON = "cp%d%d" % sys.version_info[:2]
PORTABLE_TAG = re.compile(rf"{CPYTHON}-{CPYTHON}-(manylinux2014|manylinux_2_(\d+)|musllinux_1_\d+)_{MACHINE}")


@wheel_only
def test_installed_from_a_portable_wheel():
    dist, files = installed_files()
    tags = [line.split(": ", 1)[1] for line in dist.read_text("WHEEL").splitlines() if line.startswith("Tag: ")]
    matches = [PORTABLE_TAG.fullmatch(tag) for tag in tags]
    assert tags and all(matches) and all(int(m[2] or 0) <= 17 for m in matches), tags
    for module in MODULES.values():
        path = Path(importlib.import_module(module).__file__)
        rel = "/".join(module.split(".")[:-1] + [path.name])
        assert rel in files and Path(files[rel].locate()).resolve() == path.resolve(), module
        assert module.replace(".", "/") + ".pyi" in files, module
    assert "orvane/py.typed" in files


@wheel_only
@pytest.mark.parametrize("short", MODULES)
def test_wheel_library_is_stripped_and_needs_only_old_system_libraries(short):
    elf = library(short)
    assert not [n for n in elf.section_names if n.startswith(".debug") or n == ".symtab"], elf.section_names
    assert set(elf.needed()) <= SYSTEM_LIBRARIES, elf.needed()
    for lib, version in elf.version_needs():
        family, _, number = version.partition("_")
        assert family in NEWEST_VERSIONS, (lib, version)
        assert tuple(map(int, number.split("."))) <= NEWEST_VERSIONS[family], (lib, version)
