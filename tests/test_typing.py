"""The stubs type a user's program: mypy --strict and pyright accept tests/typing_programs/
user_program.py against the installed package, and both report each misuse in misuse.py."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PROGRAMS = Path(__file__).resolve().parent / "typing_programs"
# The checkers run as plain processes: no sanitizer runtime preloaded into them.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}


def pyright_command():
    exe = shutil.which("pyright", path=str(Path(sys.executable).parent))
    if exe is None:
        # Only the development venv has it (requirements-typing.txt); a pass against another
        # build (a wheel's venv) checks the same stub files with mypy.
        if os.environ.get("ORVANE_EXPECT_BUILD"):
            pytest.skip("pyright runs in the everyday pass (requirements-typing.txt)")
        pytest.fail("pyright is not installed beside this interpreter (requirements-typing.txt)")
    return [exe, "--pythonpath", sys.executable]


CHECKERS = {
    "mypy": lambda tmp: [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                         "--python-executable", sys.executable, "--cache-dir", str(tmp / ".mypy_cache")],
    "pyright": lambda tmp: pyright_command(),
}
ERROR_LINE = {"mypy": re.compile(r"^[^:]+\.py:(\d+): error"), "pyright": re.compile(r"\.py:(\d+):\d+ - error")}


def check(checker, tmp_path, program):
    # A copy outside the source tree, so that `orvane` can only come from the installed package.
    shutil.copy(PROGRAMS / program, tmp_path / program)
    done = subprocess.run([*CHECKERS[checker](tmp_path), program], cwd=tmp_path, env=CLEAN_ENV,
                          capture_output=True, text=True, timeout=300)
    lines = {int(m.group(1)) for line in done.stdout.splitlines() if (m := ERROR_LINE[checker].search(line))}
    return done, lines


@pytest.mark.parametrize("checker", CHECKERS)
def test_user_program_type_checks(checker, tmp_path):
    done, errors = check(checker, tmp_path, "user_program.py")
    assert done.returncode == 0 and not errors, done.stdout + done.stderr


@pytest.mark.parametrize("checker", CHECKERS)
def test_each_misuse_is_reported(checker, tmp_path):
    source = (PROGRAMS / "misuse.py").read_text().splitlines()
    expected = {n for n, line in enumerate(source, 1) if line.endswith("# error")}
    done, errors = check(checker, tmp_path, "misuse.py")
    assert errors == expected, done.stdout + done.stderr


def test_user_program_runs(tmp_path):
    # The stubs' generic tree is subscriptable at run time too.
    shutil.copy(PROGRAMS / "user_program.py", tmp_path)
    done = subprocess.run([sys.executable, "user_program.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
