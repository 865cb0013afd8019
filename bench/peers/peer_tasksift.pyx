# The tasksift functions as Cython builds them: same signatures, parameter names, arithmetic
# and result types. Cython's default directives. The keyword scorers test each keyword of the
# lists with `in` on the lowered text.
import re

INDICATORS = (
    ("for", "while", "range", "numpy", "scipy", "math", "calculation", "compute", "algorithm", "sum",
     "prod", "dot", "matmul", "fft", "linalg"),
    ("array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append", "extend"),
    ("multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker", "chunk",
     "batch", "processpoolexecutor", "threadpoolexecutor"),
    ("matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate", "sum", "mean",
     "std", "var", "sin", "cos", "exp", "log", "sqrt", "power", "**", "add", "subtract", "multiply",
     "divide", "/", "*", "+", "-", "linalg", "linear_algebra", "array", "asarray", "zeros", "ones",
     "empty", "full"),
    ("reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion", "1e6", "1e9", "1024",
     "megabyte", "mb"),
    ("workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize", "broadcast"),
    ("global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered", "dependencies"),
)
FRAMEWORKS = (
    ("numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot", "matmul",
     "linalg", "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin", "reshape",
     "transpose", "concatenate", "stack", "split"),
    ("pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge", "join",
     "concat", "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values"),
    ("sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv",
     "randomizedsearchcv", "pipeline", "featureunion", "train_test_split", "classification",
     "regression", "clustering", "preprocessing", "model_selection", "metrics", "ensemble"),
)


def score_indicators(str code, str function_name):
    """Score code against all indicator categories."""
    if code is None:
        raise TypeError("Argument 'code' must be a str, not None")
    cdef str c = code.lower()
    cdef str f = function_name.lower() if function_name else ""
    cdef int i, n
    counts = []
    for i in range(7):
        n = 0
        for kw in INDICATORS[i]:
            if kw in c or ((i == 3 or i == 5) and kw in f):
                n += 1
        counts.append(n)
    return tuple(counts)


def score_framework_patterns(str code):
    """Score code for framework-specific patterns."""
    if code is None:
        raise TypeError("Argument 'code' must be a str, not None")
    cdef str c = code.lower()
    cdef int n
    scores = []
    for kws in FRAMEWORKS:
        n = 0
        for kw in kws:
            if kw in c:
                n += 1
        scores.append(_clamp(n / <double>len(kws), 0.0, 1.0))
    return tuple(scores)

FRAMEWORK_PATTERNS = {
    "numpy": re.compile(r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", re.IGNORECASE),
    "pandas": re.compile(r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b", re.IGNORECASE),
    "sklearn": re.compile(r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b", re.IGNORECASE),
}


cdef inline double _clamp(double v, double lo, double hi) noexcept nogil:
    if v < lo:
        return lo
    if v > hi:
        return hi
    return v


def quick_framework_score(str code, str framework):
    """Fast pattern scoring using precompiled regex."""
    pattern = FRAMEWORK_PATTERNS.get(framework)
    if pattern is None:
        return 0.0
    cdef int n = len(pattern.findall(code))
    cdef double score = n / 10.0
    return 1.0 if score > 1.0 else score


def normalize_scores(int cpu_score, int memory_score, int parallel_score, int gpu_op_score,
                     int large_data_score):
    """Normalize indicator scores to 0.0-1.0 range."""
    return (_clamp(cpu_score / 15.0, 0.0, 1.0), _clamp(memory_score / 10.0, 0.0, 1.0),
            _clamp(parallel_score / 11.0, 0.0, 1.0), _clamp(gpu_op_score / 36.0, 0.0, 1.0),
            _clamp(large_data_score / 13.0, 0.0, 1.0))


def calculate_gpu_suitability(double gpu_operation_score, double gpu_data_size_score,
                              double cpu_intensity, bint gpu_available, str compute_capability):
    """Calculate overall GPU suitability score."""
    cdef double multiplier = 1.0, cpu_term, score
    cdef int major
    if not gpu_available:
        return 0.0
    if compute_capability:
        try:
            major = int(compute_capability.split(".")[0])
            if major >= 8:
                multiplier = 1.2
            elif major >= 7:
                multiplier = 1.1
            elif major >= 6:
                multiplier = 1.0
            else:
                multiplier = 0.8
        except (ValueError, IndexError):
            pass
    cpu_term = _clamp(cpu_intensity * 0.3, 0.0, 0.3)
    score = ((gpu_operation_score * 0.6 + gpu_data_size_score * 0.4) + cpu_term) * multiplier
    return _clamp(score, 0.0, 1.0)


def estimate_gpu_speedup(double gpu_operation_score, double gpu_data_size_score, bint gpu_available):
    """Estimate GPU speedup from static code analysis."""
    cdef double base
    if not gpu_available or gpu_operation_score == 0.0:
        return 1.0
    if gpu_operation_score > 0.8:
        base = 15.0
    elif gpu_operation_score > 0.6:
        base = 8.0
    elif gpu_operation_score > 0.3:
        base = 4.0
    else:
        base = 2.0
    return (gpu_data_size_score * 0.5 + 1.0) * base


def calculate_parallelization_potential(double base_parallel_score, double embarrassing_bonus,
                                        double sequential_penalty, double loop_chunking_potential):
    """Calculate parallelization potential score."""
    cdef double e = _clamp(embarrassing_bonus * 0.3, 0.0, 0.7)
    cdef double s = _clamp(sequential_penalty * 0.2, 0.0, 0.5)
    return _clamp(((base_parallel_score + e) - s) + loop_chunking_potential * 0.4, 0.0, 1.0)


def determine_workload_pattern(double cpu_intensity, double memory_intensity,
                               double parallelization_potential, double gpu_suitability,
                               double gpu_operation_score, double numpy_score, double pandas_score,
                               double sklearn_score, int sequential_count, int embarrassing_count,
                               double cpu_threshold, double memory_threshold, double gpu_threshold,
                               double numpy_threshold, double pandas_threshold,
                               double sklearn_threshold, bint gpu_available):
    """Determine primary workload pattern from scores."""
    if sklearn_score > sklearn_threshold:
        return 12
    if pandas_score > pandas_threshold:
        return 10
    if numpy_score > numpy_threshold:
        return 8
    if gpu_available and gpu_suitability > gpu_threshold:
        if gpu_operation_score > 0.7 and cpu_intensity > 0.6:
            return 6
        if memory_intensity > 0.5:
            return 7
        return 5
    if embarrassing_count > 0 or parallelization_potential > 0.6:
        return 3
    if cpu_intensity > cpu_threshold:
        return 1
    if memory_intensity > memory_threshold:
        return 2
    if sequential_count > 2:
        return 4
    return 0


def update_adaptive_threshold(double current_threshold, double success_rate, double learning_rate,
                              double min_threshold, double max_threshold):
    """Update adaptive threshold based on performance feedback."""
    cdef double updated = current_threshold
    if success_rate > 0.8:
        updated = current_threshold + learning_rate
    elif success_rate < 0.4:
        updated = current_threshold - learning_rate
    return _clamp(updated, min_threshold, max_threshold)
