// Read throughput and retry share of the free-block tree's walkers under one writer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "orvane/memory/spanrest/free_block_tree.hpp"

using namespace spanrest;

int main() {
  FreeBlockTree tree({[](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }});
  std::mutex big_lock;
  std::uintptr_t id = 1;
  for (std::uint64_t s = 0; s < 100000; s += 2) {
    tree.link(tree.allocate_node(s, reinterpret_cast<void*>(id++)));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0}, retries{0}, valid{0};
  auto reader = [&](unsigned seed) {
    std::mt19937_64 rng(seed);
    long a = 0, r = 0, v = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      std::uint64_t want = rng() % 100000;
      for (int attempt = 0; attempt < 100; ++attempt) {
        ++a;
        std::unique_lock<std::mutex> held(big_lock);
        std::uint64_t start = tree.read_begin();
        if (start & 1) {
          ++r;
          continue;
        }
        tree.enter_walk();
        held.unlock();
        RBNode* node = nullptr;
        bool ok = tree.walk_best_fit(want, &node);
        tree.leave_walk();
        held.lock();
        if (ok && tree.read_valid(start)) {
          ++v;
          break;
        }
        ++r;
      }
    }
    attempts += a;
    retries += r;
    valid += v;
  };
  std::vector<std::thread> readers;
  for (unsigned i = 0; i < 4; ++i) readers.emplace_back(reader, i + 1);
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t k = 1;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1000)) {
    {
      std::lock_guard<std::mutex> held(big_lock);
      tree.begin_write();
      tree.link(tree.allocate_node(k, reinterpret_cast<void*>(id++)));
      tree.end_write();
    }
    {
      std::lock_guard<std::mutex> held(big_lock);
      tree.begin_write();
      RBNode* n = tree.find_node(k);
      if (n != nullptr) tree.delete_node(n);
      tree.end_write();
    }
    k = (k + 2) % 100000;
  }
  stop = true;
  for (auto& t : readers) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.0f valid reads/s, %.1f%% of %ld attempts retried\n", valid.load() / secs,
              100.0 * retries.load() / (attempts.load() ? attempts.load() : 1), attempts.load());
  RBNode* detached = tree.detach_all();
  tree.reclaim_now();
  while (detached != nullptr) {
    RBNode* following = detached->next;
    tree.free_record(detached);
    detached = following;
  }
  return 0;
}
