"""Synchronization primitives for the memory layer: atomic counters, a versioned slot, a stack,
allocation statistics and a nanosecond timer."""

import logging
import threading as threading
import time as time
from typing import Generic as Generic, Optional as Optional, TypeVar as TypeVar, type_check_only
from typing_extensions import Self, TypedDict, disjoint_base

logger: logging.Logger
CYTHON_ATOMICS_AVAILABLE: bool
_counter_api: object  # the native AtomicCounter for other extension modules

@disjoint_base
class AtomicCounter:
    """A signed 64-bit counter; every operation is one atomic instruction, no lock."""

    def __new__(cls, initial_value: int = 0) -> Self: ...
    def load(self) -> int:
        """The current value."""
    def store(self, value: int) -> None:
        """Set the value."""
    def increment(self, delta: int = 1) -> int:
        """Add `delta` (wrapping at 64 bits); returns the new value."""
    def decrement(self, delta: int = 1) -> int:
        """Subtract `delta` (wrapping at 64 bits); returns the new value."""
    def compare_and_swap(self, expected: int, new_value: int) -> bool:
        """Set `new_value` if the value is `expected`; returns whether it did."""
    def fetch_and_add(self, delta: int) -> int:
        """Add `delta`; returns the value before."""
    def py_load(self) -> int:
        """Alias of `load`."""
    def py_store(self, value: int) -> None:
        """Alias of `store`."""
    def py_increment(self, delta: int = 1) -> int:
        """Alias of `increment`."""
    def py_decrement(self, delta: int = 1) -> int:
        """Alias of `decrement`."""
    def py_compare_and_swap(self, expected: int, new_value: int) -> bool:
        """Alias of `compare_and_swap`."""
    def py_fetch_and_add(self, delta: int) -> int:
        """Alias of `fetch_and_add`."""

@disjoint_base
class AtomicPointer:
    """A slot holding one object, with a version that every store advances."""

    def __new__(cls, initial_value: object = None) -> Self: ...
    def load(self) -> Optional[object]:
        """The object held (None when empty)."""
    def store(self, value: object) -> None:
        """Hold `value` and advance the version."""
    def compare_and_swap(self, expected: object, new_value: object) -> bool:
        """Hold `new_value` if the slot holds the very object `expected` (identity, not `==`)."""
    def get_version(self) -> int:
        """How many times the slot was changed, for ABA detection."""

@disjoint_base
class LockFreeStack:
    """A last-in first-out stack; `size()` reads an atomic count without the lock."""

    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    def push(self, item: object) -> None:
        """Put `item` on top."""
    def pop(self) -> Optional[object]:
        """Take the top item; None when the stack is empty."""
    def is_empty(self) -> bool:
        """Whether the stack holds no item."""
    def size(self) -> int:
        """The number of items (approximate while other threads push or pop)."""

@type_check_only
class StatisticsSnapshot(TypedDict):
    """`LockFreeStatistics.get_snapshot()` (a typing-only name: import it under
    `if TYPE_CHECKING:`)."""

    total_allocations: int
    total_deallocations: int
    current_allocations: int
    bytes_allocated: int
    bytes_reserved: int
    peak_allocations: int
    peak_bytes_allocated: int
    bucketed_allocations: int
    fallback_allocations: int
    bucketed_allocation_ratio: str
    """Bucketed over all allocations as a percentage with one decimal, e.g. "66.7%"."""
    alignment_padding_bytes: int
    average_allocation_time_ns: float
    average_deallocation_time_ns: float
    allocation_mode: str

@disjoint_base
class LockFreeStatistics:
    """Allocation statistics in atomic counters: any number of threads record at once."""

    total_allocations: AtomicCounter
    total_deallocations: AtomicCounter
    current_allocations: AtomicCounter
    bytes_allocated: AtomicCounter
    bytes_reserved: AtomicCounter
    peak_allocations: AtomicCounter
    peak_bytes_allocated: AtomicCounter
    bucketed_allocations: AtomicCounter
    fallback_allocations: AtomicCounter
    alignment_padding_bytes: AtomicCounter
    total_allocation_time_ns: AtomicCounter
    total_deallocation_time_ns: AtomicCounter
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    def record_allocation(self, size: int, is_bucketed: bool = True, padding: int = 0, time_ns: int = 0) -> None:
        """Count an allocation of `size` bytes (from a bucket or not, with `padding` bytes of
        alignment, taking `time_ns`)."""
    def record_deallocation(self, size: int, time_ns: int = 0) -> None:
        """Count a deallocation of `size` bytes taking `time_ns`."""
    def py_record_allocation(self, size: int, is_bucketed: bool, padding: int = 0, time_ns: int = 0) -> None:
        """`record_allocation` with `is_bucketed` required; also updates the internal counters."""
    def py_record_deallocation(self, size: int, time_ns: int = 0) -> None:
        """`record_deallocation`; also updates the internal counters."""
    def _update_peaks(self, current_allocs: int, current_bytes: int) -> None: ...
    def get_snapshot(self) -> StatisticsSnapshot:
        """A new dict of every count, the bucketed ratio and the average times (no lock: the
        counters are read one after another)."""
    def reset(self) -> None:
        """Set every count to zero."""

@disjoint_base
class PerformanceTimer:
    """A monotonic timer: `start()`, then read the time elapsed since."""

    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    def start(self) -> None:
        """Start (or restart) timing."""
    def elapsed_ns(self) -> int:
        """Nanoseconds since `start()`."""
    def elapsed_us(self) -> float:
        """Microseconds since `start()`."""
    def elapsed_ms(self) -> float:
        """Milliseconds since `start()`."""

class AtomicCounterWrapper:
    """A Python-level class around `AtomicCounter`, kept for older callers."""

    _counter: AtomicCounter
    def __init__(self, initial_value: int = 0) -> None: ...
    def load(self) -> int: ...
    def store(self, value: int) -> None: ...
    def increment(self, delta: int = 1) -> int: ...
    def decrement(self, delta: int = 1) -> int: ...
    def compare_and_swap(self, expected: int, new_value: int) -> bool: ...
    def fetch_and_add(self, delta: int) -> int: ...
