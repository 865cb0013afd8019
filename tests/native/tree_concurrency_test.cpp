// One writer changes the tree while readers walk it with the sequence-counter protocol, as the
// extension's finders do, while removed records are recycled from the tree's pool; a mutex stands for the interpreter lock, which the writer holds while
// it changes the tree and which a reader holds while it registers and validates. Run under ThreadSanitizer, this checks that the protocol is free of
// data races; under AddressSanitizer, that no walk touches a freed record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tree_test_support.hpp"

namespace spanrest {
namespace {

using testing::counting_allocator;
using testing::tag;

TEST(FreeBlockTreeConcurrency, ReadersValidateAgainstOneWriter) {
  FreeBlockTree tree(counting_allocator());
  std::mutex big_lock;
  std::atomic<bool> stop{false};
  std::atomic<long> valid_reads{0}, invalid_reads{0};

  auto reader = [&](unsigned seed) {
    std::mt19937_64 rng(seed);
    while (!stop.load(std::memory_order_relaxed)) {
      std::uint64_t want = rng() % 2000;
      std::unique_lock<std::mutex> held(big_lock);
      std::uint64_t start = tree.read_begin();
      if (start & 1) {
        held.unlock();
        std::this_thread::yield();
        continue;
      }
      RBNode* node = nullptr;
      std::uint64_t found_size = 0;
      tree.enter_walk();
      held.unlock();
      bool walked = tree.walk_best_fit(want, &node);
      if (walked && node != nullptr) found_size = node->size.load(std::memory_order_relaxed);
      RBNode* exact = nullptr;
      bool walked_exact = tree.walk_exact(want, &exact);
      std::uint64_t exact_size = exact ? exact->size.load(std::memory_order_relaxed) : want;
      tree.leave_walk();
      held.lock();
      if (walked && walked_exact && tree.read_valid(start)) {
        valid_reads.fetch_add(1, std::memory_order_relaxed);
        if (node != nullptr) {
          EXPECT_GE(found_size, want);
        }
        EXPECT_EQ(exact_size, want);
      } else {
        invalid_reads.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };

  std::vector<std::thread> readers;
  for (unsigned i = 0; i < 3; ++i) readers.emplace_back(reader, 100 + i);

  std::mt19937_64 rng(1);
  std::uintptr_t id = 0;
  for (int step = 0; step < 20000; ++step) {
    std::uint64_t size = rng() % 2000;
    std::lock_guard<std::mutex> held(big_lock);
    tree.begin_write();
    // Phases of growth and of shrinking, so that the pool also gives slabs back under walkers.
    bool growing = (step / 2500) % 2 == 0;
    if (rng() % 4 < (growing ? 3u : 1u)) {
      tree.link(tree.allocate_node(size, tag(id++)));
    } else if (step % 1000 == 1) {
      // The collector's visit of every owned block, made with the big lock, races no walker.
      long owned = 0;
      tree.for_each_block([&](void*) { return ++owned, 0; });
      EXPECT_EQ(static_cast<std::size_t>(owned), tree.records_in_use() - tree.retired_count());
    } else if (RBNode* node = tree.find_best_fit_node(growing ? size : size / 8)) {
      if (node->next != nullptr) {
        tree.promote(node);
      } else {
        tree.delete_node(node);
      }
    }
    tree.end_write();
  }
  // On a loaded machine the readers may not have been scheduled while the writer ran; with the
  // tree quiet they validate at once, so wait (bounded) for one before stopping them.
  for (int waited = 0; waited < 10000 && valid_reads.load() == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  std::lock_guard<std::mutex> held(big_lock);
  EXPECT_TRUE(tree.check_invariants());
  EXPECT_GT(valid_reads.load(), 0);

  tree.begin_write();
  testing::release_all(tree);
  tree.end_write();
}

}  // namespace
}  // namespace spanrest
