"""orvane.plugins.analyzer.tasksift: scoring against a plain-Python model, and classification."""
import math
import random
import re
import sys
import sysconfig
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

from conftest import run_python
from orvane.plugins.analyzer import tasksift as ts

from tasksift_model import FRAMEWORKS, INDICATORS, model_frameworks, model_indicators  # noqa: E402,F401


def stdlib_sample(count=300):
    files = sorted(Path(sysconfig.get_paths()["stdlib"]).rglob("*.py"))
    return random.Random(1234).sample(files, min(count, len(files)))


# --- indicator and framework scoring ---------------------------------------------------------

@pytest.mark.parametrize("code,name,expected", [
    ("for i in range(10): total = sum(x)", "", (3, 0, 0, 1, 0, 0, 0)),
    ("", None, (0,) * 7),
    ("x = 1", "Matmul_Kernel", (0, 0, 0, 1, 0, 0, 0)),
    ("for x in a:\n" * 10, None, (1, 0, 0, 0, 0, 0, 0)),
    ("FOR Range", None, (2, 0, 0, 0, 0, 0, 0)),
    ("ifft", None, (1, 0, 0, 2, 0, 0, 0)),
    ("x ** 2", None, (0, 0, 0, 2, 0, 0, 0)),
    ("", "bitmap_workload", (0, 0, 0, 0, 0, 2, 0)),
])
def test_indicator_cases(code, name, expected):
    assert ts.score_indicators(code, name) == expected
    assert ts.score_indicators(code, name) == model_indicators(code, name)


@pytest.mark.parametrize("text", [
    "\u0130MPORT NUMPY",          # dotted capital I lowers to 'i' + combining dot
    "\u212aB GB",                 # KELVIN SIGN lowers to 'k'
    "stra\u00dfe for \u00df",     # sharp s stays
    "\u03a3\u03c5\u03bc sum \u03b1\u03c1\u03c1\u03b1\u03c5",  # Greek around an ASCII keyword
    "\U0001F680 matmul \U0001F680 dot",                      # 4-byte units
    "ARRAY.RESHAPE(1024) PANDAS.DATAFRAME",
    "f\u0131nd fix",              # dotless i does not lower to 'i'
    "\u00c0 LOCK \u00ff",         # Latin-1 text (1-byte, not ASCII)
])
def test_non_ascii_and_case(text):
    assert ts.score_indicators(text, text) == model_indicators(text, text)
    assert ts.score_framework_patterns(text) == model_frameworks(text)


def test_standard_library_matches_model():
    for path in stdlib_sample():
        code = path.read_text(encoding="utf-8", errors="replace")
        name = path.stem
        assert ts.score_indicators(code, name) == model_indicators(code, name), path
        assert ts.score_framework_patterns(code) == model_frameworks(code), path


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.sampled_from(list("forangemtpyisd.@*+-/_19e024 AFOR\u0130\u212a\u00df\u03a3x\n")),
               max_size=60),
       st.one_of(st.none(), st.text(max_size=10)))
def test_random_text_matches_model(code, name):
    assert ts.score_indicators(code, name) == model_indicators(code, name)
    assert ts.score_framework_patterns(code) == model_frameworks(code)


def test_framework_cases():
    code = "import numpy as np\nx = np.array([1,2])"
    assert ts.quick_framework_score(code, "numpy") == 3 / 10.0
    assert ts.quick_framework_score(code, "NumPy") == 0.0
    assert ts.quick_framework_score(code, None) == 0.0
    assert ts.quick_framework_score(" ".join(["array"] * 12), "numpy") == 1.0
    assert ts.quick_framework_score("from sklearn.ensemble import RandomForest", "sklearn") == 0.2
    assert ts.quick_framework_score("RandomForestClassifier()", "sklearn") == 0.0
    assert ts.quick_framework_score("np. x", "numpy") == 0.0
    assert ts.score_framework_patterns("import numpy as np\nx = np.array([1,2]).sum()") == (4 / 25.0, 0.0, 0.0)
    assert ts.score_framework_patterns("df.transform(f)") == (0.0, 1 / 18.0, 1 / 18.0)
    assert ts.score_framework_patterns("") == (0.0, 0.0, 0.0)


def test_quick_score_equals_python_findall():
    patterns = {
        "numpy": re.compile(r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", re.IGNORECASE),
        "pandas": re.compile(r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b", re.IGNORECASE),
        "sklearn": re.compile(r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b", re.IGNORECASE),
    }
    for path in stdlib_sample(40):
        code = path.read_text(encoding="utf-8", errors="replace")
        for fw, pat in patterns.items():
            n = len(pat.findall(code))
            assert ts.quick_framework_score(code, fw) == (1.0 if n / 10.0 > 1.0 else n / 10.0)


def test_normalize_scores():
    assert ts.normalize_scores(3, 0, 0, 1, 0) == (0.2, 0.0, 0.0, 1 / 36, 0.0)
    assert ts.normalize_scores(20, -5, 11, 36, 13) == (1.0, 0.0, 1.0, 1.0, 1.0)
    assert ts.normalize_scores(cpu_score=1.9, memory_score=True, parallel_score=0, gpu_op_score=0,
                               large_data_score=0) == (1 / 15.0, 0.1, 0.0, 0.0, 0.0)


class StrSub(str):
    pass


@pytest.mark.parametrize("call,exc,message", [
    (lambda: ts.score_indicators(StrSub("x"), None), TypeError,
     "Argument 'code' has incorrect type (expected str, got StrSub)"),
    (lambda: ts.score_indicators("x", b"y"), TypeError,
     "Argument 'function_name' has incorrect type (expected str, got bytes)"),
    (lambda: ts.score_indicators(None, None), TypeError, "Argument 'code' must be a str, not None"),
    (lambda: ts.score_framework_patterns(None), TypeError, "Argument 'code' must be a str, not None"),
    (lambda: ts.score_indicators("x"), TypeError,
     "score_indicators() takes exactly 2 positional arguments (1 given)"),
    (lambda: ts.normalize_scores(1, 2, 3, 4), TypeError,
     "normalize_scores() takes exactly 5 positional arguments (4 given)"),
    (lambda: ts.normalize_scores(2**31, 0, 0, 0, 0), OverflowError, "value too large to convert to int"),
    (lambda: ts.quick_framework_score(None, "numpy"), TypeError, None),
    (lambda: ts.quick_framework_score(1, "numpy"), TypeError,
     "Argument 'code' has incorrect type (expected str, got int)"),
])
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message:
        assert str(info.value) == message


def test_quick_score_with_none_code_and_unknown_framework():
    assert ts.quick_framework_score(None, "torch") == 0.0


# --- classification ------------------------------------------------------------------------------

@pytest.mark.parametrize("cc,factor", [("8.6", 1.2), ("7.5", 1.1), ("6.1", 1.0), ("5.2", 0.8),
                                       ("sm_86", 1.0), ("", 1.0), (None, 1.0), ("10.0", 1.2),
                                       (" 8 .6", 1.2), ("-3", 0.8), ("abc", 1.0), (".5", 1.0),
                                       ("8a", 1.0), ("1_0", 1.2), ("\u0668.0", 1.2)])
def test_gpu_suitability_capability(cc, factor):
    expected = ((0.8 * 0.6 + 0.5 * 0.4) + 0.5 * 0.3) * factor
    assert ts.calculate_gpu_suitability(0.8, 0.5, 0.5, True, cc) == min(max(expected, 0.0), 1.0)


def test_gpu_suitability_bounds_and_errors():
    assert ts.calculate_gpu_suitability(1.0, 1.0, 1.0, True, "8.0") == 1.0
    assert ts.calculate_gpu_suitability(0.0, 0.0, 2.0, True, None) == 0.3
    assert ts.calculate_gpu_suitability(1.0, 1.0, 1.0, False, "9" * 11) == 0.0
    with pytest.raises(OverflowError):
        ts.calculate_gpu_suitability(1.0, 1.0, 1.0, True, "9" * 11)
    with pytest.raises(TypeError, match="expected str, got StrSub"):
        ts.calculate_gpu_suitability(1.0, 1.0, 1.0, False, StrSub("8"))
    assert math.isnan(ts.calculate_gpu_suitability(math.nan, 0.0, 0.0, True, None))


@pytest.mark.parametrize("args,expected", [
    ((0.9, 1.0, True), 22.5), ((0.5, 0.2, True), 4.4), ((0.8, 0.0, True), 8.0), ((0.3, 0.0, True), 2.0),
    ((-0.5, 0.0, True), 2.0), ((0.0, 1.0, True), 1.0), ((0.9, 1.0, False), 1.0), ((0.61, 0.0, []), 1.0),
])
def test_speedup(args, expected):
    assert ts.estimate_gpu_speedup(*args) == expected


def test_parallelization_potential():
    assert ts.calculate_parallelization_potential(0.5, 3.0, 1.0, 0.5) == 1.0
    assert ts.calculate_parallelization_potential(0.2, 0.0, 10.0, 0.0) == 0.0
    assert ts.calculate_parallelization_potential(0.1, 1.0, 1.0, 0.5) == ((0.1 + 0.3) - 0.2) + 0.5 * 0.4


def pattern(**over):
    base = dict(cpu_intensity=0.5, memory_intensity=0.5, parallelization_potential=0.6, gpu_suitability=0.5,
                gpu_operation_score=0.5, numpy_score=0.5, pandas_score=0.5, sklearn_score=0.5,
                sequential_count=2, embarrassing_count=0, cpu_threshold=0.5, memory_threshold=0.5,
                gpu_threshold=0.5, numpy_threshold=0.5, pandas_threshold=0.5, sklearn_threshold=0.5,
                gpu_available=True)
    base.update(over)
    return ts.determine_workload_pattern(**base)


@pytest.mark.parametrize("over,code", [
    ({}, 0), ({"sequential_count": 3}, 4),
    ({"sklearn_score": 0.9, "pandas_score": 0.9, "numpy_score": 0.9}, 12),
    ({"pandas_score": 0.9, "numpy_score": 0.9}, 10), ({"numpy_score": 0.9}, 8),
    ({"gpu_suitability": 1.0, "gpu_operation_score": 0.8, "cpu_intensity": 0.7}, 6),
    ({"gpu_suitability": 1.0, "memory_intensity": 0.6}, 7), ({"gpu_suitability": 1.0}, 5),
    ({"gpu_suitability": 1.0, "gpu_available": False}, 0),
    ({"embarrassing_count": 1, "cpu_intensity": 0.9}, 3), ({"parallelization_potential": 0.61}, 3),
    ({"cpu_intensity": 0.9}, 1), ({"memory_intensity": 0.9}, 2), ({"numpy_score": math.nan}, 0),
])
def test_workload_pattern(over, code):
    assert pattern(**over) == code


def test_workload_pattern_binding():
    with pytest.raises(TypeError, match=r"determine_workload_pattern\(\) takes exactly 17 positional arguments \(16 given\)"):
        ts.determine_workload_pattern(*([0.0] * 16))
    with pytest.raises(OverflowError):
        pattern(sequential_count=2**31)


@pytest.mark.parametrize("args,expected", [
    ((0.5, 0.9, 0.05, 0.1, 0.9), 0.55), ((0.5, 0.3, 0.05, 0.1, 0.9), 0.45), ((0.5, 0.8, 0.05, 0.1, 0.9), 0.5),
    ((0.5, 0.4, 0.05, 0.1, 0.9), 0.5), ((0.88, 0.9, 0.05, 0.1, 0.9), 0.9), ((0.5, 0.5, 0.05, 0.9, 0.1), 0.9),
])
def test_adaptive_threshold(args, expected):
    assert ts.update_adaptive_threshold(*args) == expected


def test_module_surface():
    public = [n for n in vars(ts) if not n.startswith("__")]
    assert sorted(public) == sorted(["re", "quick_framework_score", "score_framework_patterns",
                                     "score_indicators", "normalize_scores", "calculate_gpu_suitability",
                                     "estimate_gpu_speedup", "calculate_parallelization_potential",
                                     "determine_workload_pattern", "update_adaptive_threshold",
                                     "logging", "logger"])
    assert public[0] == "re" and public[-2:] == ["logging", "logger"]
    assert ts.__doc__.startswith("Workload Detection Algorithms - IP Protected Core")
    for name in public[1:-2]:
        fn = getattr(ts, name)
        assert fn.__annotations__ == {} and fn.__doc__
    assert ts.score_indicators.__doc__.startswith("Score code against all indicator categories.")
    result = run_python("""
        import logging
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import orvane.plugins.analyzer.tasksift
        print(records)
    """)
    assert result.stdout.strip() == repr([("orvane.plugins.analyzer.tasksift", "INFO",
                                           "Orvane Tasksift Cython module loaded - IP protected")])
