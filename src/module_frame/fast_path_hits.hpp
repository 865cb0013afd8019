// Hit counts of the fast paths, so that tests can tell that a path really ran where it should.
//
// A fast path gives the same result as the general way, so if its condition silently stopped
// holding (an interpreter release changed a method table, say) every test would still pass and
// only the benchmarks would notice. Each path counts its hits in a FastPath defined at namespace
// scope next to the code it counts; those of one shared library link into one list as the
// library loads, and every module gets `__fast_paths__()`, {name: hits} for its library (a
// dunder name, so no public namespace changes). Counting is a plain add: the interpreter lock
// serialises the paths that count (the modules keep the GIL, see module_lifecycle.hpp).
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
