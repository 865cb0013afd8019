#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tree_test_support.hpp"

namespace spanrest {
namespace {

using testing::counting_allocator;
using testing::live_records;
using testing::tag;
using testing::untag;

// Inserts, removes and looks up exactly as the extension does, against a sorted model.
class Harness {
 public:
  FreeBlockTree tree{counting_allocator()};
  std::map<std::uint64_t, std::vector<std::uintptr_t>> model;  // head first, then newest first

  void insert(std::uint64_t size, std::uintptr_t id) {
    tree.begin_write();
    RBNode* node = tree.allocate_node(size, tag(id));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(node) % kRecordAlign, 0u);  // one line a record
    tree.link(node);
    tree.end_write();
    auto& blocks = model[size];
    blocks.insert(blocks.empty() ? blocks.end() : blocks.begin() + 1, id);
  }

  // remove_ge: promotion when the head has a chain, else node removal.
  bool remove_ge(std::uint64_t size, std::uint64_t* got_size, std::uintptr_t* got_id) {
    tree.begin_write();
    RBNode* node = tree.find_best_fit_node(size);
    if (node == nullptr) {
      tree.end_write();
      EXPECT_EQ(model.lower_bound(size), model.end());
      return false;
    }
    *got_size = node->size.load();
    void* block = node->next != nullptr ? tree.promote(node) : tree.delete_node(node);
    *got_id = untag(block);
    tree.end_write();
    auto it = model.lower_bound(size);
    EXPECT_EQ(it->first, *got_size);
    EXPECT_EQ(it->second.front(), *got_id);
    it->second.erase(it->second.begin());
    if (it->second.empty()) model.erase(it);
    return true;
  }

  void check() {
    ASSERT_TRUE(tree.check_invariants());
    for (auto& [size, blocks] : model) {
      RBNode* head = tree.find_node(size);
      ASSERT_NE(head, nullptr);
      std::vector<std::uintptr_t> seen;
      for (RBNode* r = head; r != nullptr; r = r->next) seen.push_back(untag(r->block));
      ASSERT_EQ(seen, blocks);
    }
  }

  ~Harness() {
    testing::release_all(tree);
  }
};

TEST(FreeBlockTree, DocumentedShapes) {
  Harness h;
  for (std::uint64_t s : {10, 20, 30, 40, 50}) h.insert(s, s);
  RBNode* root = h.tree.root();
  EXPECT_EQ(root->size.load(), 20u);
  EXPECT_EQ(root->left.load()->size.load(), 10u);
  EXPECT_EQ(root->right.load()->size.load(), 40u);
  EXPECT_EQ(root->right.load()->left.load()->size.load(), 30u);
  EXPECT_EQ(root->right.load()->right.load()->size.load(), 50u);
  EXPECT_EQ(FreeBlockTree::compute_height(root), 3);

  Harness ascending;
  for (std::uint64_t s = 1; s <= 1000; ++s) ascending.insert(s, s);
  EXPECT_EQ(FreeBlockTree::compute_height(ascending.tree.root()), 17);

  Harness four;
  for (std::uint64_t s : {1, 2, 3, 4}) four.insert(s, s);
  RBNode* r = four.tree.root();
  EXPECT_EQ(r->size.load(), 2u);
  EXPECT_EQ(r->color, kBlack);
  EXPECT_EQ(r->right.load()->right.load()->color, kRed);
  std::uint64_t size;
  std::uintptr_t id;
  ASSERT_TRUE(four.remove_ge(1, &size, &id));
  EXPECT_EQ(four.tree.root()->size.load(), 3u);
  EXPECT_EQ(FreeBlockTree::compute_height(four.tree.root()), 2);
  four.check();
}

TEST(FreeBlockTree, UnsignedKeysAndChains) {
  Harness h;
  h.insert(1ull << 63, 1);
  h.insert(5, 2);
  h.insert(~0ull, 3);
  h.insert(5, 4);
  h.insert(5, 5);
  h.check();
  EXPECT_EQ(h.tree.find_best_fit_node(6)->size.load(), 1ull << 63);
  std::uint64_t size;
  std::uintptr_t id;
  ASSERT_TRUE(h.remove_ge(5, &size, &id));
  EXPECT_EQ(id, 2u);  // the head's block, then promotion of the newest entry
  ASSERT_TRUE(h.remove_ge(5, &size, &id));
  EXPECT_EQ(id, 5u);
  h.check();
}

TEST(FreeBlockTree, RandomSequencesKeepRedBlackProperties) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    Harness h;
    std::uintptr_t next_id = 0;
    for (int step = 0; step < 3000; ++step) {
      std::uint64_t size = rng() % 400;
      if (rng() % 3 != 0) {
        h.insert(size, next_id++);
      } else {
        std::uint64_t got;
        std::uintptr_t id;
        h.remove_ge(size, &got, &id);
      }
      if (step % 100 == 0) h.check();
    }
    h.check();
    // Drain in order: remove_ge(0) yields sizes in ascending order.
    std::uint64_t previous = 0, got;
    std::uintptr_t id;
    while (h.remove_ge(0, &got, &id)) {
      ASSERT_GE(got, previous);
      previous = got;
    }
    EXPECT_EQ(h.tree.root(), nullptr);
  }
}

TEST(FreeBlockTree, RecordsAreReleased) {
  long before = live_records.load();
  {
    Harness h;
    for (std::uint64_t s = 0; s < 500; ++s) h.insert(s % 50, s);
    std::uint64_t got;
    std::uintptr_t id;
    for (int i = 0; i < 200; ++i) h.remove_ge(i % 60, &got, &id);
    h.tree.reclaim_now();
    EXPECT_EQ(h.tree.retired_count(), 0u);
  }
  EXPECT_EQ(live_records.load(), before);
}

TEST(FreeBlockTree, DetachAllReleasesLeftRightChainHead) {
  Harness h;
  for (std::uint64_t s : {2, 1, 3}) h.insert(s, s * 10);
  h.insert(1, 11);
  h.tree.begin_write();
  std::vector<void*> blocks = testing::release_all(h.tree);
  h.tree.end_write();
  std::vector<std::uintptr_t> ids;
  for (void* b : blocks) ids.push_back(untag(b));
  EXPECT_EQ(ids, (std::vector<std::uintptr_t>{11, 10, 30, 20}));
  EXPECT_EQ(h.tree.root(), nullptr);
  h.model.clear();
}

TEST(FreeBlockTree, DetachAllIsAPostOrderOfEveryRecord) {
  Harness h;
  long before = live_records.load();
  // Enough sizes for several levels, with chains on some of them.
  for (std::uint64_t s = 0; s < 300; ++s) h.insert((s * 37) % 101, s);
  std::vector<void*> expected;
  auto post_order = [&](auto& self, const RBNode* n) -> void {
    if (n == nullptr) return;
    self(self, n->left.load());
    self(self, n->right.load());
    for (const RBNode* e = n->next; e != nullptr; e = e->next) expected.push_back(e->block);
    expected.push_back(n->block);
  };
  post_order(post_order, h.tree.root());
  std::vector<void*> blocks = testing::release_all(h.tree);
  EXPECT_EQ(blocks, expected);
  EXPECT_EQ(blocks.size(), 300u);
  EXPECT_EQ(h.tree.root(), nullptr);
  h.model.clear();
  h.tree.reclaim_now();
  h.tree.release_pool();
  EXPECT_EQ(live_records.load(), before);
}

std::multiset<std::uintptr_t> visited_blocks(const FreeBlockTree& tree) {
  std::multiset<std::uintptr_t> seen;
  tree.for_each_block([&](void* block) {
    seen.insert(untag(block));
    return 0;
  });
  return seen;
}

TEST(RecordPool, VisitsExactlyTheBlocksTheRecordsOwn) {
  Harness h;
  for (std::uint64_t s = 0; s < 400; ++s) h.insert(s % 37, s);
  std::uint64_t got;
  std::uintptr_t id;
  for (int i = 0; i < 150; ++i) h.remove_ge((i * 7) % 40, &got, &id);
  std::multiset<std::uintptr_t> expected;
  for (auto& [size, blocks] : h.model) expected.insert(blocks.begin(), blocks.end());
  EXPECT_EQ(visited_blocks(h.tree), expected);  // neither retired nor free records count
  // Detached records still own their blocks until each is freed.
  RBNode* list = h.tree.detach_all();
  h.tree.reclaim_now();
  EXPECT_EQ(visited_blocks(h.tree), expected);
  expected.erase(expected.find(untag(list->block)));
  RBNode* rest = list->next;
  h.tree.free_record(list);
  EXPECT_EQ(visited_blocks(h.tree), expected);
  while (rest != nullptr) {
    RBNode* next = rest->next;
    h.tree.free_record(rest);
    rest = next;
  }
  EXPECT_TRUE(visited_blocks(h.tree).empty());
  h.model.clear();
  // A visitor's non-zero result stops the walk and is returned.
  h.insert(5, 1);
  h.insert(6, 2);
  int calls = 0;
  EXPECT_EQ(h.tree.for_each_block([&](void*) { return ++calls == 1 ? 7 : 0; }), 7);
  EXPECT_EQ(calls, 1);
}

TEST(RecordPool, FreedRecordsAreReusedAndSlabsGoWithThePool) {
  long before = live_records.load();
  Harness h;
  for (std::uint64_t s = 0; s < 1000; ++s) h.insert(s * 3 % 101, s);
  long slabs = live_records.load() - before;
  EXPECT_GT(slabs, 1);
  EXPECT_LT(slabs, 10);  // one allocation per slab, not per record
  std::uint64_t got;
  std::uintptr_t id;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(h.remove_ge(0, &got, &id));
  EXPECT_EQ(live_records.load() - before, slabs);  // kept while a quarter is in use
  for (std::uint64_t s = 0; s < 600; ++s) h.insert(s % 13, s);
  EXPECT_EQ(live_records.load() - before, slabs);  // and reused
  // Shrunk fourfold and more, the tree gives back the slabs left without live records and
  // keeps every block.
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(h.remove_ge(0, &got, &id));
  EXPECT_LE(live_records.load() - before, 2);
  h.check();
  EXPECT_EQ(visited_blocks(h.tree).size(), 1u);
  for (std::uint64_t s = 0; s < 999; ++s) h.insert(s % 13, s);
  h.check();
  EXPECT_EQ(visited_blocks(h.tree).size(), 1000u);
  // A tree emptied by removals keeps at most its first, smallest slab, which it reuses.
  while (h.remove_ge(0, &got, &id)) {
  }
  EXPECT_LE(live_records.load() - before, 1);
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t s = 0; s < 10; ++s) h.insert(s, s);
    while (h.remove_ge(0, &got, &id)) {
    }
    EXPECT_EQ(live_records.load() - before, 1);
  }
  for (std::uint64_t s = 0; s < 1000; ++s) h.insert(s % 13, s);
  EXPECT_EQ(live_records.load() - before, slabs);
  // Random growth and shrinking: the pool's bookkeeping follows, and the collector's visit
  // sees exactly the blocks held.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 40; ++round) {
    std::size_t target = rng() % 3000;
    while (h.tree.records_in_use() < target) h.insert(rng() % 97, 5000 + rng() % 100000);
    while (h.tree.records_in_use() > target / 8 + 1 && h.remove_ge(rng() % 97, &got, &id)) {
    }
    std::multiset<std::uintptr_t> expected;
    for (auto& [size, blocks] : h.model) expected.insert(blocks.begin(), blocks.end());
    ASSERT_EQ(visited_blocks(h.tree), expected);
    h.check();
  }
  // release_pool keeps slabs while any record is in use, and frees them all once none is.
  long held = live_records.load();
  h.tree.release_pool();
  EXPECT_EQ(live_records.load(), held);
  testing::release_all(h.tree);
  h.model.clear();
  EXPECT_EQ(h.tree.records_in_use(), 0u);
  h.tree.release_pool();
  EXPECT_EQ(live_records.load(), before);
  h.insert(1, 1);  // a released pool starts again
  h.check();
}

TEST(RecordPool, ARetiredRecordIsNotReusedWhileAWalkerIsInside) {
  Harness h;
  for (std::uint64_t s : {10, 20, 30}) h.insert(s, s);
  RBNode* old = h.tree.find_node(20);
  h.tree.enter_walk();
  std::uint64_t got;
  std::uintptr_t id;
  ASSERT_TRUE(h.remove_ge(15, &got, &id));  // retires the record of 20
  EXPECT_EQ(h.tree.retired_count(), 1u);
  std::vector<RBNode*> fresh;
  for (int i = 0; i < 100; ++i) {
    h.insert(40 + static_cast<std::uint64_t>(i), 100 + static_cast<std::uintptr_t>(i));
    fresh.push_back(h.tree.find_node(40 + static_cast<std::uint64_t>(i)));
  }
  EXPECT_EQ(std::find(fresh.begin(), fresh.end(), old), fresh.end());
  EXPECT_EQ(old->size.load(), 20u);  // still what the walker may read
  h.tree.leave_walk();
  h.tree.begin_write();
  h.tree.end_write();  // no walker left: the retired record is free now
  EXPECT_EQ(h.tree.retired_count(), 0u);
  h.insert(7, 7);
  EXPECT_EQ(h.tree.find_node(7), old);
  h.check();
}

#if defined(__SANITIZE_ADDRESS__)
// Recycling keeps AddressSanitizer's eye on the contract: a walk that reaches a record after it
// went back to the pool is reported, as a read of freed memory was.
TEST(RecordPoolDeathTest, AFreeRecordIsPoisoned) {
  EXPECT_DEATH(
      {
        Harness h;
        h.insert(1, 1);
        const RBNode* record = h.tree.find_node(1);
        std::uint64_t got;
        std::uintptr_t id;
        h.remove_ge(0, &got, &id);
        h.tree.reclaim_now();
        std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(record->size.load()));
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace spanrest
