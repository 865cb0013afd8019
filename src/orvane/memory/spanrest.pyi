"""Native intrusive red-black tree of free memory blocks, keyed by size."""

import math as math
import threading as threading
import time as time
from types import GenericAlias
from typing import Any as Any, Dict as Dict, Generic, List as List, Optional as Optional, Tuple as Tuple, type_check_only
from typing_extensions import NotRequired, Self, TypedDict, TypeVar, disjoint_base

from orvane.memory.memory_block import MemoryBlock as MemoryBlock
from orvane.memory.synchrel import AtomicCounter as AtomicCounter

ATOMIC_AVAILABLE: bool

# The tree holds any object as a block and hands back the one it was given; a tree written
# without a type argument holds MemoryBlock.
_Block = TypeVar("_Block", default=MemoryBlock)

@type_check_only
class TreeStats(TypedDict):
    """`FastRedBlackTree.get_stats()`: counts since construction or the last `clear()`
    (a typing-only name: import it under `if TYPE_CHECKING:`)."""

    total_blocks: int
    total_insertions: int
    total_deletions: int
    total_searches: int
    bucket_hits: int
    tree_hits: int
    operation_count: int
    circuit_breaker_trips: NotRequired[int]
    """Present, as 0, once `reset_circuit_breaker()` has run."""
    node_count: int
    """The blocks held, blocks of equal size included."""
    height: int
    sampled_operations: int
    is_valid: bool

@disjoint_base
class FastRedBlackTree(Generic[_Block]):
    """Free blocks by size: best fit for a request, several blocks per size.

    One writer at a time (insert, delete, remove_ge, clear); finders read without waiting for
    it. `FastRedBlackTree[MyBlock]()` types a tree of your own block type.
    """

    def __new__(cls, sample_rate: int = 100) -> Self:
        """`sample_rate`: every n-th insert is counted in `get_stats()['sampled_operations']` (0: none)."""
    @staticmethod
    def _sanitize_size(size: int) -> int: ...
    def insert(self, size: int, block: _Block) -> bool:
        """Add `block` under `size` (0 to 2**64 - 1); returns True."""
    def find_best_fit(self, size: int, alignment: int = 1) -> Optional[_Block]:
        """The block of the smallest size >= `size`, left in the tree; None when none fits.
        `alignment` is not used."""
    def find_all_exact(self, size: int) -> List[_Block]:
        """A new list of the blocks held under exactly `size`: the first one `find_best_fit` would
        give, then the others, newest first."""
    def delete(self, size: int, block: _Block) -> bool:
        """Remove the first block equal (`==`) to `block` from under `size`; False when there is none."""
    def remove_ge(self, size: int) -> tuple[int, _Block] | tuple[None, None]:
        """Take out the best-fit block for `size`: (its size, the block), or (None, None)."""
    def get_stats(self) -> TreeStats:
        """A new dict of the tree's counters, its block count and height."""
    def size(self) -> int:
        """The number of blocks held."""
    def clear(self) -> None:
        """Remove every block and reset the counters."""
    def get_size_distribution(self) -> Dict[int, int]:
        """A new dict from each size held to its number of blocks."""
    def reset_circuit_breaker(self) -> None:
        """Set `operation_count` to 0 (and `circuit_breaker_trips`, which nothing else changes)."""
    def get_statistics(self) -> Dict[int, List[float]]:
        """Always a new empty dict: the tree keeps no timings."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...
