// Traceback entries for native functions.
#pragma once

namespace frame {

// Adds a traceback entry for a native function that failed with a pending exception.
void add_traceback(const char* function, const char* filename, int line);

}  // namespace frame
