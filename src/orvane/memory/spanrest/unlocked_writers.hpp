// remove_ge without taking write_lock, where nobody can tell.
//
// The rule is the native lock sections' (module_frame/lock_section.hpp): where the interpreter
// has a global lock, a section may skip a threading.Lock of the interpreter's type that is free
// and referenced by its owner alone, provided no step of the section can run Python code or let
// another thread run. For remove_ge that also needs:
//  - the statistics dict exact, with exact str keys only (its lookups and stores then compare
//    strings only, where another key could run its __eq__), holding compact exact ints under the
//    keys the writer updates. One pass over the dict judges it and reads those values; nothing
//    between that pass and the stores can change the dict;
//  - the result tuple made before the section: making it may start a collection, whose
//    finalisers must not find a writer section open without its lock.
// insert has no such section: it reads `time` and time.perf_counter_ns through namespaces that
// anyone can give a key whose __eq__ wins the lookup, and no lookup cheaper than a scan of the
// whole namespace can rule such a key out (an item found by its position may be one that the
// hashed lookup never reaches).
// Whatever does not qualify is kNotApplicable, with nothing done, and takes the locked way.
#pragma once

#include <Python.h>

#include <cstdint>

namespace spanrest {

struct TreeObject;

enum class Unlocked { kDone, kError, kNotApplicable };

// remove_ge's writer section; kDone leaves the result in *result (new reference).
Unlocked remove_ge_unlocked(TreeObject* t, std::uint64_t c_size, PyObject** result);

}  // namespace spanrest
