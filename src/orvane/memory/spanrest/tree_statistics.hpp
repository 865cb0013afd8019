// The tree's statistics: native counts, and the dictionary brought up to date from them at the
// moments the class shows it (get_stats, reset_circuit_breaker).
#pragma once

#include <Python.h>

#include <cstdint>

#include "orvane/memory/spanrest/spanrest_module.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"

namespace spanrest {

inline PyObject* stat_key(StatKey k) { return constants.stat_keys[k]; }

// A new dictionary with the seven keys, each 0.
PyObject* new_stats_dict();

// Raises what an item update of a statistics dict the collector cleared (None) raises.
[[gnu::cold]] bool stats_cleared();

// stats[key] += delta, counted natively; runs no Python code.
inline bool count_stat(TreeObject* t, StatKey key, std::int64_t delta) {
  if (t->stats == Py_None) [[unlikely]] return stats_cleared();
  t->stat_counts[key] += delta;
  return true;
}

// Adds the native counts to `stats` (the tree's dict, held by the caller), item by item in key
// order: read, add, store back; a missing key raises KeyError there. Each count is taken before
// its item is touched, so counts made meanwhile by Python code run from the dict operations
// (a colliding key's __eq__, a dict watcher) stay for the next time; a failed item keeps its
// count. Stops when the dict is no longer the tree's (a clear() meanwhile counts afresh).
// False with an exception set.
bool flush_stats(TreeObject* t, PyObject* stats);

// The counts back to zero, for a new or cleared dictionary.
void reset_stat_counts(TreeObject* t);

}  // namespace spanrest
