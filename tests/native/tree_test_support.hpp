// Shared helpers for the free-block tree core tests: a counting allocator (of record slabs) and
// block tags.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane/memory/spanrest/free_block_tree.hpp"

namespace spanrest::testing {

inline std::atomic<long> live_records{0};

inline void* counting_alloc(std::size_t n) {
  live_records.fetch_add(1);
  return std::malloc(n);
}
inline void counting_free(void* p) {
  live_records.fetch_sub(1);
  std::free(p);
}
inline NodeAllocator counting_allocator() { return {counting_alloc, counting_free}; }

// Blocks are opaque to the core; the tests use small integers as tags.
inline void* tag(std::uintptr_t v) { return reinterpret_cast<void*>(v + 1); }
inline std::uintptr_t untag(void* p) { return reinterpret_cast<std::uintptr_t>(p) - 1; }

// Empties the tree as its owner does: detach every record, free them all, and hand back the
// blocks in release order.
inline std::vector<void*> release_all(FreeBlockTree& tree) {
  RBNode* list = tree.detach_all();
  tree.reclaim_now();
  std::vector<void*> blocks;
  while (list != nullptr) {
    RBNode* next = list->next;
    blocks.push_back(tree.free_record(list));
    list = next;
  }
  return blocks;
}

}  // namespace spanrest::testing
