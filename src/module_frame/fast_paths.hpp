// Hit counts of the fast paths, so that tests can tell that a path really ran where it should.
//
// A fast path is a shortcut that gives the same result as the general way; if its condition
// silently stopped holding (an interpreter release changed a method table, say), every test
// would still pass and only the benchmarks would notice. Each path counts its hits in a
// FastPath object defined at namespace scope next to the code it counts; the objects of one
// shared library link themselves into one list when the library is loaded, and every module of
// the frame gets the function `__fast_paths__()`, which returns {name: hits} for its library.
// The name is a dunder one so that no public namespace changes. Counting is one add to a
// global: the interpreter lock serialises the paths that count (the modules keep the GIL, see
// module_lifecycle.hpp).
//
// A module adds a path of its own with
//     frame::FastPath remove_ge_unlocked{"remove_ge_unlocked"};   // namespace scope
//     ...  remove_ge_unlocked.hit();                              // where the path succeeded
#pragma once

#include <Python.h>

#include <cstdint>

namespace frame {

class FastPath {
 public:
  explicit FastPath(const char* name) noexcept;
  FastPath(const FastPath&) = delete;
  FastPath& operator=(const FastPath&) = delete;

  void hit() noexcept { ++hits_; }

 private:
  friend PyObject* fast_path_hits();
  const char* name_;
  std::uint64_t hits_ = 0;
  FastPath* next_;
};

// {name: hits} of every path of this shared library; nullptr with an exception set on failure.
PyObject* fast_path_hits();

// Binds `__fast_paths__` in the module's namespace (run by exec).
bool add_fast_paths_hook(PyObject* module);

}  // namespace frame
