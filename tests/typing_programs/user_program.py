# pyright: strict
"""A user's program against the installed stubs: mypy --strict and pyright find no error, and it
runs."""
from __future__ import annotations

from typing import TYPE_CHECKING

from orvane.gpu import vramwise
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree
from orvane.memory.synchrel import AtomicCounter, LockFreeStatistics, PerformanceTimer
from orvane.monitoring.tallyhub import CounterAggregator, create_aggregator
from orvane.plugins.analyzer import tasksift

if TYPE_CHECKING:
    from orvane.memory.spanrest import TreeStats
    from orvane.memory.synchrel import StatisticsSnapshot
    from orvane.monitoring.tallyhub import CounterStats


class Block:
    def __init__(self, size: int) -> None:
        self.size = size


def pool() -> int:
    tree = FastRedBlackTree[Block](sample_rate=10)
    tree.insert(64, Block(64))
    tree.insert(128, Block(128))
    best = tree.find_best_fit(32)
    total = best.size if best is not None else 0
    size, block = tree.remove_ge(100)
    if size is not None and block is not None:
        total += size + block.size
    total += sum(b.size for b in tree.find_all_exact(64))
    stats: TreeStats = tree.get_stats()
    height: int = stats["height"]
    valid: bool = stats["is_valid"]
    plain = FastRedBlackTree()  # no type argument: a tree of MemoryBlock
    plain.insert(8, MemoryBlock())
    found: MemoryBlock | None = plain.find_best_fit(1)
    return total + height + int(valid) + len(plain) + (found is not None)


def statistics() -> float:
    stats = LockFreeStatistics()
    timer = PerformanceTimer()
    timer.start()
    stats.record_allocation(256, True, 0, timer.elapsed_ns())
    snap: StatisticsSnapshot = stats.get_snapshot()
    n: int = snap["total_allocations"]
    ratio: str = snap["bucketed_allocation_ratio"]
    average: float = snap["average_allocation_time_ns"]
    counter = AtomicCounter(n)
    counter.increment()
    aggregator: CounterAggregator = create_aggregator(4)
    aggregator.update(0, timer.elapsed_us())
    latency: CounterStats = aggregator.get_stats(0)
    count: int = latency["count"]
    mean: float = latency["mean"]
    listed = [stats_of_one["max"] for _, stats_of_one in aggregator.get_all_stats()]
    return counter.load() + count + mean + average + len(ratio) + len(listed)


def analysis(code: str) -> int:
    cpu, mem, par, gpu, large, embarrassing, sequential = tasksift.score_indicators(code, None)
    n_cpu, n_mem, n_par, n_gpu, n_large = tasksift.normalize_scores(cpu, mem, par, gpu, large)
    numpy_s, pandas_s, sklearn_s = tasksift.score_framework_patterns(code)
    suitability = tasksift.calculate_gpu_suitability(n_gpu, n_large, n_cpu, True, "8.6")
    potential = tasksift.calculate_parallelization_potential(n_par, embarrassing, sequential, 0.0)
    return tasksift.determine_workload_pattern(
        n_cpu, n_mem, potential, suitability, n_gpu, numpy_s, pandas_s, sklearn_s, sequential,
        embarrassing, 0.6, 0.6, 0.7, 0.5, 0.5, 0.5, True)


def planning() -> int:
    estimate = vramwise.estimate_allocation_bytes((4096, 4096), 4, 1.1)
    code, chunk_bytes, passes, message = vramwise.decide_allocation_strategy(estimate, 2**30, 0.2, True)
    shapes = vramwise.compute_chunk_shapes((4096, 4096), 4, chunk_bytes) if code == 1 else [(4096, 4096)]
    return passes + len(shapes) + len(message)


if __name__ == "__main__":
    print(pool(), statistics(), analysis("import numpy as np\nx = np.zeros(10)\n"), planning())
