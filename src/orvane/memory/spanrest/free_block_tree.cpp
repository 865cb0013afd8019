#include "orvane/memory/spanrest/free_block_tree.hpp"

#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_POISON_RECORDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_POISON_RECORDS 1
#endif
#endif
#ifdef ORVANE_POISON_RECORDS
#include <sanitizer/asan_interface.h>
#endif

namespace spanrest {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Slabs grow from kFirstSlab records to kLargestSlab (4 KiB to 512 KiB of 64-byte records): a
// small tree costs one small slab, a large one few allocations.
constexpr std::uint32_t kFirstSlab = 64;
constexpr std::uint32_t kLargestSlab = 8192;

// Under AddressSanitizer a free record keeps only `color` and `slot` (the pool's bookkeeping),
// `block` (null, read by for_each_block) and `next` (the free list) addressable, so a walk that
// reaches a record after it was freed is still reported, as it was when records went back to
// the heap. A trimmed slab is poisoned whole until its records are handed out again.
#ifdef ORVANE_POISON_RECORDS
void poison_free_record(RBNode* n) noexcept {
  char* start = reinterpret_cast<char*>(n);
  char* block = reinterpret_cast<char*>(&n->color);
  char* after_next = reinterpret_cast<char*>(&n->next + 1);
  ASAN_POISON_MEMORY_REGION(start, static_cast<std::size_t>(block - start));
  ASAN_POISON_MEMORY_REGION(after_next, static_cast<std::size_t>(start + sizeof(RBNode) - after_next));
}
void unpoison_record(RBNode* n) noexcept { ASAN_UNPOISON_MEMORY_REGION(n, sizeof(RBNode)); }
void unpoison_slab(RecordSlab* s) noexcept {
  ASAN_UNPOISON_MEMORY_REGION(s->records(), std::size_t{s->capacity} * sizeof(RBNode));
}
void poison_slab(RecordSlab* s) noexcept {
  ASAN_POISON_MEMORY_REGION(s->records(), std::size_t{s->capacity} * sizeof(RBNode));
}
#else
void poison_free_record(RBNode*) noexcept {}
void unpoison_record(RBNode*) noexcept {}
void unpoison_slab(RecordSlab*) noexcept {}
void poison_slab(RecordSlab*) noexcept {}
#endif

// Writer-side accessors: the writer is the only one changing links, so its own loads may be
// relaxed; its stores are release so that walkers' acquire loads order them (see the header).
RBNode* left_of(const RBNode* n) noexcept { return n->left.load(kRelaxed); }
RBNode* right_of(const RBNode* n) noexcept { return n->right.load(kRelaxed); }
std::uint64_t size_of(const RBNode* n) noexcept { return n->size.load(kRelaxed); }
void set_left(RBNode* n, RBNode* v) noexcept { n->left.store(v, std::memory_order_release); }
void set_right(RBNode* n, RBNode* v) noexcept { n->right.store(v, std::memory_order_release); }

// Walker-side loads.
RBNode* walk_root(const std::atomic<RBNode*>& root) noexcept {
  return root.load(std::memory_order_acquire);
}
RBNode* walk_left(const RBNode* n) noexcept { return n->left.load(std::memory_order_acquire); }
RBNode* walk_right(const RBNode* n) noexcept { return n->right.load(std::memory_order_acquire); }
std::uint64_t walk_size(const RBNode* n) noexcept { return n->size.load(std::memory_order_acquire); }
bool is_black(const RBNode* n) noexcept { return n == nullptr || n->color == kBlack; }

}  // namespace

FreeBlockTree::~FreeBlockTree() {
  // Records still linked are the owner's business (it detaches them to release their blocks);
  // retired ones are only waiting for walkers, and no walker outlives the tree. Every record
  // lives in a slab, so giving the slabs back frees them all.
  release_slabs();
}

// --- sequence counter ---------------------------------------------------------------------

void FreeBlockTree::begin_write() noexcept {
  // Relaxed is enough: the writer's later link stores are release stores, which order this
  // odd value before them for any walker that reads one of them.
  seq_.store(seq_.load(kRelaxed) + 1, kRelaxed);
}

void FreeBlockTree::end_write() noexcept {
  // Release: every link store of this writer happens-before a reader's acquire load that
  // sees the new even value.
  seq_.store(seq_.load(kRelaxed) + 1, std::memory_order_release);
  if (retired_ != nullptr && walkers_.load(std::memory_order_acquire) == 0) {
    free_retired();
    // A tree shrunk by removals would otherwise keep the records of its largest size for good.
    if (in_use_ == 0) {
      trim_pool();
    } else if (in_use_ < shrink_mark_ / 4) {
      release_empty_slabs();
    }
  }
}

std::uint64_t FreeBlockTree::read_begin() const noexcept {
  // Acquire: a walk that starts after seeing an even value sees every link store of the
  // writers that made it even.
  return seq_.load(std::memory_order_acquire);
}

bool FreeBlockTree::read_valid(std::uint64_t start) const noexcept {
  // Acquire, paired with the writers' release link stores: see the contract in the header.
  return (start & 1) == 0 && seq_.load(std::memory_order_acquire) == start;
}

void FreeBlockTree::enter_walk() const noexcept {
  // Made with the big lock held: a writer that later holds that lock sees this registration.
  walkers_.fetch_add(1, kRelaxed);
}

void FreeBlockTree::leave_walk() const noexcept {
  // Release: the walk's loads happen-before the free of a writer that reads zero (acquire).
  walkers_.fetch_sub(1, std::memory_order_release);
}

// --- walks ----------------------------------------------------------------------------------

bool FreeBlockTree::walk_exact(std::uint64_t size, RBNode** out) const noexcept {
  RBNode* node = walk_root(root_);
  for (int steps = 0; node != nullptr; ++steps) {
    if (steps == kMaxWalk) return false;
    std::uint64_t key = walk_size(node);
    if (size == key) break;
    node = size < key ? walk_left(node) : walk_right(node);
  }
  *out = node;
  return true;
}

bool FreeBlockTree::walk_best_fit(std::uint64_t size, RBNode** out) const noexcept {
  RBNode* best = nullptr;
  std::uint64_t best_size = 0;
  RBNode* node = walk_root(root_);
  for (int steps = 0; node != nullptr; ++steps) {
    if (steps == kMaxWalk) return false;
    std::uint64_t key = walk_size(node);
    if (key >= size) {
      if (best == nullptr || key < best_size) {
        best = node;
        best_size = key;
      }
      node = walk_left(node);
    } else {
      node = walk_right(node);
    }
  }
  *out = best;
  return true;
}

// --- writer lookups -------------------------------------------------------------------------

RBNode* FreeBlockTree::find_node(std::uint64_t size) const noexcept {
  RBNode* node = root();
  while (node != nullptr) {
    std::uint64_t key = size_of(node);
    if (size == key) return node;
    node = size < key ? left_of(node) : right_of(node);
  }
  return nullptr;
}

RBNode* FreeBlockTree::find_best_fit_node(std::uint64_t size) const noexcept {
  RBNode* best = nullptr;
  for (RBNode* node = root(); node != nullptr;) {
    if (size_of(node) >= size) {
      if (best == nullptr || size_of(node) < size_of(best)) best = node;
      node = left_of(node);
    } else {
      node = right_of(node);
    }
  }
  return best;
}

// --- records --------------------------------------------------------------------------------

RBNode* FreeBlockTree::take_record(std::uint32_t* slot) noexcept {
  RBNode* node = free_;
  if (node != nullptr) [[likely]] {
    unpoison_record(node);
    free_ = node->next;
    *slot = node->slot;
    ++slab_of(node)->live;
    return node;
  }
  RecordSlab* slab = slabs_;
  if (slab != nullptr && slab->used < slab->capacity) [[likely]] {
    *slot = slab->used++;
    ++slab->live;
    node = &slab->records()[*slot];
    unpoison_record(node);  // a trimmed slab's records were poisoned
    return node;
  }
  return take_from_new_slab(slot);
}

RBNode* FreeBlockTree::take_from_new_slab(std::uint32_t* slot) noexcept {
  std::uint32_t capacity = slabs_ == nullptr ? kFirstSlab
                           : slabs_->capacity < kLargestSlab ? slabs_->capacity * 2
                                                             : kLargestSlab;
  // The allocator aligns to 16 bytes: room for the header to start on a line boundary.
  void* memory = alloc_.allocate(kRecordAlign - 1 + sizeof(RecordSlab) +
                                 std::size_t{capacity} * sizeof(RBNode));
  if (memory == nullptr) return nullptr;
  auto start = (reinterpret_cast<std::uintptr_t>(memory) + (kRecordAlign - 1)) & ~(kRecordAlign - 1);
  auto* slab = new (reinterpret_cast<void*>(start)) RecordSlab{slabs_, memory, capacity, 1, 1};
  slabs_ = slab;
  if (in_use_ + 1 > shrink_mark_) shrink_mark_ = in_use_ + 1;
  *slot = 0;
  return &slab->records()[0];
}

RBNode* FreeBlockTree::allocate_node(std::uint64_t size, void* block) noexcept {
  std::uint32_t slot;
  RBNode* node = take_record(&slot);
  if (node == nullptr) return nullptr;
  // A recycled record was last written by this writer or, before its retirement, read by
  // walkers that have all left (see the contract); a fresh one was never read.
  new (node) RBNode{};
  node->slot = slot;
  node->left.store(nullptr, kRelaxed);
  node->right.store(nullptr, kRelaxed);
  node->size.store(size, kRelaxed);
  node->parent = nullptr;
  node->color = kRed;
  node->block = block;
  node->next = nullptr;
  ++in_use_;
  return node;
}

void FreeBlockTree::recycle(RBNode* node) noexcept {
  node->block = nullptr;
  node->next = free_;
  free_ = node;
  --in_use_;
  --slab_of(node)->live;
  poison_free_record(node);
}

void FreeBlockTree::retire(RBNode* node) noexcept {
  // Its block has passed to the caller: from now on the record owns nothing.
  node->block = nullptr;
  node->next = retired_;
  retired_ = node;
  ++retired_count_;
}

void FreeBlockTree::free_retired() noexcept {
  while (retired_ != nullptr) {
    RBNode* next = retired_->next;
    recycle(retired_);
    retired_ = next;
  }
  retired_count_ = 0;
}

void FreeBlockTree::reclaim_now() noexcept {
  while (walkers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  free_retired();
}

void FreeBlockTree::release_pool() noexcept {
  if (in_use_ != 0) return;
  // Every record is on the free list, so no walker can be on one (they were freed only when
  // none could be): the slabs can go.
  release_slabs();
}

void FreeBlockTree::trim_pool() noexcept {
  // Every record is free, so no walker can be on one: the slabs can go. The first one
  // allocated stays, unused, if it is still the smallest kind, so that a tree that keeps going
  // from empty to a few blocks and back allocates nothing.
  if (slabs_ == nullptr) return;
  while (slabs_->next != nullptr) {
    RecordSlab* older = slabs_->next;
    free_slab(slabs_);
    slabs_ = older;
  }
  if (slabs_->capacity != kFirstSlab) {
    release_slabs();
    return;
  }
  poison_slab(slabs_);
  slabs_->used = 0;
  slabs_->live = 0;
  free_ = nullptr;
  shrink_mark_ = 0;
}

void FreeBlockTree::release_empty_slabs() noexcept {
  // Every record of a slab without live ones is on the free list, so no walker can be on one
  // (see trim_pool): drop those records from the free list, then the slabs.
  RBNode** link = &free_;
  while (RBNode* node = *link) {
    if (slab_of(node)->live == 0) {
      *link = node->next;
    } else {
      link = &node->next;
    }
  }
  for (RecordSlab** at = &slabs_; RecordSlab* slab = *at;) {
    if (slab->live == 0) {
      *at = slab->next;
      free_slab(slab);
    } else {
      at = &slab->next;
    }
  }
  shrink_mark_ = in_use_;
}

void FreeBlockTree::release_slabs() noexcept {
  shrink_mark_ = 0;
  free_ = nullptr;
  while (slabs_ != nullptr) {
    RecordSlab* next = slabs_->next;
    free_slab(slabs_);
    slabs_ = next;
  }
}

void FreeBlockTree::free_slab(RecordSlab* slab) noexcept {
  unpoison_slab(slab);  // the allocator may reuse the memory as it likes
  alloc_.release(slab->memory);
}

// --- insertion ------------------------------------------------------------------------------

void FreeBlockTree::link(RBNode* node) noexcept {
  std::uint64_t size = size_of(node);
  RBNode* r = root();
  if (r == nullptr) {
    node->color = kBlack;
    root_.store(node, std::memory_order_release);
    return;
  }
  // One descent serves both the exact lookup and the search for the insertion point: it stops
  // at the head of this size if there is one, otherwise at the future parent.
  RBNode* parent = nullptr;
  for (RBNode* cur = r; cur != nullptr;) {
    std::uint64_t key = size_of(cur);
    if (size == key) {
      node->next = cur->next;
      cur->next = node;
      return;
    }
    parent = cur;
    cur = size < key ? left_of(cur) : right_of(cur);
  }
  node->parent = parent;
  if (size < size_of(parent)) {
    set_left(parent, node);
  } else {
    set_right(parent, node);
  }
  fixup_insert(node);
}

void FreeBlockTree::rotate_left(RBNode* x) noexcept {
  RBNode* y = right_of(x);
  set_right(x, left_of(y));
  if (left_of(y) != nullptr) left_of(y)->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    root_.store(y, std::memory_order_release);
  } else if (x == left_of(x->parent)) {
    set_left(x->parent, y);
  } else {
    set_right(x->parent, y);
  }
  set_left(y, x);
  x->parent = y;
}

void FreeBlockTree::rotate_right(RBNode* x) noexcept {
  RBNode* y = left_of(x);
  set_left(x, right_of(y));
  if (right_of(y) != nullptr) right_of(y)->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    root_.store(y, std::memory_order_release);
  } else if (x == right_of(x->parent)) {
    set_right(x->parent, y);
  } else {
    set_left(x->parent, y);
  }
  set_right(y, x);
  x->parent = y;
}

void FreeBlockTree::fixup_insert(RBNode* z) noexcept {
  while (z->parent != nullptr && z->parent->color == kRed) {
    RBNode* p = z->parent;
    RBNode* g = p->parent;
    if (p == right_of(g)) {
      RBNode* u = left_of(g);
      if (u != nullptr && u->color == kRed) {
        p->color = kBlack;
        u->color = kBlack;
        g->color = kRed;
        z = g;
        continue;
      }
      if (z == left_of(p)) {
        z = p;
        rotate_right(z);
      }
      z->parent->color = kBlack;
      z->parent->parent->color = kRed;
      rotate_left(z->parent->parent);
    } else {
      RBNode* u = right_of(g);
      if (u != nullptr && u->color == kRed) {
        p->color = kBlack;
        u->color = kBlack;
        g->color = kRed;
        z = g;
        continue;
      }
      if (z == right_of(p)) {
        z = p;
        rotate_left(z);
      }
      z->parent->color = kBlack;
      z->parent->parent->color = kRed;
      rotate_right(z->parent->parent);
    }
  }
  root()->color = kBlack;
}

// --- removal --------------------------------------------------------------------------------

void* FreeBlockTree::promote(RBNode* head) noexcept {
  RBNode* replacement = head->next;
  head->next = replacement->next;
  void* old_block = head->block;
  head->block = replacement->block;
  // Chain entries are never reached by walkers, but free it the same deferred way.
  retire(replacement);
  return old_block;
}

void* FreeBlockTree::unlink_after(RBNode* prev) noexcept {
  RBNode* current = prev->next;
  prev->next = current->next;
  void* block = current->block;
  retire(current);
  return block;
}

RBNode* FreeBlockTree::minimum(RBNode* node) noexcept {
  while (left_of(node) != nullptr) node = left_of(node);
  return node;
}

void FreeBlockTree::transplant(RBNode* u, RBNode* v) noexcept {
  if (u->parent == nullptr) {
    root_.store(v, std::memory_order_release);
  } else if (u == left_of(u->parent)) {
    set_left(u->parent, v);
  } else {
    set_right(u->parent, v);
  }
  if (v != nullptr) v->parent = u->parent;
}

void* FreeBlockTree::delete_node(RBNode* z) noexcept {
  void* block = z->block;
  std::int32_t removed_color = z->color;
  RBNode* x;
  RBNode* xp;
  if (left_of(z) == nullptr) {
    x = right_of(z);
    xp = z->parent;
    transplant(z, right_of(z));
  } else if (right_of(z) == nullptr) {
    x = left_of(z);
    xp = z->parent;
    transplant(z, left_of(z));
  } else {
    RBNode* y = minimum(right_of(z));
    removed_color = y->color;
    x = right_of(y);
    if (y->parent != z) {
      xp = y->parent;
      transplant(y, right_of(y));
      set_right(y, right_of(z));
      if (right_of(y) != nullptr) right_of(y)->parent = y;
    } else {
      xp = y;
      if (x != nullptr) x->parent = y;
    }
    transplant(z, y);
    set_left(y, left_of(z));
    if (left_of(y) != nullptr) left_of(y)->parent = y;
    y->color = z->color;
  }
  if (removed_color == kBlack) fixup_delete(x, xp);
  retire(z);
  return block;
}

void FreeBlockTree::fixup_delete(RBNode* x, RBNode* p) noexcept {
  while (x != root() && is_black(x)) {
    if (x != left_of(p)) {
      RBNode* w = left_of(p);
      if (w->color == kRed) {
        w->color = kBlack;
        p->color = kRed;
        rotate_right(p);
        w = left_of(p);
      }
      if (is_black(left_of(w)) && is_black(right_of(w))) {
        w->color = kRed;
        x = p;
        p = x->parent;
        continue;
      }
      if (is_black(left_of(w))) {
        if (right_of(w) != nullptr) right_of(w)->color = kBlack;
        w->color = kRed;
        rotate_left(w);
        w = left_of(p);
      }
      w->color = p->color;
      p->color = kBlack;
      if (left_of(w) != nullptr) left_of(w)->color = kBlack;
      rotate_right(p);
      x = root();
      p = x->parent;
    } else {
      RBNode* w = right_of(p);
      if (w->color == kRed) {
        w->color = kBlack;
        p->color = kRed;
        rotate_left(p);
        w = right_of(p);
      }
      if (is_black(left_of(w)) && is_black(right_of(w))) {
        w->color = kRed;
        x = p;
        p = x->parent;
        continue;
      }
      if (is_black(right_of(w))) {
        if (left_of(w) != nullptr) left_of(w)->color = kBlack;
        w->color = kRed;
        rotate_right(w);
        w = right_of(p);
      }
      w->color = p->color;
      p->color = kBlack;
      if (right_of(w) != nullptr) right_of(w)->color = kBlack;
      rotate_left(p);
      x = root();
      p = x->parent;
    }
  }
  if (x != nullptr) x->color = kBlack;
}

RBNode* FreeBlockTree::detach_all() noexcept {
  RBNode* n = root();
  root_.store(nullptr, std::memory_order_release);
  if (n == nullptr) return nullptr;
  // The deepest node reached by going left where possible, right otherwise: the first node of
  // a post-order walk of x's subtree.
  auto deepest = [](RBNode* x) {
    for (;;) {
      if (left_of(x) != nullptr) {
        x = left_of(x);
      } else if (right_of(x) != nullptr) {
        x = right_of(x);
      } else {
        return x;
      }
    }
  };
  // Post-order through the parent links, so no memory is needed: a node is visited after both
  // subtrees, and only its own `next` is rewritten, never a link that the walk still follows.
  RBNode* first = nullptr;
  RBNode** tail = &first;
  for (n = deepest(n); n != nullptr;) {
    RBNode* parent = n->parent;
    RBNode* following = parent != nullptr && left_of(parent) == n && right_of(parent) != nullptr
                            ? deepest(right_of(parent))
                            : parent;
    *tail = n->next;  // the chain, already linked through `next`
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = n;
    n->next = nullptr;
    tail = &n->next;
    n = following;
  }
  return first;
}

void* FreeBlockTree::free_record(RBNode* node) noexcept {
  void* block = node->block;
  recycle(node);
  return block;
}

// --- inspection -----------------------------------------------------------------------------

std::int32_t FreeBlockTree::compute_height(const RBNode* node) noexcept {
  if (node == nullptr) return 0;
  std::int32_t l = compute_height(left_of(node));
  std::int32_t r = compute_height(right_of(node));
  return 1 + (l > r ? l : r);
}

bool FreeBlockTree::check_invariants() const noexcept {
  RBNode* r = root();
  if (r == nullptr) return true;
  if (r->color != kBlack || r->parent != nullptr) return false;
  struct Check {
    static int black_height(const RBNode* n, const RBNode* parent, const std::uint64_t* lo,
                            const std::uint64_t* hi) {
      if (n == nullptr) return 1;
      std::uint64_t k = size_of(n);
      if (n->parent != parent || (lo && k <= *lo) || (hi && k >= *hi)) return -1;
      if (n->color == kRed && (!is_black(left_of(n)) || !is_black(right_of(n)))) return -1;
      for (const RBNode* e = n->next; e != nullptr; e = e->next) {
        if (size_of(e) != k || e->parent || left_of(e) || right_of(e)) return -1;
      }
      int l = black_height(left_of(n), n, lo, &k);
      int rr = black_height(right_of(n), n, &k, hi);
      if (l < 0 || rr < 0 || l != rr) return -1;
      return l + (n->color == kBlack ? 1 : 0);
    }
  };
  return Check::black_height(r, nullptr, nullptr, nullptr) > 0;
}

}  // namespace spanrest
