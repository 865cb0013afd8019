// PerformanceTimer: a nanosecond stopwatch over time.perf_counter_ns().
#pragma once

#include <Python.h>

namespace synchrel {

extern PyTypeObject PerformanceTimer_Type;
bool add_performance_timer_methods(const char* module_name);

}  // namespace synchrel
