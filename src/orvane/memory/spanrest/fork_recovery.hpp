// A tree as a forked child must see it: the at-fork handler, the numbering of the threads that
// enter sections, and the adoption of a tree whose locks a thread the child lacks may hold.
#pragma once

#include <Python.h>

#include <cstdint>

namespace spanrest {

struct TreeObject;

// Forks seen by this process: bumped in the child by the at-fork handler, so a tree whose
// lock_generation differs was last checked before a fork. Written only in a child that has one
// thread; read with the interpreter lock held.
extern std::uint64_t fork_generation;

// Registers (once per process, at exec) the fork handler that bumps fork_generation.
bool watch_forks();

// The tree as a forked child must see it, done by the child's first writer (and by a finder
// that meets an odd counter) in a new fork generation. write_lock may be held by a thread the
// child does not have, in a section that was recorded or in an acquire() that got the native
// lock but had not yet taken the interpreter lock back. Unless the section recorded on the tree
// is the forking thread's (it forked from Python code run by that section, and goes on here)
// or no section is recorded and the lock is free (its native lock can be taken at once), the
// tree gets a fresh write_lock and an even counter. A held lock with no section recorded is
// taken for a lost thread's, also when the forking thread took it through the lock object
// itself: nothing tells the two apart.
// A writer that the fork left behind was running Python code inside its section, which it does
// only with the tree in shape. False with an exception set when the new lock could not be made.
bool adopt_after_fork(TreeObject* tree);

// The same for stats_lock, done by the first get_stats or reset_circuit_breaker of a new fork
// generation: the lock stays unless a thread the child does not have holds it (a section of
// the forking thread goes on, as for write_lock). False with an exception set.
bool stats_lock_usable(TreeObject* tree);

// This thread's number: threads that enter a section are numbered in order, never reusing a
// number (unlike thread states and pthread ids), so a number recorded before a fork names the
// same thread in the child or none there.
std::uint64_t thread_number();

}  // namespace spanrest
