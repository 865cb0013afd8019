"""A full gc.collect() with one FastRedBlackTree holding 10^6 blocks against a gc.collect() with a
list holding the same blocks: the tree shows the collector every block, and the goal is that
doing so costs at most twice what the list costs. The sizes are random, so tree order is not
memory order; the blocks are inserted once in the order they were made and once shuffled, and
the list holds them in the same order. Each candidate is collected alone (the other holder
emptied), best of the rounds."""
import gc
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import ROUNDS  # noqa: E402

BLOCKS = 1_000_000


def collect_ns(rounds=ROUNDS):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter_ns()
        gc.collect()
        best = min(best, time.perf_counter_ns() - start)
    return best


def compare(shuffled):
    from orvane.memory.memory_block import MemoryBlock
    from orvane.memory.spanrest import FastRedBlackTree

    rng = random.Random(17)
    # Both holders exist before the blocks, as a pool's tree does: the collector's list of
    # objects then has each holder before what it holds.
    tree = FastRedBlackTree()
    holder = []
    made = [MemoryBlock() for _ in range(BLOCKS)]
    order = list(range(BLOCKS))
    if shuffled:
        rng.shuffle(order)
    holder.extend(made[i] for i in order)
    del made, order
    gc.collect()
    list_ns = collect_ns()
    for block in holder:
        tree.insert(rng.randrange(64, 1 << 30), block)
    del holder[:], block  # the tree alone holds the blocks now
    gc.collect()
    tree_ns = collect_ns()
    tree.clear()
    return tree_ns, list_ns


def run(report, noop=None):
    gc.collect()
    empty_ns = collect_ns()
    for shuffled in (False, True):
        tree_ns, list_ns = compare(shuffled)
        order = "shuffled order" if shuffled else "creation order"
        report.add(f"gc.collect(), tree of 10^6 blocks inserted in {order}", tree_ns,
                   "gc.collect(), list of the same blocks in that order", list_ns, "<= 2x", limit=2.0)
    report.note(f"gc.collect() with neither holder: {empty_ns / 1e6:.1f} ms (included in both columns above).")


if __name__ == "__main__":
    from harness import Report

    r = Report()
    run(r)
    print(r.markdown())
