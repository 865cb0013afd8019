// The free-block tree's native core: a red-black tree of records keyed by unsigned 64-bit
// size, with same-size chains, a sequence counter for readers that take no lock, and deferred
// release of unlinked records. It knows nothing of the interpreter: a block is an opaque
// pointer that the caller owns through the record.
//
// Concurrency contract
//  - Writers are serialised by the caller and change the tree only while holding the caller's
//    big lock (the interpreter lock). A writer brackets every change with begin_write() /
//    end_write(): the sequence counter is odd in between, even otherwise.
//  - Readers walk the tree (walk_exact / walk_best_fit) without that lock, concurrently with a
//    writer. What they follow (root, left, right, size) is std::atomic: writers store links with
//    release, walkers load them with acquire. That pairing replaces the fences of the classic
//    seqlock: if a walk read any link that a writer stored after making the counter odd, the
//    writer's odd counter store happens-before the reader's second counter read, which therefore
//    differs from the first (read_valid). On x86 both orders cost the same as relaxed accesses,
//    and ThreadSanitizer can check them, which it cannot do for standalone fences.
//  - A walk is bounded by kMaxWalk steps, so a walk through a tree being rebuilt never loops.
//  - The module's finders walk with the interpreter lock held and register nowhere; only the
//    native tests and the bench probe walk without it, as a build without that lock will.
//  - A walker registers in `walkers_` while it still holds the big lock (enter_walk) and leaves
//    with release order after its walk (leave_walk). Records unlinked by a writer are retired
//    and freed only when a writer holding the big lock sees no walker: a walker that registers
//    later takes the big lock first, so it can no longer reach the retired records, and an
//    acquire read of `walkers_` == 0 orders every earlier walk before the free.
//  - Chains (`next`) and blocks are read only with the big lock held; walkers never touch them.
//  - Records come from slabs that the tree owns (a per-tree pool) and go back to its free list
//    instead of the heap. Putting a record back on the free list counts as freeing it above, so
//    a record that a walker may still be on is never reused under it. A slab goes back to the
//    allocator only when every record in it is on the free list (a tree emptied or shrunk by
//    removals), or with the tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace spanrest {

enum Color : std::int32_t { kRed = 0, kBlack = 1 };

// A cache line. Records lie on line boundaries, one line each: a walk reads one line per level,
// and the fix-ups find `parent` and `color` in the line the walk brought in. With the
// allocator's 16-byte alignment alone, most records would straddle two lines (design note 18).
inline constexpr std::size_t kRecordAlign = 64;

struct alignas(kRecordAlign) RBNode {
  std::atomic<RBNode*> left;       // smaller sizes; followed by walkers
  std::atomic<RBNode*> right;      // larger sizes; followed by walkers
  std::atomic<std::uint64_t> size; // the key; read by walkers
  RBNode* parent;                  // writers only; null for the root and for chain entries
  std::int32_t color;              // writers only
  std::uint32_t slot;              // where it lies in its slab (pool bookkeeping, writers only)
  void* block;                     // owned by the caller through this record; null while the
                                   // record is free or retired
  RBNode* next;                    // same-size chain, newest entry first; also links retired
                                   // and free records
};

// A red-black tree of 2^64 distinct keys is at most 2 * 64 levels deep.
inline constexpr int kMaxWalk = 128;

// Where the record slabs come from.
struct NodeAllocator {
  void* (*allocate)(std::size_t);
  void (*release)(void*);
};

// A run of records in one allocation: this header on a line of its own, the records after it.
// Records [0, used) have been handed out at least once: each is linked, detached, retired or on
// the free list; the rest were never touched. `live` counts those not on the free list: a slab
// without any is skipped by the collector's visit and may be given back.
struct alignas(kRecordAlign) RecordSlab {
  RecordSlab* next;  // the slab allocated before this one
  void* memory;      // what the allocator returned; the header lies at its first line boundary
  std::uint32_t capacity;
  std::uint32_t used;
  std::uint32_t live;
  RBNode* records() noexcept { return reinterpret_cast<RBNode*>(this + 1); }
  const RBNode* records() const noexcept { return reinterpret_cast<const RBNode*>(this + 1); }
};
static_assert(sizeof(RecordSlab) == kRecordAlign);
static_assert(sizeof(RBNode) == kRecordAlign, "a record is one line");

class FreeBlockTree {
 public:
  explicit FreeBlockTree(NodeAllocator allocator) noexcept : alloc_(allocator) {}
  FreeBlockTree(const FreeBlockTree&) = delete;
  FreeBlockTree& operator=(const FreeBlockTree&) = delete;
  ~FreeBlockTree();

  // --- sequence counter -------------------------------------------------------------------
  std::uint64_t sequence() const noexcept { return seq_.load(std::memory_order_relaxed); }
  void begin_write() noexcept;
  // Makes the counter even again and frees retired records if no walker is inside; when that
  // leaves no record in use, keeps at most the first, smallest slab of the pool; when it leaves
  // fewer than a quarter of shrink_mark_ in use, gives back the slabs left without any.
  void end_write() noexcept;

  // Reader side: read_begin() gives the counter to validate against; read_valid() tells
  // whether the walk made since read_begin() saw a stable tree.
  std::uint64_t read_begin() const noexcept;
  bool read_valid(std::uint64_t start) const noexcept;

  // --- walks (safe concurrently with a writer; results valid only if read_valid) -----------
  // Each returns false when the walk exceeded kMaxWalk steps (an invalid attempt).
  bool walk_exact(std::uint64_t size, RBNode** out) const noexcept;
  bool walk_best_fit(std::uint64_t size, RBNode** out) const noexcept;
  // Brackets a walk: enter_walk() with the big lock held, leave_walk() when the walk is done.
  void enter_walk() const noexcept;
  void leave_walk() const noexcept;

  // --- writer operations (between begin_write and end_write) -------------------------------
  RBNode* root() const noexcept { return root_.load(std::memory_order_relaxed); }
  RBNode* find_node(std::uint64_t size) const noexcept;        // exact head or null
  RBNode* find_best_fit_node(std::uint64_t size) const noexcept;
  // A new record (red, unlinked) holding `block`, which must not be null; null when no record
  // is free and a new slab cannot be allocated.
  RBNode* allocate_node(std::uint64_t size, void* block) noexcept;
  // Links a new record: after the head of its size, or into the tree with the insert fix-up.
  void link(RBNode* node) noexcept;
  // Replaces the head's block by its newest chain entry's; returns the head's old block.
  void* promote(RBNode* head) noexcept;
  // Unlinks the chain entry after `prev`; returns its block. The record is retired.
  void* unlink_after(RBNode* prev) noexcept;
  // Removes a head without chain from the tree; returns its block. The record is retired.
  void* delete_node(RBNode* z) noexcept;
  // Detaches every record (the tree becomes empty) and returns them as one list linked through
  // `next`, in release order: left subtree, right subtree, the chain from the head's `next` on,
  // then the head. Needs no memory, so it cannot fail. The records stay allocated, and walkers
  // that started earlier may still be on them: free them with free_record() after reclaim_now().
  RBNode* detach_all() noexcept;
  // Frees one detached record and returns the block it held.
  void* free_record(RBNode* node) noexcept;
  // Gives the slabs back to the allocator once every record is free (after detach_all and
  // free_record of each, for instance); otherwise does nothing.
  void release_pool() noexcept;

  // --- the blocks the records own ----------------------------------------------------------
  // Calls visit(block) for the block of every record that owns one (linked, chained or
  // detached and not yet freed), slab after slab in memory order, not tree order (design note
  // 18); stops at and returns the first non-zero result. ahead(block) is called kVisitAhead
  // records before visit(block), for the caller to prefetch what visit will touch. Allocates
  // nothing; with the big lock held.
  static constexpr std::uint32_t kVisitAhead = 16;
  template <class Visit, class Ahead>
  int for_each_block(Visit&& visit, Ahead&& ahead) const {
    for (const RecordSlab* slab = slabs_; slab != nullptr; slab = slab->next) {
      if (slab->live == 0) continue;
      const RBNode* records = slab->records();
      const std::uint32_t used = slab->used;
      for (std::uint32_t i = 0; i < used && i < kVisitAhead; ++i) {
        if (void* block = records[i].block) ahead(block);
      }
      for (std::uint32_t i = 0; i < used; ++i) {
        if (i + kVisitAhead < used) {
          if (void* later = records[i + kVisitAhead].block) ahead(later);
        }
        if (void* block = records[i].block) {
          if (int rc = visit(block)) return rc;
        }
      }
    }
    return 0;
  }
  template <class Visit>
  int for_each_block(Visit&& visit) const {
    return for_each_block(visit, [](void*) {});
  }

  // --- maintenance and inspection (writer or quiescent tree) -------------------------------
  void rotate_left(RBNode* x) noexcept;
  void rotate_right(RBNode* x) noexcept;
  void fixup_insert(RBNode* z) noexcept;
  void transplant(RBNode* u, RBNode* v) noexcept;
  void fixup_delete(RBNode* x, RBNode* p) noexcept;
  static RBNode* minimum(RBNode* node) noexcept;
  static std::int32_t compute_height(const RBNode* node) noexcept;
  // Red-black properties, key order and parent links; true when all hold.
  bool check_invariants() const noexcept;
  // Waits until no walker is inside, then frees every retired record. Called with the big lock
  // held, so no new walker can register meanwhile and the wait is bounded by the walks in
  // progress.
  void reclaim_now() noexcept;
  std::size_t retired_count() const noexcept { return retired_count_; }
  // Records handed out and not yet freed: linked, chained, detached or retired.
  std::size_t records_in_use() const noexcept { return in_use_; }

 private:
  void retire(RBNode* node) noexcept;
  void free_retired() noexcept;
  void recycle(RBNode* node) noexcept;
  RBNode* take_record(std::uint32_t* slot) noexcept;
  [[gnu::noinline]] RBNode* take_from_new_slab(std::uint32_t* slot) noexcept;
  void trim_pool() noexcept;
  void release_empty_slabs() noexcept;
  static RecordSlab* slab_of(RBNode* node) noexcept {
    return reinterpret_cast<RecordSlab*>(node - node->slot) - 1;
  }
  void release_slabs() noexcept;
  void free_slab(RecordSlab* slab) noexcept;

  NodeAllocator alloc_;
  std::atomic<RBNode*> root_{nullptr};
  std::atomic<std::uint64_t> seq_{0};
  mutable std::atomic<std::int64_t> walkers_{0};
  RBNode* retired_ = nullptr;  // unlinked records awaiting a moment without walkers, via `next`
  std::size_t retired_count_ = 0;
  RBNode* free_ = nullptr;     // records ready for reuse, via `next`
  RecordSlab* slabs_ = nullptr;  // newest first; its `used` grows until it is full
  std::size_t in_use_ = 0;
  // Records in use when slabs were last added or given back: once fewer than a quarter of that
  // are, the slabs left without any are given back (so each such pass follows a fourfold
  // shrink, and their cost stays in proportion to the removals).
  std::size_t shrink_mark_ = 0;
};

}  // namespace spanrest
