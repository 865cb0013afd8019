#include "orvane/memory/spanrest/writer_section.hpp"

#include "orvane/memory/spanrest/tree_object.hpp"

namespace spanrest {

bool WriterSection::enter() {
  PyThreadState* me = PyThreadState_Get();
  if (tree_->lock_holder == me) {
    PyErr_Format(PyExc_RuntimeError,
                 "FastRedBlackTree.%s() called on the tree that this thread is changing (from a "
                 "block's __eq__ or a finaliser run while the tree was being changed)",
                 method_);
    return false;
  }
  if (!lock_.enter(tree_->write_lock)) return false;
  tree_->lock_holder = me;
  if (changes_tree_) tree_->core->begin_write();
  held_ = true;
  return true;
}

frame::BlockExit WriterSection::leave() {
  if (held_) {
    held_ = false;
    if (changes_tree_) tree_->core->end_write();
    tree_->lock_holder = nullptr;
  }
  return lock_.leave();
}

}  // namespace spanrest
