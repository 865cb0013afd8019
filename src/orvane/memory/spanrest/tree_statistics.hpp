// The tree's statistics dictionary.
#pragma once

#include <Python.h>

#include "orvane/memory/spanrest/spanrest_module.hpp"

namespace spanrest {

struct TreeObject;

inline PyObject* stat_key(StatKey k) { return constants.stat_keys[k]; }

// A new dictionary with the seven keys, each 0.
PyObject* new_stats_dict();

// stats[key] += delta, with the messages a dict-typed field gives when it is None.
bool stats_add(TreeObject* t, StatKey key, long delta);

}  // namespace spanrest
