"""A plain-Python model of the two keyword scorers, written straight from the keyword lists:
`kw in code.lower()` for every keyword. The tests compare the native scorers with it and the
benchmarks measure against it."""

INDICATORS = [
    ["for", "while", "range", "numpy", "scipy", "math", "calculation", "compute", "algorithm", "sum",
     "prod", "dot", "matmul", "fft", "linalg"],
    ["array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append", "extend"],
    ["multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker", "chunk",
     "batch", "processpoolexecutor", "threadpoolexecutor"],
    ["matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate", "sum", "mean",
     "std", "var", "sin", "cos", "exp", "log", "sqrt", "power", "**", "add", "subtract", "multiply",
     "divide", "/", "*", "+", "-", "linalg", "linear_algebra", "array", "asarray", "zeros", "ones",
     "empty", "full"],
    ["reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion", "1e6", "1e9", "1024",
     "megabyte", "mb"],
    ["workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize", "broadcast"],
    ["global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered", "dependencies"],
]
FRAMEWORKS = [
    ["numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot", "matmul",
     "linalg", "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin", "reshape",
     "transpose", "concatenate", "stack", "split"],
    ["pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge", "join",
     "concat", "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values"],
    ["sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv",
     "randomizedsearchcv", "pipeline", "featureunion", "train_test_split", "classification",
     "regression", "clustering", "preprocessing", "model_selection", "metrics", "ensemble"],
]


def model_indicators(code, name):
    c = code.lower()
    f = name.lower() if name else ""
    return tuple(sum(1 for kw in kws if kw in c or (i in (3, 5) and kw in f))
                 for i, kws in enumerate(INDICATORS))


def model_frameworks(code):
    c = code.lower()
    return tuple(min(max(sum(kw in c for kw in kws) / float(len(kws)), 0.0), 1.0) for kws in FRAMEWORKS)


