// A module's namespace as its own code sees it at run time, reached through the module object
// that the frame registered (module_lifecycle.hpp), never through a pointer kept on the side.
#pragma once

#include <Python.h>

#include "module_frame/module_lifecycle.hpp"

namespace frame {

// The registered module's namespace dictionary (borrowed: the frame owns the module). When no
// exec of the module succeeded or is running (a type kept alive after a failed import), raises
// RuntimeError "module 'orvane.memory.spanrest' is not initialised" and returns nullptr.
PyObject* module_namespace(const ModuleFrame& frame);

// The value of global `name` (interned) as the module's own code sees it now: its namespace
// first, then the builtins; NameError "name '%s' is not defined" otherwise. New reference.
PyObject* module_global(const ModuleFrame& frame, PyObject* name);

// threading.Lock(), with `threading` looked up as a global of the module now (new reference).
PyObject* new_threading_lock(const ModuleFrame& frame);

}  // namespace frame
