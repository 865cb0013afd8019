"""tasksift scorers against the plain-Python model, and the classifiers against the no-op floor."""
import re
import sys
import sysconfig
from pathlib import Path

from harness import ROOT, make_loop, measure

sys.path.insert(0, str(ROOT / "tests"))
from tasksift_model import model_frameworks as py_frameworks  # noqa: E402
from tasksift_model import model_indicators as py_indicators  # noqa: E402


NUMPY_PATTERN = re.compile(r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", re.IGNORECASE)


def py_quick(code):
    n = len(NUMPY_PATTERN.findall(code))
    return min(n / 10.0, 1.0)


def source_near(size):
    """The standard-library file whose size is closest to `size` bytes."""
    files = sorted(Path(sysconfig.get_paths()["stdlib"]).glob("*.py"))
    best = min(files, key=lambda p: (abs(p.stat().st_size - size), p.name))
    return best.name, best.read_text(encoding="utf-8", errors="replace")


def run(report, noop):
    from orvane.plugins.analyzer import tasksift as ts

    for size in (1_000, 10_000, 100_000):
        name, code = source_near(size)
        env = {"ts": ts, "code": code, "py_indicators": py_indicators, "py_frameworks": py_frameworks,
               "py_quick": py_quick}
        r = measure({
            "ind": make_loop("ts.score_indicators(code, 'f')", env),
            "py_ind": make_loop("py_indicators(code, 'f')", env),
            "fw": make_loop("ts.score_framework_patterns(code)", env),
            "py_fw": make_loop("py_frameworks(code)", env),
            "quick": make_loop("ts.quick_framework_score(code, 'numpy')", env),
            "py_quick": make_loop("py_quick(code)", env),
        })
        label = f"{len(code) // 1000} KB ({name})"
        goal, limit = (">= 10x faster", 0.1) if size >= 10_000 else ("", None)
        report.add(f"tasksift.score_indicators, {label}", r["ind"], "plain-Python model", r["py_ind"], goal, limit)
        report.add(f"tasksift.score_framework_patterns, {label}", r["fw"], "plain-Python model", r["py_fw"],
                   goal, limit)
        report.add(f"tasksift.quick_framework_score, {label}", r["quick"], "compiled pattern findall",
                   r["py_quick"])

    env = {"ts": ts, "noop": noop, "args17": (0.5,) * 8 + (2, 0) + (0.5,) * 6 + (True,)}
    cases = [
        ("calculate_gpu_suitability", "ts.calculate_gpu_suitability(0.8, 0.5, 0.5, True, '8.6')", 5),
        ("estimate_gpu_speedup", "ts.estimate_gpu_speedup(0.9, 1.0, True)", 3),
        ("calculate_parallelization_potential", "ts.calculate_parallelization_potential(0.5, 3.0, 1.0, 0.5)", 4),
        ("update_adaptive_threshold", "ts.update_adaptive_threshold(0.5, 0.9, 0.05, 0.1, 0.9)", 5),
        ("normalize_scores", "ts.normalize_scores(3, 0, 0, 1, 0)", 5),
        ("determine_workload_pattern", "ts.determine_workload_pattern(*args17)", 5),
    ]
    loops = {}
    for name, stmt, nargs in cases:
        loops[name] = make_loop(stmt, env)
        floor = "noop.f5(*args17)" if name == "determine_workload_pattern" else \
            f"noop.f{nargs}({', '.join(['1'] * nargs)})"
        loops[name + "/noop"] = make_loop(floor, env)
    r = measure(loops)
    for name, _, nargs in cases:
        peer = "no-op function, 17 args" if name == "determine_workload_pattern" else f"no-op function, {nargs} args"
        report.add(f"tasksift.{name}", r[name], peer, r[name + "/noop"], "< 2x no-op", 2.0)
