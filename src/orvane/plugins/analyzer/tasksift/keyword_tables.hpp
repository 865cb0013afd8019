// The fixed keyword lists of the indicator categories and of the three framework scorers.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>

namespace tasksift {

// Constant data: the keyword arrays live for the program; nothing is allocated.
struct KeywordList {
  std::string_view name;
  // Entries must be lower case, because texts are lowered before matching, and ASCII, because the
  // automaton rejects other characters. Matching is by substring, not by word: "sum" is found in
  // "summary", and "**" also counts as "*". Across all lists the automaton accepts at most 256
  // distinct keywords built from at most 63 distinct characters.
  std::initializer_list<std::string_view> keywords;
};

// Indicator categories, in the order of score_indicators' result.
inline const std::array<KeywordList, 7> kIndicatorLists = {{
      {"cpu", {"for", "while", "range", "numpy", "scipy", "math", "calculation", "compute",
               "algorithm", "sum", "prod", "dot", "matmul", "fft", "linalg"}},
      {"memory", {"array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache",
                  "append", "extend"}},
      {"parallel", {"multiprocessing", "threading", "concurrent", "async", "parallel", "pool",
                    "worker", "chunk", "batch", "processpoolexecutor", "threadpoolexecutor"}},
      {"gpu_op", {"matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve",
                  "correlate", "sum", "mean", "std", "var", "sin", "cos", "exp", "log", "sqrt",
                  "power", "**", "add", "subtract", "multiply", "divide", "/", "*", "+", "-",
                  "linalg", "linear_algebra", "array", "asarray", "zeros", "ones", "empty",
                  "full"}},
      {"large_data", {"reshape", "resize", "huge", "large", "gigabyte", "gb", "million",
                      "billion", "1e6", "1e9", "1024", "megabyte", "mb"}},
      {"embarrassing", {"workload", "benchmark", "intensive", "chunk_workload", "map", "apply",
                        "vectorize", "broadcast"}},
      {"sequential", {"global", "nonlocal", "lock", "mutex", "synchronized", "sequential",
                      "ordered", "dependencies"}},
}};

// Categories whose keywords also count when found in the function name.
inline constexpr std::array<bool, 7> kAlsoInFunctionName = {false, false, false, true,
                                                            false, true, false};

// Framework keyword lists: NumPy, pandas, scikit-learn.
inline const std::array<KeywordList, 3> kFrameworkLists = {{
      {"numpy", {"numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc",
                 "dot", "matmul", "linalg", "fft", "sum", "mean", "std", "var", "min", "max",
                 "argmax", "argmin", "reshape", "transpose", "concatenate", "stack", "split"}},
      {"pandas", {"pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform",
                  "merge", "join", "concat", "pivot", "melt", "query", "eval", "rolling",
                  "resample", "sort_values"}},
      {"sklearn", {"sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv",
                   "randomizedsearchcv", "pipeline", "featureunion", "train_test_split",
                   "classification", "regression", "clustering", "preprocessing",
                   "model_selection", "metrics", "ensemble"}},
}};

// The position of a list is its category number: it selects the flag in kAlsoInFunctionName and
// the slot in the counts. The sizes of the first five lists, 15, 10, 11, 36 and 13, are repeated
// as divisors in normalize_scores, so adding or removing a keyword there means changing the
// divisor too.
inline const std::array<KeywordList, 7>& indicator_lists() { return kIndicatorLists; }
// The list sizes 25, 18 and 18 are repeated as divisors in score_framework_patterns. The code
// "np.argmax(x)" contains "np.", "argmax" and "max" from the first list, which gives 3 / 25 =
// 0.12.
inline const std::array<KeywordList, 3>& framework_lists() { return kFrameworkLists; }

}  // namespace tasksift
