"""The same sources built against another interpreter version warn at import."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import run_python

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "py313"
SITE = ROOT / "build" / "py313-site"
MESSAGE = ("compile time Python version 3.12 of module 'orvane.memory.synchrel' "
           "does not match runtime version 3.13")


@pytest.fixture(scope="module")
def python313():
    if os.environ.get("ORVANE_EXPECT_BUILD"):
        pytest.skip("the other-version build is checked in the plain pass only")
    found = subprocess.run([str(ROOT / "tools" / "find_python.sh"), "3.13"], capture_output=True,
                           text=True)
    if found.returncode != 0:
        pytest.skip("no CPython 3.13 on this machine (neither on PATH nor through pyenv)")
    python = found.stdout.strip()
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or "cmake"
    for cmd in ([cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                 f"-DPython_EXECUTABLE={python}", "-DCMAKE_BUILD_TYPE=Release"],
                [cmake, "--build", str(BUILD)],
                [cmake, "--install", str(BUILD), "--prefix", str(SITE)]):
        done = subprocess.run(cmd, capture_output=True, text=True,
                              env={**os.environ, "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}"})
        if done.returncode != 0:
            pytest.fail(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")
    return python


def run313(python, code):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD",)}
    env["PYTHONPATH"] = str(SITE)
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=env, timeout=120)


def test_import_warns_and_completes(python313):
    done = run313(python313, """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import orvane.memory.synchrel as m
print([(w.category.__name__, str(w.message)) for w in caught])
print(m.CYTHON_ATOMICS_AVAILABLE, m.AtomicCounter(2).increment())
""")
    assert done.returncode == 0, done.stderr
    warned, state = done.stdout.strip().splitlines()
    assert ("RuntimeWarning", MESSAGE) in eval(warned)
    assert state == "True 3"


def test_warning_as_error_fails_cleanly_then_imports(python313):
    done = run313(python313, """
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
    assert done.stdout.splitlines() == [f"failed: {MESSAGE}", "True", "False", "1"]
