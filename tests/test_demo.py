"""The main job runs end to end on a small input and reports its checks."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_demo_on_small_input(tmp_path):
    (tmp_path / "kernel.py").write_text("import numpy as np\n" + "x = np.array(x) @ np.linalg.inv(x)\n" * 6)
    (tmp_path / "jobs.py").write_text("from multiprocessing import Pool\nwith Pool() as p:\n    p.map(f, chunk)\n")
    (tmp_path / "plain.py").write_text("x = 1\n")
    done = subprocess.run([sys.executable, str(ROOT / "demo" / "run_demo.py"), "--threads", "3",
                           "--operations", "300", "--source", str(tmp_path), "--device-gb", "8"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "All consistency checks passed." in out and "FAILED" not in out
    assert "Workload analysis of 3 Python files" in out
    assert "NUMPY_VECTORIZED" in out and "Chunking into" in out


@pytest.mark.parametrize("source, message", [
    ("missing", "no such directory"),
    ("file.py", "no such directory"),
    ("empty", "holds no Python file"),
])
def test_demo_refuses_a_source_without_python_files(tmp_path, source, message):
    (tmp_path / "file.py").write_text("x = 1\n")
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "notes.txt").write_text("not Python\n")
    done = subprocess.run([sys.executable, str(ROOT / "demo" / "run_demo.py"), "--source", str(tmp_path / source)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2, done.stdout + done.stderr
    assert message in done.stderr and "[ok]" not in done.stdout
