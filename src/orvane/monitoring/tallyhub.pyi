"""Running statistics (count, mean, variance, min, max) of numbered counters, for telemetry."""

import threading as threading
from typing import type_check_only

from typing_extensions import Self, TypedDict, disjoint_base

@type_check_only
class CounterStats(TypedDict):
    """`CounterAggregator.get_stats()` (a typing-only name: import it under `if TYPE_CHECKING:`).
    A counter without values has count 0, mean, variance and std 0.0, min inf and max -inf."""

    count: int
    mean: float
    variance: float
    """The population variance of the values."""
    std: float
    min: float
    max: float

@disjoint_base
class CounterAggregator:
    """`num_counters` counters, numbered from 0; each method holds the aggregator's lock."""

    def __new__(cls, num_counters: int = 1000) -> Self: ...
    def update(self, counter_id: int, value: float) -> None:
        """Add `value` to counter `counter_id` (IndexError when out of range)."""
    def get_stats(self, counter_id: int) -> CounterStats:
        """A new dict of the counter's statistics."""
    def reset(self, counter_id: int) -> None:
        """Forget the counter's values."""
    def reset_all(self) -> None:
        """Forget every counter's values."""
    def get_all_stats(self) -> list[tuple[int, CounterStats]]:
        """(counter id, statistics) for each counter holding values, in id order."""

def create_aggregator(num_counters: int = 1000) -> CounterAggregator:
    """A new `CounterAggregator(num_counters)`."""
