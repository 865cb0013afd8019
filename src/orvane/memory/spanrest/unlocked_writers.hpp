// insert and remove_ge without taking write_lock, where nobody can tell.
//
// The rule is the native lock sections' (module_frame/lock_section.hpp): where the interpreter
// has a global lock, a section may skip a threading.Lock of the interpreter's type that is free
// and referenced by its owner alone, provided no step of the section can run Python code or let
// another thread run. For the writers that also needs:
//  - the statistics dict exact, with exact str keys only (its lookups and stores then compare
//    strings only, where another key could run its __eq__), holding compact exact ints under the
//    keys the writer updates. One pass over the dict judges it and reads those values; nothing
//    between that pass and the stores can change the dict;
//  - for insert, `time` and its perf_counter_ns the interpreter's own, both found by position
//    (module_frame/dict_hint.hpp; a hashed lookup may meet a colliding key), and for a sampled
//    insert the native counter;
//  - for remove_ge, the result tuple made before the section: making it may start a collection,
//    whose finalisers must not find a writer section open without its lock.
// Whatever does not qualify is kNotApplicable, with nothing done, and takes the locked way.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/dict_hint.hpp"

namespace spanrest {

struct TreeObject;

// Where `time` lies in the module's namespace (the writers' clock reading).
extern frame::DictHint time_global;

enum class Unlocked { kDone, kError, kNotApplicable };

// insert's writer section (steps after the sampling count); kDone means it returned True.
Unlocked insert_unlocked(TreeObject* t, std::uint64_t c_size, PyObject* block, bool sample);

// remove_ge's writer section; kDone leaves the result in *result (new reference).
Unlocked remove_ge_unlocked(TreeObject* t, std::uint64_t c_size, PyObject** result);

}  // namespace spanrest
