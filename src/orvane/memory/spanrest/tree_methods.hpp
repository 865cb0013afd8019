// The Python-level methods of FastRedBlackTree.
#pragma once

namespace spanrest {

// Creates the methods in the type's dictionary, in class order.
bool add_tree_methods(const char* module_name);

}  // namespace spanrest
