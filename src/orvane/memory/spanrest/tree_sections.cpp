#include "orvane/memory/spanrest/tree_sections.hpp"

#include "orvane/memory/spanrest/fork_recovery.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"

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

bool WriterSection::prepare() {
  if (tree_->lock_generation != fork_generation && !adopt_after_fork(tree_)) return false;
  return tree_->lock_holder != PyThreadState_Get() || refuse(true);
}

PyObject* WriterSection::tree_write_lock() const { return tree_->write_lock; }

bool WriterSection::may_skip() const { return tree_->lock_holder == nullptr; }

bool WriterSection::opened() {
  // The lock excludes other sections only while Python code leaves it alone.
  if (tree_->lock_holder != nullptr) {
    refuse(false);
    // A replaced lock's __exit__ may swallow the refusal: it is raised all the same.
    if (lock_.leave() != frame::BlockExit::kRaised && !PyErr_Occurred()) refuse(false);
    return false;
  }
  tree_->lock_holder = PyThreadState_Get();
  tree_->holder_thread = thread_number();
  if (changes_tree_) tree_->core->begin_write();
  sequence_ = tree_->core->sequence();
  held_ = true;
  return true;
}

bool WriterSection::still_held() const {
  if (tree_->lock_holder == PyThreadState_Get() && tree_->core != nullptr &&
      tree_->core->sequence() == sequence_) [[likely]] {
    return true;
  }
  return refuse(false);
}

frame::BlockExit WriterSection::leave() {
  if (held_) {
    held_ = false;
    if (changes_tree_) tree_->core->end_write();
    tree_->lock_holder = nullptr;
  }
  frame::BlockExit exit = lock_.leave();
  dropped_.release();
  return exit;
}

}  // namespace spanrest
