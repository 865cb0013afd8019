// The tree's sections: a writer's (or get_size_distribution's) under write_lock, and the
// holder recorded by a stats_lock section that may run Python code.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/forced_unwinding.hpp"
#include "module_frame/lock_section.hpp"
#include "module_frame/with_block.hpp"
#include "orvane/memory/spanrest/fork_recovery.hpp"
#include "orvane/memory/spanrest/tree_object.hpp"

namespace spanrest {

struct TreeObject;

// Records on the tree, for the length of a scope, the thread inside a stats_lock section whose
// body may run Python code (and so may fork from it).
class StatsHolder {
 public:
  explicit StatsHolder(TreeObject* tree);
  ~StatsHolder();
  StatsHolder(const StatsHolder&) = delete;
  StatsHolder& operator=(const StatsHolder&) = delete;

 private:
  TreeObject* tree_;
  std::uint64_t outer_;  // the holder recorded before: a replaced, re-entrant lock may nest
};

// A writer's section (or get_size_distribution's): write_lock held, the tree's holder recorded
// and, for a writer, the sequence counter odd, all undone on every exit. The holder is what
// keeps records and statistics safe, not the lock, which Python code can release or replace:
// a section entered while another is open is refused with RuntimeError before it touches the
// tree, whether it is this thread's (Python code the open section runs, such as a block's
// __eq__ or a finaliser, reaching the tree again) or another's (the lock no longer excluded it).
//
// A native body skips the lock where nobody can tell (module_frame/lock_section.hpp): no
// section open, no fork since the lock was last checked, and the lock free and referenced by the
// tree alone. What the body drops is released after the section (frame::DroppedReferences).
class WriterSection {
 public:
  WriterSection(TreeObject* tree, const char* method, bool changes_tree = true)
      : tree_(tree), method_(method), changes_tree_(changes_tree) {}
  WriterSection(const WriterSection&) = delete;
  WriterSection& operator=(const WriterSection&) = delete;
  // Skipped during forced unwinding at interpreter exit (module_frame/forced_unwinding.hpp).
  ~WriterSection() noexcept(false) {
    if (held_ && frame::may_touch_objects()) (void)leave();
  }
  // `how` as for frame::LockSection::enter().
  template <class How = frame::SectionBody>
  [[nodiscard]] bool enter(How&& how = frame::SectionBody::kAny) {
    if (tree_->lock_generation != fork_generation && !adopt_after_fork(tree_)) return false;
    if (tree_->lock_holder == PyThreadState_Get()) [[unlikely]] return refuse(true);
    if (!lock_.enter(tree_->write_lock, how, method_, tree_->lock_holder == nullptr)) return false;
    // The lock excludes other sections only while Python code leaves it alone.
    if (tree_->lock_holder != nullptr) [[unlikely]] return refuse_after_lock();
    tree_->lock_holder = PyThreadState_Get();
    tree_->holder_thread = thread_number();
    if (changes_tree_) tree_->core->begin_write();
    sequence_ = tree_->core->sequence();
    held_ = true;
    return true;
  }
  // Makes the counter even, then releases the lock and what the body dropped; says how the
  // caller goes on (a replaced lock whose __exit__ swallows the exception lets it go on after
  // the block).
  frame::BlockExit leave() {
    if (held_) {
      held_ = false;
      if (changes_tree_) tree_->core->end_write();
      tree_->lock_holder = nullptr;
    }
    frame::BlockExit exit = lock_.leave();
    dropped_.release();
    return exit;
  }
  // Whether the section is still the tree's one open section, checked after Python code that
  // the body ran; false with RuntimeError set otherwise, and then nothing the section found
  // before may be touched.
  [[nodiscard]] bool still_held() const;
  // Takes over a reference the body gives up, released after the section (at most two).
  void drop(PyObject* owned) noexcept { dropped_.add(owned); }

 private:
  [[gnu::cold]] bool refuse(bool own_thread) const;
  [[gnu::cold]] bool refuse_after_lock();

  TreeObject* tree_;
  const char* method_;  // named in the refusal
  bool changes_tree_;
  frame::DroppedReferences dropped_;  // declared before lock_: released after it
  frame::LockSection lock_;           // real acquisition, unless skipped
  bool held_ = false;
  std::uint64_t sequence_ = 0;  // the counter as this section made it
};

// `with write_lock: return body(section)` on the tree, for a body that returns a new reference
// or nullptr with an exception set; `how` and `after` as for frame::locked_section().
template <class How, class Body, class After = PyObject*>
PyObject* writer_section(TreeObject* tree, const char* method, How&& how, Body&& body,
                         After&& after = Py_None, bool changes_tree = true) {
  WriterSection section(tree, method, changes_tree);
  if (!section.enter(how)) return nullptr;
  PyObject* done = body(section);
  return frame::result_after_block(section.leave(), done, after);
}

}  // namespace spanrest
