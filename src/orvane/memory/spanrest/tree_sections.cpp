#include "orvane/memory/spanrest/tree_sections.hpp"

#include "orvane/memory/spanrest/fork_recovery.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"
#include "module_frame/with_block.hpp"

namespace spanrest {

StatsHolder::StatsHolder(TreeObject* tree) : tree_(tree), outer_(tree->stats_holder) {
  tree->stats_holder = thread_number();
}

StatsHolder::~StatsHolder() { tree_->stats_holder = outer_; }

bool WriterSection::refuse(bool own_thread) const {
  if (own_thread) {
    PyErr_Format(PyExc_RuntimeError,
                 "FastRedBlackTree.%s() called on the tree that this thread is changing (from a "
                 "block's __eq__ or a finaliser run while the tree was being changed)",
                 method_);
  } else {
    PyErr_Format(PyExc_RuntimeError,
                 "FastRedBlackTree.%s() called while another thread is changing the tree (its "
                 "write_lock was released or replaced meanwhile)",
                 method_);
  }
  return false;
}

bool WriterSection::refuse_after_lock() {
  refuse(false);
  // A replaced lock's __exit__ may swallow the refusal: it is raised all the same.
  if (lock_.leave() != frame::BlockExit::kRaised && !PyErr_Occurred()) refuse(false);
  return false;
}

bool WriterSection::still_held() const {
  if (tree_->lock_holder == PyThreadState_Get() && tree_->core != nullptr &&
      tree_->core->sequence() == sequence_) [[likely]] {
    return true;
  }
  return refuse(false);
}

}  // namespace spanrest
