#include "module_frame/fast_path_hits.hpp"

#include "module_frame/owned_ref.hpp"

namespace frame {
namespace {

// Constant-initialised, so every FastPath constructor, whatever the order of the library's
// dynamic initialisers, finds it ready.
constinit FastPath* first_path = nullptr;

PyObject* fast_paths_function(PyObject*, PyObject*) { return fast_path_hits(); }

PyMethodDef hook_def = {
    "__fast_paths__",                  // ml_name
    fast_paths_function,               // ml_meth
    METH_NOARGS,                       // ml_flags
    "{name: hits} of the fast paths",  // ml_doc
};

}  // namespace

FastPath::FastPath(const char* name) noexcept : name_(name), next_(first_path) {
  first_path = this;
}

PyObject* fast_path_hits() {
  OwnedRef hits = OwnedRef::steal(PyDict_New());
  if (!hits) return nullptr;
  for (const FastPath* p = first_path; p != nullptr; p = p->next_) {
    OwnedRef count = OwnedRef::steal(PyLong_FromUnsignedLongLong(p->hits_));
    if (!count || PyDict_SetItemString(hits.get(), p->name_, count.get()) < 0) return nullptr;
  }
  return hits.release();
}

bool add_fast_paths_hook(PyObject* module) {
  OwnedRef hook = OwnedRef::steal(PyCFunction_NewEx(&hook_def, nullptr, nullptr));
  return hook && PyObject_SetAttrString(module, hook_def.ml_name, hook.get()) == 0;
}

}  // namespace frame
