// AtomicCounter's methods, in one list: the native calls (counter_calls.hpp), the class's `py_`
// aliases and AtomicCounterWrapper's forwarding targets are all made from it, so they agree
// position by position.
#pragma once

#include <iterator>

namespace counters {

// X(enumerator, method name), in the order of AtomicCounterOps.
#define ORVANE_ATOMIC_COUNTER_METHODS(X)                                                  \
  X(kLoad, load) X(kStore, store) X(kIncrement, increment) X(kDecrement, decrement)       \
  X(kCompareAndSwap, compare_and_swap) X(kFetchAndAdd, fetch_and_add)

enum class Method {
#define ORVANE_METHOD_ENUMERATOR(id, name) id,
  ORVANE_ATOMIC_COUNTER_METHODS(ORVANE_METHOD_ENUMERATOR)
#undef ORVANE_METHOD_ENUMERATOR
};

// "load" ... and "py_load" ..., by Method.
inline constexpr const char* kMethodNames[] = {
#define ORVANE_METHOD_NAME(id, name) #name,
    ORVANE_ATOMIC_COUNTER_METHODS(ORVANE_METHOD_NAME)
#undef ORVANE_METHOD_NAME
};
inline constexpr const char* kAliasNames[] = {
#define ORVANE_ALIAS_NAME(id, name) "py_" #name,
    ORVANE_ATOMIC_COUNTER_METHODS(ORVANE_ALIAS_NAME)
#undef ORVANE_ALIAS_NAME
};
inline constexpr int kMethodCount = static_cast<int>(std::size(kMethodNames));

}  // namespace counters
