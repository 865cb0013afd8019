// The tree's sections: a writer's (or get_size_distribution's) under write_lock, and the
// holder recorded by a stats_lock section that may run Python code.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/frame.hpp"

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
// A body that is SectionBody::kNative skips the lock where nobody can tell
// (module_frame/lock_section.hpp): no section open, no fork since the lock was last checked,
// and the lock free and referenced by the tree alone. Such a body must run no Python code.
class WriterSection {
 public:
  WriterSection(TreeObject* tree, const char* method, bool changes_tree = true)
      : tree_(tree), method_(method), changes_tree_(changes_tree) {}
  WriterSection(const WriterSection&) = delete;
  WriterSection& operator=(const WriterSection&) = delete;
  // Skipped during forced unwinding at interpreter exit (module_frame/interpreter_lock.hpp).
  ~WriterSection() noexcept(false) {
    if (held_ && frame::may_touch_objects()) (void)leave();
  }
  [[nodiscard]] bool enter(frame::SectionBody body = frame::SectionBody::kAny);
  // Makes the counter even, then releases the lock; says how the caller goes on (a replaced lock
  // whose __exit__ swallows the exception lets it go on after the block).
  frame::BlockExit leave();
  // Whether the section is still the tree's one open section, checked after Python code that
  // the body ran; false with RuntimeError set otherwise, and then nothing the section found
  // before may be touched.
  [[nodiscard]] bool still_held() const;

 private:
  [[gnu::cold]] bool refuse(bool own_thread) const;

  TreeObject* tree_;
  const char* method_;  // named in the refusal
  bool changes_tree_;
  frame::LockSection lock_;  // real acquisition, unless skipped
  bool held_ = false;
  bool skipped_ = false;
  std::uint64_t sequence_ = 0;  // the counter as this section made it
};

}  // namespace spanrest
