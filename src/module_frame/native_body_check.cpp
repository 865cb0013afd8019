#include "module_frame/native_body_check.hpp"

#ifdef ORVANE_CHECK_NATIVE_BODIES

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "module_frame/owned_ref.hpp"

namespace frame {
namespace {

// sys.monitoring's tool id for the check (0 to 5 are free for tools; 3 is unnamed by CPython).
constexpr int kToolId = 3;
constexpr const char* kCapsuleName = "_native_body_check";
constexpr const char* kViolations = "_native_body_violations";

// What the libraries share: the first one's functions, over its per-thread state.
struct SharedCheck {
  void (*begin)(const char*, std::uint64_t);
  void (*end)();
  std::uint64_t (*starts)();
};

struct OpenBody {
  const char* section = nullptr;
  int depth = 0;
  bool reported = false;  // the first start inside a body names it; what that code calls does not
};
thread_local OpenBody open_body;
std::atomic<std::uint64_t> starts_seen{0};
PyObject* violations = nullptr;  // owned: the list bound in sys

const SharedCheck* shared = nullptr;

// Keeps `text` (stolen) in the list, on stderr and, for the suite to see those of its child
// processes too, in the file that ORVANE_NATIVE_BODY_LOG names.
void record(PyObject* text) {
  if (text == nullptr) return;
  const char* line = PyUnicode_AsUTF8(text);
  if (line != nullptr) {
    std::fprintf(stderr, "native body check: %s\n", line);
    if (const char* log = std::getenv("ORVANE_NATIVE_BODY_LOG")) {
      if (std::FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
      }
    }
  }
  (void)PyList_Append(violations, text);
  Py_DECREF(text);
}

void record_start(const char* section, PyObject* code) {
  PyObject* pending = PyErr_GetRaisedException();
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(code, "co_qualname"));
  record(PyUnicode_FromFormat("%s: Python code started inside its native body: %S", section,
                              name ? name.get() : Py_None));
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// The PY_START callback: (code, instruction offset).
PyObject* on_py_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  starts_seen.fetch_add(1, std::memory_order_relaxed);
  if (open_body.depth > 0 && !open_body.reported && nargs >= 1) {
    open_body.reported = true;
    record_start(open_body.section, args[0]);
  }
  Py_RETURN_NONE;
}

PyMethodDef on_py_start_def = {"native_body_check", reinterpret_cast<PyCFunction>(
                                   reinterpret_cast<void (*)()>(on_py_start)),
                               METH_FASTCALL, nullptr};

void begin(const char* section, std::uint64_t decided_at) {
  if (decided_at != 0 && decided_at != starts_seen.load(std::memory_order_relaxed) + 1) {
    PyObject* pending = PyErr_GetRaisedException();
    record(PyUnicode_FromFormat(
        "%s: its body's kind was decided before Python code that ran while it waited for the lock",
        section));
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
  }
  if (open_body.depth++ == 0) {
    open_body.section = section;
    open_body.reported = false;
  }
}

void end() { open_body.depth -= 1; }

std::uint64_t starts() { return starts_seen.load(std::memory_order_relaxed); }

const SharedCheck own = {begin, end, starts};

// Frees the tool id again after a later step failed, keeping that step's exception, so that a
// retried import starts afresh.
void unregister(PyObject* sys) {
  PyObject* pending = PyErr_GetRaisedException();
  OwnedRef monitoring = OwnedRef::steal(PyObject_GetAttrString(sys, "monitoring"));
  if (monitoring) {
    OwnedRef r = OwnedRef::steal(PyObject_CallMethod(monitoring.get(), "free_tool_id", "i", kToolId));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

bool register_callback(PyObject* sys) {
  OwnedRef monitoring = OwnedRef::steal(PyObject_GetAttrString(sys, "monitoring"));
  if (!monitoring) return false;
  OwnedRef callback = OwnedRef::steal(PyCFunction_New(&on_py_start_def, nullptr));
  if (!callback) return false;
  OwnedRef events = OwnedRef::steal(PyObject_GetAttrString(monitoring.get(), "events"));
  OwnedRef py_start = events ? OwnedRef::steal(PyObject_GetAttrString(events.get(), "PY_START"))
                             : OwnedRef();
  if (!py_start) return false;
  OwnedRef r = OwnedRef::steal(
      PyObject_CallMethod(monitoring.get(), "use_tool_id", "is", kToolId, "native body check"));
  if (!r) return false;
  r = OwnedRef::steal(PyObject_CallMethod(monitoring.get(), "register_callback", "iOO", kToolId,
                                          py_start.get(), callback.get()));
  if (r) {
    r = OwnedRef::steal(
        PyObject_CallMethod(monitoring.get(), "set_events", "iO", kToolId, py_start.get()));
  }
  if (!r) unregister(sys);
  return static_cast<bool>(r);
}

}  // namespace

bool install_native_body_check() {
  if (shared != nullptr) return true;
  OwnedRef sys_module = OwnedRef::steal(PyImport_ImportModule("sys"));
  if (!sys_module) return false;
  PyObject* sys = sys_module.get();
  OwnedRef found = OwnedRef::steal(PyObject_GetAttrString(sys, kCapsuleName));
  if (found) {
    shared = static_cast<const SharedCheck*>(PyCapsule_GetPointer(found.get(), kCapsuleName));
    return shared != nullptr;
  }
  // Absent: this library is the first. Any other failure (memory) fails the import.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  OwnedRef list = OwnedRef::steal(PyList_New(0));
  if (!list || PyObject_SetAttrString(sys, kViolations, list.get()) < 0) return false;
  OwnedRef capsule = OwnedRef::steal(PyCapsule_New(const_cast<SharedCheck*>(&own), kCapsuleName, nullptr));
  if (!capsule || !register_callback(sys)) return false;
  if (PyObject_SetAttrString(sys, kCapsuleName, capsule.get()) < 0) {
    unregister(sys);
    return false;
  }
  violations = list.release();
  shared = &own;
  return true;
}

void native_body_begin(const char* section, std::uint64_t decided_at) {
  if (shared != nullptr) shared->begin(section, decided_at);
}

void native_body_end() {
  if (shared != nullptr) shared->end();
}

std::uint64_t python_starts() { return shared != nullptr ? shared->starts() : 0; }

}  // namespace frame

#endif
