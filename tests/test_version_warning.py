"""The version warning at import: silent where the build matches the interpreter, the documented
RuntimeWarning where it does not. Every expected version comes from the build under test and the
interpreters that run it."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import run_python
from orvane.memory import synchrel

ROOT = Path(__file__).resolve().parent.parent
MODULES = ["orvane.memory.synchrel", "orvane.memory.spanrest", "orvane.plugins.analyzer.tasksift",
           "orvane.monitoring.tallyhub", "orvane.gpu.vramwise"]


def built_version():
    """The (major, minor) the installed modules were compiled for, from their file names."""
    found = re.search(r"\.cpython-(\d)(\d+)[^.]*-", os.path.basename(synchrel.__file__))
    assert found, synchrel.__file__
    return int(found[1]), int(found[2])


def test_matching_build_imports_all_modules_silently():
    assert built_version() == sys.version_info[:2]
    done = run_python(f"""
        import importlib, warnings
        warnings.simplefilter("error")
        for name in {MODULES!r}:
            importlib.import_module(name)
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def other_interpreter():
    """(path, (major, minor)) of a CPython of another supported minor version on this machine."""
    for version in ("3.12", "3.13", "3.14"):
        if tuple(map(int, version.split("."))) == sys.version_info[:2]:
            continue
        found = subprocess.run([str(ROOT / "tools" / "find_python.sh"), version],
                               capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.strip(), tuple(map(int, version.split(".")))
    return None


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    """synchrel compiled against another interpreter but naming this build's minor version as its
    target: what that interpreter would meet loading this build, were the two binary compatible."""
    if os.environ.get("ORVANE_EXPECT_BUILD"):
        pytest.skip("the other-version build is checked in the plain pass only")
    other = other_interpreter()
    if other is None:
        pytest.skip("no CPython of another supported minor version on this machine")
    python, runtime = other
    target = built_version()
    build = tmp_path_factory.mktemp("mismatch")
    site = build / "site"
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or "cmake"
    env = {**os.environ, "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}"}
    env.pop("LD_PRELOAD", None)
    for cmd in ([cmake, "-S", str(ROOT), "-B", str(build), "-G", "Ninja", f"-DPython_EXECUTABLE={python}",
                 "-DCMAKE_BUILD_TYPE=Release", "-DORVANE_WERROR=ON",
                 f"-DCMAKE_CXX_FLAGS=-DORVANE_TARGET_MINOR={target[1]}"],
                [cmake, "--build", str(build), "--target", "synchrel"]):
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            pytest.fail(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")
    (so,) = build.glob("synchrel*.so")
    package = site / "orvane" / "memory"
    package.mkdir(parents=True)
    for init in (site / "orvane" / "__init__.py", package / "__init__.py"):
        init.touch()
    shutil.copy(so, package)
    message = (f"compile time Python version {target[0]}.{target[1]} of module "
               f"'orvane.memory.synchrel' does not match runtime version {runtime[0]}.{runtime[1]}")
    return python, site, message


def run_other(build, code):
    python, site, _ = build
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = str(site)
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=env, timeout=120)


def test_mismatch_warns_and_completes(mismatched_build):
    done = run_other(mismatched_build, """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import orvane.memory.synchrel as m
print([(w.category.__name__, str(w.message)) for w in caught])
print(m.CYTHON_ATOMICS_AVAILABLE, m.AtomicCounter(2).increment())
""")
    assert done.returncode == 0, done.stderr
    warned, state = done.stdout.strip().splitlines()
    assert eval(warned) == [("RuntimeWarning", mismatched_build[2])]
    assert state == "True 3"


def test_mismatch_as_error_fails_cleanly_then_imports(mismatched_build):
    done = run_other(mismatched_build, """
import sys, warnings
with warnings.catch_warnings():
    warnings.simplefilter("error", RuntimeWarning)
    try:
        import orvane.memory.synchrel
    except RuntimeWarning as e:
        import traceback
        print("failed:", e)
        print("init orvane.memory.synchrel" in "".join(traceback.format_exception(e)))
print("orvane.memory.synchrel" in sys.modules)
import orvane.memory.synchrel as m
print(m.AtomicCounter(1).load())
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"failed: {mismatched_build[2]}", "True", "False", "1"]
