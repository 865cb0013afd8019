// The module orvane.gpu.vramwise: argument handling around the planning arithmetic, the three
// prebuilt decisions and the two private operation-name sets.
#include "module_frame/argument_binding.hpp"
#include "module_frame/constants.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/module_imports.hpp"
#include "module_frame/module_lifecycle.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/type_publishing.hpp"
#include "orvane/gpu/vramwise/memory_planning.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace vramwise {
namespace {

using frame::Default;
using frame::OwnedRef;
using frame::Param;

// The out-of-memory keywords.
enum Keyword { kOutOfMemory, kOutOfMemoryError, kCuda, kMemory, kAllocat, kFailed, kInsufficient, kGpu, kKeywords };

// Indexed by Keyword, so the order here must follow the enum. Every entry is lower case because it
// is searched for in lowered text. "allocat" is a stem that matches "allocate", "allocation" and
// "allocating" alike.
constexpr std::string_view kKeywordText[kKeywords] = {
    "out of memory", "outofmemoryerror", "cuda", "memory", "allocat", "failed", "insufficient", "gpu"};

// Strong references, built once during exec and kept for the process (constants.hpp).
struct Constants {
  PyObject* no_gpu_memory = nullptr;       // (2, 0, 1, "No GPU memory available")
  PyObject* fits = nullptr;                // (0, 0, 1, "Allocation fits in GPU memory")
  PyObject* not_chunkable = nullptr;       // (2, 0, 1, "Operation not chunkable, falling back to CPU")
  PyObject* chunkable_ops = nullptr;       // set of str
  PyObject* non_chunkable_ops = nullptr;   // set of str
  PyObject* keywords[kKeywords] = {};      // kKeywordText as str, for text lowered by str.lower()
  PyObject* one = nullptr;                 // 1, the strategy code of a chunked decision
  PyObject* lower_name = nullptr;          // "lower"
};
// The functions below use these pointers without a null test, so build_constants must have
// succeeded before any of them runs. The decision tuples are immutable, which is why one object
// can be handed to every caller with just a new reference.
Constants constants;

// Raises the error that Python's own len(None) gives. Returning nullptr lets a caller raise and
// leave in one statement.
[[gnu::cold]] PyObject* no_len_of_none() {
  PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
  return nullptr;
}

// Multiplies the dimensions into an element count and leaves element size and overhead to
// scale_estimate. For shape (1000, 1000) and element_size 4 it passes on a total of 1000000 and
// the 4 separately.
PyObject* estimate_allocation_bytes(PyObject*, PyObject* const* v) {
  std::int32_t element_size;
  double overhead_factor;
  if (!frame::to_int32(v[1], &element_size) || !frame::to_double(v[2], &overhead_factor) ||
      !frame::check_exact(v[0], &PyTuple_Type, "shape", true)) {
    return nullptr;
  }
  // Zero is accepted here, unlike in compute_chunk_shapes, which refuses it.
  if (element_size < 0) {
    PyErr_Format(PyExc_ValueError, "element_size must not be negative (got %d)", element_size);
    return nullptr;
  }
  PyObject* shape = v[0];
  // check_exact lets None through, so it has to be caught before the tuple macros, which do no
  // type check of their own.
  if (shape == Py_None) return no_len_of_none();
  // Starting at 1 makes the empty shape () count as one element.
  std::uint64_t total = 1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
    std::int32_t d;
    if (!frame::to_int32(PyTuple_GET_ITEM(shape, i), &d)) return nullptr;
    // This return and the saturating one below end the scan at once, so items after that point are
    // never converted: (0, "x") gives 0 and no error. It also keeps zero out of the division that
    // follows.
    if (d <= 0) return PyLong_FromLong(0);
    // Dividing the ceiling tests the product before it is formed, so total never wraps. With the
    // ceiling at 2**63 - 1, total 2**62 and d 2, the quotient is 2**62 - 1, which is below total,
    // and the result saturates.
    if (total > kEstimateCeiling / static_cast<std::uint64_t>(d)) {
      return frame::uint64_result(kEstimateCeiling);
    }
    total *= static_cast<std::uint64_t>(d);
  }
  return frame::uint64_result(scale_estimate(total, element_size, overhead_factor));
}

// Exposes the same safe_limit that the decision, chunk count and suitability functions call, so a
// caller can see the budget they work with.
PyObject* calculate_safe_limit(PyObject*, PyObject* const* v) {
  std::uint64_t available;
  double headroom;
  if (!frame::to_uint64(v[0], &available) || !frame::to_double(v[1], &headroom)) return nullptr;
  return frame::uint64_result(safe_limit(available, headroom));
}

// Tries the outcomes from cheapest to costliest: three of them return a prebuilt tuple, and only a
// chunked decision builds a new one. With a safe limit of 400 and a count of 3 the result is (1,
// 400, 3, "Chunking into 3 GPU passes").
PyObject* decide_allocation_strategy(PyObject*, PyObject* const* v) {
  std::uint64_t requested, available;
  double headroom;
  bool chunkable;
  if (!frame::to_uint64(v[0], &requested) || !frame::to_uint64(v[1], &available) ||
      !frame::to_double(v[2], &headroom) || !frame::to_truth(v[3], &chunkable)) {
    return nullptr;
  }
  std::uint64_t safe = safe_limit(available, headroom);
  // Tested first, so even a request of 0 bytes reports no memory when the limit is 0, and
  // ceil_ratio below never receives a zero divisor.
  if (safe == 0) return Py_NewRef(constants.no_gpu_memory);
  // A request exactly equal to the limit still counts as fitting.
  if (requested <= safe) return Py_NewRef(constants.fits);
  if (!chunkable) return Py_NewRef(constants.not_chunkable);
  std::uint64_t count = ceil_ratio(requested, safe);
  // "Chunking into <count> GPU passes", written straight into a new ASCII string.
  static constexpr std::string_view kHead = "Chunking into ", kTail = " GPU passes";
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check. It writes no terminator; the length comes from the returned pointer.
  char digits[24];
  char* digits_end = std::to_chars(digits, digits + sizeof digits, count).ptr;
  auto n_digits = static_cast<std::size_t>(digits_end - digits);
  // A maximum character of 127 gives a compact ASCII string with one byte per character, so the
  // three copies can fill it as plain bytes. The length must be exactly the sum of the parts.
  // Writing into a str is allowed only while no other code has seen it.
  OwnedRef message = OwnedRef::steal(
      PyUnicode_New(static_cast<Py_ssize_t>(kHead.size() + n_digits + kTail.size()), 127));
  if (!message) return nullptr;
  char* text = static_cast<char*>(PyUnicode_DATA(message.get()));
  std::memcpy(text, kHead.data(), kHead.size());
  std::memcpy(text + kHead.size(), digits, n_digits);
  std::memcpy(text + kHead.size() + n_digits, kTail.data(), kTail.size());
  // The slots that can fail are filled first. If one does, the tuple is released with its
  // remaining slots still null, which tuple deallocation accepts.
  OwnedRef result = OwnedRef::steal(PyTuple_New(4));
  if (!result) return nullptr;
  PyObject* size = frame::uint64_result(safe);
  if (size == nullptr) return nullptr;
  PyTuple_SET_ITEM(result.get(), 1, size);
  PyObject* chunks = frame::uint64_result(count);
  if (chunks == nullptr) return nullptr;
  PyTuple_SET_ITEM(result.get(), 2, chunks);
  // Nothing from here on can fail, so the message gives up its owner only when the tuple is
  // certain to take it over. PyTuple_SET_ITEM steals the reference, hence the explicit new one for
  // the shared constant.
  PyTuple_SET_ITEM(result.get(), 0, Py_NewRef(constants.one));
  PyTuple_SET_ITEM(result.get(), 3, message.release());
  return result.release();
}

// Works out the bytes of one row (all axes but the first), asks rows_per_chunk how many rows fit,
// then cuts the first axis into pieces of that size. Shape (10, 3) with 4 rows per chunk gives
// [(4, 3), (4, 3), (2, 3)].
PyObject* compute_chunk_shapes(PyObject*, PyObject* const* v) {
  std::int32_t element_size;
  std::uint64_t max_chunk_bytes;
  if (!frame::to_int32(v[1], &element_size) || !frame::to_uint64(v[2], &max_chunk_bytes) ||
      !frame::check_exact(v[0], &PyTuple_Type, "shape", true)) {
    return nullptr;
  }
  if (element_size <= 0) {
    PyErr_SetString(PyExc_ValueError, "element_size must be positive");
    return nullptr;
  }
  if (max_chunk_bytes == 0) {
    PyErr_SetString(PyExc_ValueError, "max_chunk_bytes must be positive");
    return nullptr;
  }
  PyObject* shape = v[0];
  if (shape == Py_None) return no_len_of_none();
  Py_ssize_t n = PyTuple_GET_SIZE(shape);
  // A shape without axes has nothing to split and no item 0 to read below, so the single chunk is
  // the caller's own tuple.
  if (n == 0) return Py_BuildValue("[O]", shape);
  // Row size with exact overflow tracking: a zero item makes it 0 whatever came before.
  std::uint64_t row = static_cast<std::uint64_t>(element_size);
  // Both flags stay set once raised, yet the loop runs on to the end, so an item that cannot be
  // converted raises an error even after a zero or an overflow.
  bool overflow = false, zero = false;
  for (Py_ssize_t i = 1; i < n; ++i) {
    std::uint64_t item;
    if (!frame::to_uint64(PyTuple_GET_ITEM(shape, i), &item)) return nullptr;
    if (item == 0) zero = true;
    // On overflow the builtin stores a wrapped value, so row means nothing from then on and only
    // the flag counts. With element_size 8 and items 2**40 and 2**40, the first product 2**43 fits
    // and the second, 2**83, sets the flag; a later 0 would clear it again and make row 0.
    if (!zero && !overflow && __builtin_mul_overflow(row, item, &row)) overflow = true;
  }
  if (zero) {
    row = 0;
    overflow = false;
  }
  // The loop below relies on this being at least 1: with 0, remaining would never shrink.
  std::uint64_t per_chunk = rows_per_chunk(row, overflow, max_chunk_bytes);
  std::int32_t remaining;
  // Converted as a signed 32-bit value, so a zero or negative first dimension skips the loop and
  // gives an empty list.
  if (!frame::to_int32(PyTuple_GET_ITEM(shape, 0), &remaining)) return nullptr;
  OwnedRef chunks = OwnedRef::steal(PyList_New(0));
  if (!chunks) return nullptr;
  // A large first dimension with a small budget makes up to 2^31 chunks: a pending signal (an
  // interrupt) is honoured every few thousand of them.
  constexpr unsigned kChunksPerSignalCheck = 4096;
  unsigned until_check = kChunksPerSignalCheck;
  while (remaining > 0) {
    if (--until_check == 0) {
      until_check = kChunksPerSignalCheck;
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
    // The comparison is made in 64 bits because per_chunk may exceed the 32-bit range. The result
    // is never more than remaining, so the narrowing cast in the subtraction loses nothing and
    // remaining stops exactly at 0.
    std::uint64_t rows = static_cast<std::uint64_t>(remaining) < per_chunk
                             ? static_cast<std::uint64_t>(remaining) : per_chunk;
    OwnedRef chunk = OwnedRef::steal(PyTuple_New(n));
    if (!chunk) return nullptr;
    PyObject* first = frame::uint64_result(rows);
    if (first == nullptr) return nullptr;
    PyTuple_SET_ITEM(chunk.get(), 0, first);
    for (Py_ssize_t i = 1; i < n; ++i) {
      // The trailing dimensions are the caller's own objects, shared by every chunk; only the
      // first item is new.
      PyTuple_SET_ITEM(chunk.get(), i, Py_NewRef(PyTuple_GET_ITEM(shape, i)));
    }
    // PyList_Append takes its own reference, so the one held by chunk is dropped at the end of
    // each pass.
    if (PyList_Append(chunks.get(), chunk.get()) < 0) return nullptr;
    remaining -= static_cast<std::int32_t>(rows);
  }
  return chunks.release();
}

// Chunks are counted against the limit left after headroom, not against the raw available bytes,
// as in decide_allocation_strategy.
PyObject* calculate_optimal_chunks(PyObject*, PyObject* const* v) {
  std::uint64_t total, available;
  double headroom;
  std::int32_t min_chunks, max_chunks;
  if (!frame::to_uint64(v[0], &total) || !frame::to_uint64(v[1], &available) ||
      !frame::to_double(v[2], &headroom) || !frame::to_int32(v[3], &min_chunks) ||
      !frame::to_int32(v[4], &max_chunks)) {
    return nullptr;
  }
  return frame::int64_result(optimal_chunks(total, safe_limit(available, headroom), min_chunks, max_chunks));
}

// A text lowered as str.lower() does it. ASCII text (the usual error message) is lowered into
// a native buffer and searched there; anything else goes through the interpreter's full Unicode
// lowering. None counts as empty text.
class LoweredText {
 public:
  // Expects a str or None, which is_oom_error checks beforehand, because the PyUnicode macros do
  // not verify the type. Afterwards a set lowered_ marks the Unicode path; otherwise ascii_ holds
  // the text, and stays empty for None.
  bool init(PyObject* text) {
    if (text == Py_None) return true;
    if (PyUnicode_IS_ASCII(text)) {
      Py_ssize_t n = PyUnicode_GET_LENGTH(text);
      const char* data = static_cast<const char*>(PyUnicode_DATA(text));
      // The string may throw when it allocates, and a C++ exception must not travel up into the
      // interpreter's C code, so it becomes a MemoryError.
      try {
        ascii_.assign(data, static_cast<size_t>(n));
      } catch (...) {
        PyErr_NoMemory();
        return false;
      }
      // Upper and lower case ASCII letters lie 32 apart ('A' is 65, 'a' is 97). Plain arithmetic
      // does not depend on the process locale, as tolower would.
      for (char& c : ascii_) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      return true;
    }
    lowered_ = OwnedRef::steal(PyObject_CallMethodNoArgs(text, constants.lower_name));
    return static_cast<bool>(lowered_);
  }
  // 1, 0, or -1 with an exception set.
  int contains(Keyword k) const {
    // For None this searches an empty string, and since no keyword is empty the answer is always
    // 0.
    if (!lowered_) return ascii_.find(kKeywordText[k]) != std::string::npos;
    return PyUnicode_Contains(lowered_.get(), constants.keywords[k]);
  }

 private:
  std::string ascii_;
  OwnedRef lowered_;
};


// Runs a short list of substring tests over the lowered message and type name and stops at the
// first that holds. None for either argument is allowed and simply matches nothing.
PyObject* is_oom_error(PyObject*, PyObject* const* v) {
  if (!frame::check_exact(v[0], &PyUnicode_Type, "error_message", true) ||
      !frame::check_exact(v[1], &PyUnicode_Type, "error_type", true)) {
    return nullptr;
  }
  LoweredText m, t;
  if (!m.init(v[0]) || !t.init(v[1])) return nullptr;
  // A second of kKeywords, the enum's count and not a real keyword, means that the first alone is
  // enough. Otherwise both must occur in the same text, in any order.
  struct Test { const LoweredText* text; Keyword first; Keyword second; };
  // "Failed to allocate 2 GiB" matches through "allocat" and "failed". The type name is tested for
  // "outofmemoryerror" only, so a plain "MemoryError" does not match by its type.
  const Test tests[] = {
      {&m, kOutOfMemory, kKeywords}, {&t, kOutOfMemoryError, kKeywords},
      {&m, kCuda, kMemory},          {&m, kAllocat, kFailed},
      {&m, kMemory, kInsufficient},  {&m, kGpu, kMemory},
  };
  for (const Test& test : tests) {
    int found = test.text->contains(test.first);
    if (found < 0) return nullptr;
    // The sentinel must be kept away from contains, which would index one past the end of the
    // keyword arrays.
    if (found && test.second != kKeywords) {
      found = test.text->contains(test.second);
      if (found < 0) return nullptr;
    }
    if (found) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

// An exact, case-sensitive lookup of the name. None passes the type check, is not in the set and
// so gives False, as does any unknown name.
PyObject* is_chunkable_operation(PyObject*, PyObject* const* v) {
  if (!frame::check_exact(v[0], &PyUnicode_Type, "operation", true)) return nullptr;
  int member = PySet_Contains(constants.chunkable_ops, v[0]);
  if (member < 0) return nullptr;
  return frame::bool_result(member);
}

// Multiplies how well the data fits the safe limit by a weight for the kind of operation. With a
// fit of 0.8, "zeros" scores 0.72, "matmul" 0.56 and an unknown name 0.4.
PyObject* score_gpu_suitability(PyObject*, PyObject* const* v) {
  std::uint64_t data_size, available;
  double headroom;
  if (!frame::to_uint64(v[0], &data_size) || !frame::to_uint64(v[2], &available) ||
      !frame::to_double(v[3], &headroom) ||
      !frame::check_exact(v[1], &PyUnicode_Type, "operation_type", true)) {
    return nullptr;
  }
  double fit = suitability_fit(data_size, safe_limit(available, headroom));
  // Stays in force for names in neither set, and for None.
  double weight = 0.5;
  int member = PySet_Contains(constants.chunkable_ops, v[1]);
  if (member < 0) return nullptr;
  if (member) {
    weight = 0.9;
  } else {
    // The two sets share no name, so the order of the lookups does not affect the weight.
    member = PySet_Contains(constants.non_chunkable_ops, v[1]);
    if (member < 0) return nullptr;
    if (member) weight = 0.7;
  }
  return PyFloat_FromDouble(weight * fit);
}

// A total of 0 is not treated specially here; it goes to memory_pressure as it is.
PyObject* calculate_memory_pressure(PyObject*, PyObject* const* v) {
  std::uint64_t used, total;
  if (!frame::to_uint64(v[0], &used) || !frame::to_uint64(v[1], &total)) return nullptr;
  return PyFloat_FromDouble(memory_pressure(used, total));
}

// The suffix sets it apart from the native recommend_headroom it calls. Python sees the name
// without the suffix, as given in kLaterFunctions.
PyObject* recommend_headroom_fn(PyObject*, PyObject* const* v) {
  double p, base;
  if (!frame::to_double(v[0], &p) || !frame::to_double(v[1], &base)) return nullptr;
  return PyFloat_FromDouble(recommend_headroom(p, base));
}

// The position of an entry in each of these tables is the index its function reads from v, so
// reordering one means changing the function too. Functions read optional arguments without a null
// test and count on the default being filled in: overhead_factor is v[2] and must be 1.0 when
// omitted.
constexpr Param kEstimate[] = {{"shape"}, {"element_size"}, {"overhead_factor", Default::of(1.0)}};
constexpr Param kSafeLimit[] = {{"available_bytes"}, {"headroom_ratio"}};
constexpr Param kDecide[] = {{"requested_bytes"}, {"available_bytes"}, {"headroom_ratio"}, {"is_chunkable"}};
constexpr Param kChunkShapes[] = {{"shape"}, {"element_size"}, {"max_chunk_bytes"}};
constexpr Param kOptimal[] = {{"total_bytes"}, {"available_bytes"}, {"headroom_ratio"},
                              {"min_chunks", Default::of(1)}, {"max_chunks", Default::of(1000)}};
constexpr Param kOom[] = {{"error_message"}, {"error_type"}};
constexpr Param kOperation[] = {{"operation"}};
// The operation name sits between the two byte counts, so available_gpu_memory is v[2] here, not
// v[1] as in the planning functions.
constexpr Param kScore[] = {{"data_size_bytes"}, {"operation_type"}, {"available_gpu_memory"}, {"headroom_ratio"}};
constexpr Param kPressure[] = {{"used_bytes"}, {"total_bytes"}};
constexpr Param kHeadroom[] = {{"current_pressure"}, {"base_headroom", Default::of(0.5)}};

const frame::FunctionDef kFunctions[] = {
    {"estimate_allocation_bytes", "estimate_allocation_bytes",
     "Estimate memory required for array allocation.\n\n"
     "Args:\n    shape: Array shape (tuple of dimensions)\n"
     "    element_size: Bytes per element\n"
     "    overhead_factor: Multiplier for allocation overhead (only values above 1.0 apply)\n\n"
     "Returns:\n    Estimated bytes, saturating at 2**63 - 1",
     kEstimate, nullptr, estimate_allocation_bytes},
    {"calculate_safe_limit", "calculate_safe_limit",
     "Calculate safe allocation limit with headroom.\n\n"
     "Args:\n    available_bytes: Available GPU memory in bytes\n"
     "    headroom_ratio: Fraction of memory kept back (clamped to 0.0-0.99)\n\n"
     "Returns:\n    Safe allocation limit in bytes",
     kSafeLimit, nullptr, calculate_safe_limit},
    {"decide_allocation_strategy", "decide_allocation_strategy",
     "Decide allocation strategy based on memory requirements.\n\n"
     "Args:\n    requested_bytes: Bytes requested\n    available_bytes: Available GPU memory in bytes\n"
     "    headroom_ratio: Fraction of memory kept back\n"
     "    is_chunkable: Whether the operation can run in chunks\n\n"
     "Returns:\n    (strategy_code, chunk_size, chunk_count, message) where strategy_code is\n"
     "    GPU_DIRECT (0), GPU_CHUNKED (1) or CPU_FALLBACK (2)",
     kDecide, nullptr, decide_allocation_strategy},
    {"compute_chunk_shapes", "compute_chunk_shapes",
     "Compute optimal chunk shapes for a large array.\n\n"
     "Splits along the first axis for simplicity and efficiency, so that each chunk fits within\n"
     "GPU memory limits.\n\n"
     "Returns:\n    List of chunk shape tuples\n\n"
     "Raises:\n    ValueError: If element_size is not positive or max_chunk_bytes is 0",
     kChunkShapes, nullptr, compute_chunk_shapes},
    {"calculate_optimal_chunks", "calculate_optimal_chunks",
     "Calculate optimal number of chunks for a large operation.\n\n"
     "Returns:\n    Chunk count between min_chunks and max_chunks",
     kOptimal, nullptr, calculate_optimal_chunks},
    {"is_oom_error", "is_oom_error",
     "Detect if an error is an Out of Memory error.\n\n"
     "Args:\n    error_message: The error's message\n    error_type: The error's type name\n\n"
     "Returns:\n    True if this appears to be an OOM error",
     kOom, nullptr, is_oom_error},
    {"is_chunkable_operation", "is_chunkable_operation",
     "Determine if an operation can be chunked for large allocations.\n\n"
     "Args:\n    operation: Operation name (e.g. 'random.randn', 'matmul')\n\n"
     "Returns:\n    True if the operation can be processed in chunks",
     kOperation, nullptr, is_chunkable_operation},
    {"score_gpu_suitability", "score_gpu_suitability",
     "Score how suitable a workload is for GPU execution.\n\n"
     "Args:\n    data_size_bytes: Size of the workload in bytes\n"
     "    operation_type: Operation name (e.g. 'zeros', 'matmul'), or None when unknown\n"
     "    available_gpu_memory: Available GPU memory in bytes\n"
     "    headroom_ratio: Fraction of memory kept back (clamped to 0.0-0.99)\n\n"
     "Returns:\n    Suitability from 0.0 (unsuitable) to 1.0 (ideal)",
     kScore, nullptr, score_gpu_suitability},
    {"calculate_memory_pressure", "calculate_memory_pressure",
     "Calculate current memory pressure as a ratio.\n\n"
     "Args:\n    used_bytes: GPU memory in use, in bytes\n"
     "    total_bytes: Total GPU memory in bytes (0 counts as full pressure)\n\n"
     "Returns:\n    Pressure from 0.0 (no pressure) to 1.0 (fully used)",
     kPressure, nullptr, calculate_memory_pressure},
    {"recommend_headroom", "recommend_headroom",
     "Recommend headroom ratio based on current memory pressure.\n\n"
     "Args:\n    current_pressure: Memory pressure from 0.0 to 1.0 (see calculate_memory_pressure)\n"
     "    base_headroom: Headroom ratio kept at moderate pressure (default 0.5)\n\n"
     "Returns:\n    Recommended headroom ratio (0.3-0.8 range)",
     kHeadroom, nullptr, recommend_headroom_fn},
};

// Returns a new reference, or nullptr with an exception set, in which case the partly filled set
// is released. PySet_Add takes its own reference to each name, so the local one can go.
PyObject* make_set(std::initializer_list<const char*> names) {
  OwnedRef set = OwnedRef::steal(PySet_New(nullptr));
  if (!set) return nullptr;
  for (const char* name : names) {
    OwnedRef s = OwnedRef::steal(PyUnicode_InternFromString(name));
    if (!s || PySet_Add(set.get(), s.get()) < 0) return nullptr;
  }
  return set.release();
}

// Stops at the first failure and reports it as false. Constructor results go straight into
// frame::keep without a check in between, so keep is where a failed allocation has to show up.
bool build_constants() {
  Constants& c = constants;
  for (int i = 0; i < kKeywords; ++i) {
    if (!frame::keep(&c.keywords[i],
                     PyUnicode_FromStringAndSize(kKeywordText[i].data(),
                                                 static_cast<Py_ssize_t>(kKeywordText[i].size())))) {
      return false;
    }
  }
  // The slots are strategy code, chunk size, chunk count and message, the same layout that
  // decide_allocation_strategy builds for a chunked decision. Unchunked outcomes carry size 0 and
  // count 1.
  return frame::keep(&c.no_gpu_memory, Py_BuildValue("(iiis)", 2, 0, 1, "No GPU memory available")) &&
         frame::keep(&c.fits, Py_BuildValue("(iiis)", 0, 0, 1, "Allocation fits in GPU memory")) &&
         frame::keep(&c.not_chunkable, Py_BuildValue("(iiis)", 2, 0, 1,
                                                     "Operation not chunkable, falling back to CPU")) &&
         frame::keep(&c.chunkable_ops,
                     make_set({"zeros", "ones", "empty", "full", "random.randn", "random.rand",
                               "random.random", "random.standard_normal", "random.uniform",
                               "arange", "linspace"})) &&
         frame::keep(&c.non_chunkable_ops,
                     make_set({"matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig",
                               "eigvals", "solve", "inv", "sort", "argsort"})) &&
         frame::keep(&c.one, PyLong_FromLong(1)) && frame::intern(&c.lower_name, "lower");
}

bool body(PyObject* module) {
  return frame::add_functions(module, kFunctions) &&
         frame::bind_logger(module, "Orvane Vramwise Cython module loaded - IP protected");
}

constexpr const char* kModuleDoc =
    "GPU Memory Algorithms - IP Protected Core\n"
    "\n"
    "- Memory estimation with dynamic headroom\n"
    "- Three-tier allocation strategy decision (GPU direct, GPU chunked, CPU fallback)\n"
    "- Chunk size calculation for large arrays\n"
    "- Out-of-memory detection heuristics\n";

}  // namespace

// Used as a template argument by PyInit_vramwise, which requires an object with static storage and
// a name visible outside the unnamed namespace above.
frame::ModuleFrame module_frame = {"vramwise", "orvane.gpu.vramwise", kModuleDoc,
                                   build_constants, body};

}  // namespace vramwise

// The import system looks this symbol up by name: PyInit_ followed by the last part of the
// module's dotted name. Renaming the module means renaming this function as well.
PyMODINIT_FUNC PyInit_vramwise(void) {
  return frame::ModuleDefinition<vramwise::module_frame>::init();
}
