// The FastRedBlackTree type object.
#pragma once

#include <Python.h>

namespace spanrest {

extern PyTypeObject FastRedBlackTree_Type;

// The constructor's parameters; bound during exec before the type is readied.
bool init_tree_binder();

}  // namespace spanrest
