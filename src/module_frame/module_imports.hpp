// What a module body imports during exec: standard modules and names, and its logger.
#pragma once

#include <Python.h>

namespace frame {

// Imports `module` and returns it, or `from module import name` (new reference). A relative
// import (level > 0) resolves against the package of `importer`, a module object. A missing
// name raises ImportError "cannot import name %S".
PyObject* import_name(const char* module, const char* name = nullptr, PyObject* importer = nullptr,
                      int level = 0);

// Binds `from` (or its attribute `name`) in the module's namespace as `as`.
bool bind_import(PyObject* module, const char* as, const char* from,
                 const char* name = nullptr);

// Binds `logging` and `logger = logging.getLogger(__name__)`, then logs `message` at INFO
// level when it is not nullptr.
bool bind_logger(PyObject* module, const char* message);

}  // namespace frame
