// The module orvane.plugins.analyzer.tasksift: keyword and framework scoring, and the
// workload classification functions.
#include "module_frame/argument_binding.hpp"
#include "module_frame/clamp.hpp"
#include "module_frame/constants.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/module_imports.hpp"
#include "module_frame/module_lifecycle.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_compat.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/plugins/analyzer/tasksift/classification.hpp"
#include "orvane/plugins/analyzer/tasksift/keyword_scoring.hpp"

#include <new>

namespace tasksift {
namespace {

using frame::OwnedRef;
using frame::Param;

// count / divisor clamped to [0.0, 1.0] for every count within range of the divisors in use:
// floats are immutable, so each is built once and shared.
constexpr int kMaxDivisor = 40;

// Strong references, built at exec and kept for the process (constants.hpp).
struct Constants {
  PyObject* lower_name = nullptr;          // "lower"
  PyObject* findall_name = nullptr;        // "findall"
  PyObject* framework_patterns = nullptr;  // dict: "numpy"/"pandas"/"sklearn" -> compiled pattern
  // Indexed by divisor, then count. Row 0 and the cells with count above divisor stay null, so a
  // reader must check both bounds first, as fraction() does.
  PyObject* fractions[kMaxDivisor][kMaxDivisor + 1] = {};
};
Constants constants;

bool build_constants() {
  for (int divisor = 1; divisor < kMaxDivisor; ++divisor) {
    for (int count = 0; count <= divisor; ++count) {
      // The division must be the same as in fraction()'s fallback, so that a cached result and a
      // computed one agree. Cell [25][3], for example, holds 0.12.
      double f = frame::clamp(count / static_cast<double>(divisor), 0.0, 1.0);
      if (!frame::keep(&constants.fractions[divisor][count], PyFloat_FromDouble(f))) return false;
    }
  }
  return frame::intern(&constants.lower_name, "lower") &&
         frame::intern(&constants.findall_name, "findall");
}

// Returns null with the error set, so that callers can return its result directly.
[[gnu::cold]] PyObject* refuse_none_code() {
  PyErr_SetString(PyExc_TypeError, "Argument 'code' must be a str, not None");
  return nullptr;
}

// The keywords present in str.lower() of `text`. Pure ASCII text lowers exactly as the ASCII
// mapping does, so it is scanned in place; any other text is lowered by the interpreter (full
// Unicode case mapping, e.g. 'İ' -> 'i̇', KELVIN SIGN -> 'k') and the result is scanned in its
// own 1-, 2- or 4-byte storage.
bool keywords_in(PyObject* text, KeywordSet* found) {
  // Depends on body() having built the scorer during module start-up.
  const KeywordAutomaton& automaton = keyword_scorer().automaton();
  if (PyUnicode_IS_ASCII(text)) {
    *found = automaton.scan(PyUnicode_1BYTE_DATA(text),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)), true);
    return true;
  }
  // This creates a new string and can fail; a false return leaves the Python error set for the
  // caller.
  OwnedRef lowered = OwnedRef::steal(PyObject_CallMethodNoArgs(text, constants.lower_name));
  if (!lowered) return false;
  auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(lowered.get()));
  // The storage width is read from the lowered string, not from the input, because lowering can
  // change it: a lone KELVIN SIGN needs 2-byte units, its lower-case "k" only one. The text is
  // already lowered, so the scans below do no further mapping.
  switch (PyUnicode_KIND(lowered.get())) {
    case PyUnicode_1BYTE_KIND:
      *found = automaton.scan(PyUnicode_1BYTE_DATA(lowered.get()), n, false);
      break;
    case PyUnicode_2BYTE_KIND:
      *found = automaton.scan(PyUnicode_2BYTE_DATA(lowered.get()), n, false);
      break;
    // A string has one of three widths, so what remains here is 4-byte storage.
    default:
      *found = automaton.scan(PyUnicode_4BYTE_DATA(lowered.get()), n, false);
      break;
  }
  return true;
}

// Returns raw counts of distinct keywords, not fractions; normalize_scores() does the scaling for
// the first five. The code "for i in range(n)" without a name gives (2, 0, 0, 0, 0, 0, 0), from
// "for" and "range".
PyObject* score_indicators(PyObject*, PyObject* const* v) {
  if (!frame::check_exact(v[0], &PyUnicode_Type, "code", true) ||
      !frame::check_exact(v[1], &PyUnicode_Type, "function_name", true)) {
    return nullptr;
  }
  // None gets past the type checks above, so it is refused here for the code, while for the name
  // it simply means "no name".
  if (v[0] == Py_None) return refuse_none_code();
  KeywordSet in_code, in_name;
  if (!keywords_in(v[0], &in_code)) return nullptr;
  // With no name or an empty one, in_name stays the empty set and the union in indicator_counts()
  // changes nothing.
  if (v[1] != Py_None && PyUnicode_GET_LENGTH(v[1]) > 0 && !keywords_in(v[1], &in_name)) {
    return nullptr;
  }
  auto counts = keyword_scorer().indicator_counts(in_code, in_name);
  OwnedRef result = OwnedRef::steal(PyTuple_New(7));
  if (!result) return nullptr;
  for (int i = 0; i < 7; ++i) {
    PyObject* n = PyLong_FromLong(counts[static_cast<size_t>(i)]);
    // Leaving early is fine with a partly filled tuple: the owner drops it, and tuple deallocation
    // skips the slots that are still null.
    if (n == nullptr) return nullptr;
    // The tuple takes over the reference, so n must not be released here.
    PyTuple_SET_ITEM(result.get(), i, n);
  }
  return result.release();
}

// Returns a new reference in both paths, so callers need not know whether the value was cached.
PyObject* fraction(std::int32_t count, std::int32_t divisor) {
  // These tests double as the bounds check for the table. Other counts take the slow path, where
  // -2 of 15 becomes 0.0 and 20 of 15 becomes 1.0.
  if (count >= 0 && count <= divisor && divisor > 0 && divisor < kMaxDivisor) {
    return Py_NewRef(constants.fractions[divisor][count]);
  }
  return PyFloat_FromDouble(frame::clamp(count / static_cast<double>(divisor), 0.0, 1.0));
}

// Both arrays must hold at least n entries; counts[i] is divided by divisors[i].
PyObject* fraction_tuple(const std::int32_t* counts, const std::int32_t* divisors, int n) {
  OwnedRef result = OwnedRef::steal(PyTuple_New(n));
  if (!result) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject* f = fraction(counts[i], divisors[i]);
    if (f == nullptr) return nullptr;
    PyTuple_SET_ITEM(result.get(), i, f);
  }
  return result.release();
}

PyObject* normalize_scores(PyObject*, PyObject* const* v) {
  // One divisor per category, equal to the length of its keyword list, so 1.0 means that the whole
  // list was found. A cpu count of 3 gives 3 / 15 = 0.2.
  static constexpr std::int32_t kDivisors[5] = {15, 10, 11, 36, 13};
  std::int32_t counts[5];
  for (int i = 0; i < 5; ++i) {
    if (!frame::to_int32(v[i], &counts[i])) return nullptr;
  }
  return fraction_tuple(counts, kDivisors, 5);
}

// Counts all regex matches, repeats included, unlike score_framework_patterns(), which counts
// distinct keywords. The code "np.array" matches "np." and "array" and scores 0.2; ten or more
// matches score 1.0.
PyObject* quick_framework_score(PyObject*, PyObject* const* v) {
  if (!frame::check_exact(v[0], &PyUnicode_Type, "code", true) ||
      !frame::check_exact(v[1], &PyUnicode_Type, "framework", true)) {
    return nullptr;
  }
  PyObject* pattern = nullptr;
  int found = PyDict_GetItemRef(constants.framework_patterns, v[1], &pattern);
  // Zero means the key is absent and a negative value means an error is already set. An unknown
  // framework, or None, therefore scores 0.0 without the code being looked at.
  if (found <= 0) return found < 0 ? nullptr : PyFloat_FromDouble(0.0);
  // The lookup returned a strong reference; holding it keeps the pattern alive during the call and
  // releases it on all later returns.
  OwnedRef held = OwnedRef::steal(pattern);
  OwnedRef matches = OwnedRef::steal(PyObject_CallMethodOneArg(pattern, constants.findall_name, v[0]));
  if (!matches) return nullptr;
  Py_ssize_t n = PyObject_Length(matches.get());
  if (n < 0) return nullptr;
  // Checked before the narrowing cast below, which would otherwise change the value.
  if (n > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return nullptr;
  }
  double score = static_cast<std::int32_t>(n) / 10.0;
  return PyFloat_FromDouble(score > 1.0 ? 1.0 : score);
}

PyObject* score_framework_patterns(PyObject*, PyObject* const* v) {
  // These are the lengths of the three framework keyword lists, in the order of
  // framework_counts().
  static constexpr std::int32_t kDivisors[3] = {25, 18, 18};
  if (!frame::check_exact(v[0], &PyUnicode_Type, "code", true)) return nullptr;
  if (v[0] == Py_None) return refuse_none_code();
  KeywordSet found;
  if (!keywords_in(v[0], &found)) return nullptr;
  auto counts = keyword_scorer().framework_counts(found);
  return fraction_tuple(counts.data(), kDivisors, 3);
}

// The major version of a compute capability: int() of the text before the first '.', then a
// signed 32-bit value. A text that is no integer leaves *multiplier unchanged; an integer out of
// the 32-bit range raises OverflowError.
bool apply_capability(PyObject* capability, double* multiplier) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(capability);
  Py_ssize_t dot = PyUnicode_FindChar(capability, '.', 0, n, 1);
  // -1 means there is no dot, so the whole text is the major version, as in "8"; -2 means the
  // search failed with an error set.
  if (dot == -2) return false;
  Py_ssize_t end = dot < 0 ? n : dot;
  // The common form, a few plain ASCII digits ('8' of '8.6'), is read directly; int() gives
  // the same value for it. Everything else goes through int()'s own parsing.
  if (PyUnicode_IS_ASCII(capability) && end > 0 && end <= 9) {
    const char* text = static_cast<const char*>(PyUnicode_DATA(capability));
    // At most nine digits reach this loop, and 999999999 fits in a signed 32-bit value, so the
    // multiplication cannot overflow.
    std::int32_t major = 0;
    Py_ssize_t i = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) major = major * 10 + (text[i] - '0');
    // True only if the loop met nothing but digits. Texts such as "+8" or " 8", which int() also
    // accepts, fall through to the general parser.
    if (i == end) {
      *multiplier = capability_multiplier(major);
      return true;
    }
  }
  // For ".6" this is the empty string, which int() rejects, so the multiplier stays as it was.
  OwnedRef piece = OwnedRef::steal(PyUnicode_Substring(capability, 0, dot < 0 ? n : dot));
  if (!piece) return false;
  OwnedRef major_obj = OwnedRef::steal(PyLong_FromUnicodeObject(piece.get(), 10));
  if (!major_obj) {
    // Unparsable text counts as success with the multiplier untouched, and the error must be
    // cleared before returning true. Other errors, such as running out of memory, are passed on.
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_IndexError)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }
  std::int32_t major;
  if (!frame::to_int32(major_obj.get(), &major)) return false;
  *multiplier = capability_multiplier(major);
  return true;
}

PyObject* calculate_gpu_suitability(PyObject*, PyObject* const* v) {
  double op, data, cpu;
  bool available;
  // All arguments are converted before availability is considered, so an argument of the wrong
  // type raises even when the result would be 0.0.
  if (!frame::to_double(v[0], &op) || !frame::to_double(v[1], &data) ||
      !frame::to_double(v[2], &cpu) || !frame::to_truth(v[3], &available) ||
      !frame::check_exact(v[4], &PyUnicode_Type, "compute_capability", true)) {
    return nullptr;
  }
  if (!available) return PyFloat_FromDouble(0.0);
  // Stays in force when the capability is None, empty or unparsable. It equals the value for major
  // version 6, so an unknown capability ranks above an old one at 0.8.
  double multiplier = 1.0;
  if (v[4] != Py_None && PyUnicode_GET_LENGTH(v[4]) > 0 && !apply_capability(v[4], &multiplier)) {
    return nullptr;
  }
  return PyFloat_FromDouble(gpu_suitability(op, data, cpu, multiplier));
}

PyObject* estimate_gpu_speedup(PyObject*, PyObject* const* v) {
  double op, data;
  bool available;
  if (!frame::to_double(v[0], &op) || !frame::to_double(v[1], &data) ||
      !frame::to_truth(v[2], &available)) {
    return nullptr;
  }
  return PyFloat_FromDouble(gpu_speedup(op, data, available));
}

PyObject* calculate_parallelization_potential(PyObject*, PyObject* const* v) {
  // Filled in the order of kParallel: base, bonus, penalty, loop chunking.
  double d[4];
  for (int i = 0; i < 4; ++i) {
    if (!frame::to_double(v[i], &d[i])) return nullptr;
  }
  return PyFloat_FromDouble(parallelization_potential(d[0], d[1], d[2], d[3]));
}

PyObject* determine_workload_pattern(PyObject*, PyObject* const* v) {
  // Starts uninitialised; the conversions below write all of its fields before workload_pattern()
  // reads them.
  WorkloadScores s;
  // Maps v[0] to v[7] onto fields. The order must follow kPattern, since a swap would still
  // compile and quietly change the classification.
  double* first[8] = {&s.cpu_intensity, &s.memory_intensity, &s.parallelization_potential,
                      &s.gpu_suitability, &s.gpu_operation_score, &s.numpy_score,
                      &s.pandas_score, &s.sklearn_score};
  for (int i = 0; i < 8; ++i) {
    if (!frame::to_double(v[i], first[i])) return nullptr;
  }
  // The two counts sit between the scores and the thresholds, at v[8] and v[9], with the
  // sequential one first.
  if (!frame::to_int32(v[8], &s.sequential_count) || !frame::to_int32(v[9], &s.embarrassing_count)) {
    return nullptr;
  }
  double* thresholds[6] = {&s.cpu_threshold, &s.memory_threshold, &s.gpu_threshold,
                           &s.numpy_threshold, &s.pandas_threshold, &s.sklearn_threshold};
  for (int i = 0; i < 6; ++i) {
    // The thresholds occupy v[10] to v[15], which leaves v[16] for the GPU flag.
    if (!frame::to_double(v[10 + i], thresholds[i])) return nullptr;
  }
  if (!frame::to_truth(v[16], &s.gpu_available)) return nullptr;
  return PyLong_FromLong(workload_pattern(s));
}

PyObject* update_adaptive_threshold(PyObject*, PyObject* const* v) {
  // Filled in the order of kThreshold, which is also the parameter order of adaptive_threshold().
  double d[5];
  for (int i = 0; i < 5; ++i) {
    if (!frame::to_double(v[i], &d[i])) return nullptr;
  }
  return PyFloat_FromDouble(adaptive_threshold(d[0], d[1], d[2], d[3], d[4]));
}

// In this and the following tables, the position of a name is the index at which the function
// reads that argument from v, so reordering a table means changing its function too.
constexpr Param kCodeFramework[] = {{"code"}, {"framework"}};
constexpr Param kCode[] = {{"code"}};
constexpr Param kCodeName[] = {{"code"}, {"function_name"}};
constexpr Param kNormalize[] = {{"cpu_score"}, {"memory_score"}, {"parallel_score"},
                                {"gpu_op_score"}, {"large_data_score"}};
constexpr Param kSuitability[] = {{"gpu_operation_score"}, {"gpu_data_size_score"},
                                  {"cpu_intensity"}, {"gpu_available"}, {"compute_capability"}};
constexpr Param kSpeedup[] = {{"gpu_operation_score"}, {"gpu_data_size_score"}, {"gpu_available"}};
constexpr Param kParallel[] = {{"base_parallel_score"}, {"embarrassing_bonus"},
                               {"sequential_penalty"}, {"loop_chunking_potential"}};
// Seventeen entries: eight scores, two counts, six thresholds and the GPU flag.
constexpr Param kPattern[] = {
    {"cpu_intensity"}, {"memory_intensity"}, {"parallelization_potential"}, {"gpu_suitability"},
    {"gpu_operation_score"}, {"numpy_score"}, {"pandas_score"}, {"sklearn_score"},
    {"sequential_count"}, {"embarrassing_count"}, {"cpu_threshold"}, {"memory_threshold"},
    {"gpu_threshold"}, {"numpy_threshold"}, {"pandas_threshold"}, {"sklearn_threshold"},
    {"gpu_available"}};
constexpr Param kThreshold[] = {{"current_threshold"}, {"success_rate"}, {"learning_rate"},
                                {"min_threshold"}, {"max_threshold"}};

// Ties each public name to its docstring, parameter table and implementation. The implementations
// index v without checking its length, so an entry must name the table written for its function.
const frame::FunctionDef kFunctions[] = {
    {"quick_framework_score", "quick_framework_score",
     "Fast pattern scoring using precompiled regex.\n\n"
     "Args:\n    code: Source code to analyze\n"
     "    framework: Framework name ('numpy', 'pandas', 'sklearn')\n\n"
     "Returns:\n    Score from 0.0 to 1.0\n\n"
     "Performance: < 100 microseconds for typical code snippets.",
     kCodeFramework, nullptr, quick_framework_score},
    {"score_framework_patterns", "score_framework_patterns",
     "Score code for framework-specific patterns.\n\n"
     "Returns:\n    (numpy_score, pandas_score, sklearn_score), each from 0.0 to 1.0",
     kCode, nullptr, score_framework_patterns},
    {"score_indicators", "score_indicators",
     "Score code against all indicator categories.\n\n"
     "Args:\n    code: Source code to analyze\n    function_name: Name of the function (or None)\n\n"
     "Returns:\n    (cpu_score, memory_score, parallel_score, gpu_op_score, large_data_score,\n"
     "     embarrassing_score, sequential_score)",
     kCodeName, nullptr, score_indicators},
    {"normalize_scores", "normalize_scores",
     "Normalize indicator scores to 0.0-1.0 range.\n\n"
     "Returns:\n    (cpu, memory, parallel, gpu_op, large_data) as fractions of each category",
     kNormalize, nullptr, normalize_scores},
    {"calculate_gpu_suitability", "calculate_gpu_suitability",
     "Calculate overall GPU suitability score.\n\n"
     "Args:\n    gpu_operation_score: Score from GPU-friendly operations (0.0-1.0)\n"
     "    gpu_data_size_score: Score from data size indicators (0.0-1.0)\n"
     "    cpu_intensity: CPU intensity score (0.0-1.0)\n"
     "    gpu_available: Whether a GPU is available\n"
     "    compute_capability: GPU compute capability (e.g. '8.6')\n\n"
     "Returns:\n    GPU suitability score from 0.0 to 1.0",
     kSuitability, nullptr, calculate_gpu_suitability},
    {"estimate_gpu_speedup", "estimate_gpu_speedup",
     "Estimate GPU speedup from static code analysis.\n\n"
     "Returns:\n    Estimated speedup ratio (1.0 = no speedup)",
     kSpeedup, nullptr, estimate_gpu_speedup},
    {"calculate_parallelization_potential", "calculate_parallelization_potential",
     "Calculate parallelization potential score.\n\n"
     "Args:\n    base_parallel_score: Score from parallel indicators (0.0-1.0)\n"
     "    embarrassing_bonus: Bonus from embarrassingly parallel patterns\n"
     "    sequential_penalty: Penalty from sequential indicators\n"
     "    loop_chunking_potential: Potential for loop chunking\n\n"
     "Returns:\n    Parallelization potential from 0.0 to 1.0",
     kParallel, nullptr, calculate_parallelization_potential},
    {"determine_workload_pattern", "determine_workload_pattern",
     "Determine primary workload pattern from scores.\n\n"
     "Returns:\n    Pattern code: 0 MIXED, 1 CPU_INTENSIVE, 2 MEMORY_INTENSIVE,\n"
     "    3 PARALLEL_FRIENDLY, 4 SEQUENTIAL, 5 GPU_SUITABLE, 6 GPU_COMPUTE_INTENSIVE,\n"
     "    7 GPU_MEMORY_BOUND, 8 NUMPY_VECTORIZED, 9 NUMPY_LINALG, 10 PANDAS_DATAFRAME,\n"
     "    11 PANDAS_GROUPBY, 12 SKLEARN_TRAINING, 13 SKLEARN_INFERENCE",
     kPattern, nullptr, determine_workload_pattern},
    {"update_adaptive_threshold", "update_adaptive_threshold",
     "Update adaptive threshold based on performance feedback.\n\n"
     "Threshold learning for the accuracy of framework detection.\n\n"
     "Returns:\n    The updated threshold, within min_threshold and max_threshold",
     kThreshold, nullptr, update_adaptive_threshold},
};

// Compiles one case-insensitive pattern per framework. It reads re from the module's own dict, so
// the import must be bound first.
bool build_patterns(PyObject* module) {
  PyObject* re_found = nullptr;
  // A result of 0 sets no Python error, so one is raised here; a negative result has already set
  // its own. Both leave re_found null, which the next test catches.
  if (PyDict_GetItemStringRef(PyModule_GetDict(module), "re", &re_found) == 0) {
    PyErr_SetString(PyExc_ImportError, "module 're' was not bound");
  }
  if (re_found == nullptr) return false;
  OwnedRef re = OwnedRef::steal(re_found);
  OwnedRef flag = OwnedRef::steal(PyObject_GetAttrString(re.get(), "IGNORECASE"));
  OwnedRef table = OwnedRef::steal(PyDict_New());
  if (!flag || !table) return false;
  // The word boundaries keep "fit" from matching inside "fitted", and the one after "np." requires
  // a word character to follow the dot. With a single group, findall() yields one list item per
  // match, so the list length is the match count.
  const char* sources[3][2] = {
      {"numpy", R"(\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b)"},
      {"pandas", R"(\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b)"},
      {"sklearn", R"(\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b)"},
  };
  // The dict keys are the accepted framework names and are case-sensitive: "NumPy" finds nothing
  // and scores 0.0, although the patterns themselves ignore case.
  for (auto& [key, source] : sources) {
    OwnedRef compiled = OwnedRef::steal(PyObject_CallMethod(re.get(), "compile", "sO", source, flag.get()));
    if (!compiled || PyDict_SetItemString(table.get(), key, compiled.get()) < 0) return false;
  }
  return frame::keep(&constants.framework_patterns, table.release());
}

// Fills the module in dependency order: scorer, re import, patterns, then the functions that use
// them. It returns false with a Python error set when a step fails.
bool body(PyObject* module) {
  // C++ exceptions must not reach the interpreter's C code, so they are turned into Python errors
  // here.
  try {
    build_keyword_scorer();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  } catch (...) {
    // Reached, for example, by the std::invalid_argument that KeywordAutomaton throws when the
    // tables exceed its keyword or character limits.
    PyErr_SetString(PyExc_RuntimeError, "keyword tables could not be built");
    return false;
  }
  if (!frame::bind_import(module, "re", "re") || !build_patterns(module)) return false;
  return frame::add_functions(module, kFunctions) &&
         frame::bind_logger(module, "Orvane Tasksift Cython module loaded - IP protected");
}

constexpr const char* kModuleDoc =
    "Workload Detection Algorithms - IP Protected Core\n"
    "\n"
    "Scoring algorithms for workload detection and pattern classification.\n";

}  // namespace

// build_constants covers what can be made without the module object; body covers what needs it.
frame::ModuleFrame module_frame = {"tasksift", "orvane.plugins.analyzer.tasksift", kModuleDoc,
                                   build_constants, body};

}  // namespace tasksift

// The import system looks this symbol up by name: the part after "PyInit_" must equal the last
// component of the module's name.
PyMODINIT_FUNC PyInit_tasksift(void) {
  return frame::ModuleDefinition<tasksift::module_frame>::init();
}
