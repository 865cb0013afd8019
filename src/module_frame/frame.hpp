// Everything a module needs from the shared frame.
#pragma once

#include "module_frame/argument_binding.hpp"
#include "module_frame/constants.hpp"
#include "module_frame/conversions.hpp"
#include "module_frame/extension_type.hpp"
#include "module_frame/held_references.hpp"
#include "module_frame/interpreter_lock.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/module_imports.hpp"
#include "module_frame/module_lifecycle.hpp"
#include "module_frame/module_namespace.hpp"
#include "module_frame/native_function.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/perf_counter.hpp"
#include "module_frame/traceback.hpp"
#include "module_frame/type_publishing.hpp"
#include "module_frame/with_block.hpp"
