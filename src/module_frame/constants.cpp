/*
 * Fills process-lifetime object slots at most once: a slot that already holds an object is left
 * alone, so a repeated build resumes where a failed one stopped.
 */
#include "module_frame/constants.hpp"

namespace frame {

FrameConstants frame_constants;

bool intern(PyObject** slot, const char* text) {
  if (*slot != nullptr) return true;
  *slot = PyUnicode_InternFromString(text);
  return *slot != nullptr;
}

bool keep(PyObject** slot, PyObject* made) {
  if (made == nullptr) return false;
  if (*slot != nullptr) {
    // Ownership of `made` was passed in, so the unused object is released here.
    Py_DECREF(made);
    return true;
  }
  *slot = made;
  return true;
}

bool build_frame_constants() {
  FrameConstants& c = frame_constants;
  return intern(&c.enter_name, "__enter__") && intern(&c.exit_name, "__exit__") &&
         intern(&c.threading_name, "threading") && intern(&c.lock_name, "Lock");
}

}  // namespace frame
