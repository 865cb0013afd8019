"""GPU memory planning: allocation estimates, headroom, chunking and out-of-memory detection."""

import logging

logger: logging.Logger

def estimate_allocation_bytes(shape: tuple[int, ...], element_size: int, overhead_factor: float = 1.0) -> int:
    """Bytes an array of `shape` and `element_size` needs, times `overhead_factor`."""
def calculate_safe_limit(available_bytes: int, headroom_ratio: float) -> int:
    """The part of `available_bytes` left after keeping `headroom_ratio` of it free."""
def decide_allocation_strategy(
    requested_bytes: int, available_bytes: int, headroom_ratio: float, is_chunkable: object
) -> tuple[int, int, int, str]:
    """(code, chunk size in bytes, number of passes, message): code 0 fits at once, 1 runs in
    chunks, 2 falls back to the CPU."""
def compute_chunk_shapes(shape: tuple[int, ...], element_size: int, max_chunk_bytes: int) -> list[tuple[int, ...]]:
    """`shape` split along its first axis into chunks of at most `max_chunk_bytes` each."""
def calculate_optimal_chunks(
    total_bytes: int, available_bytes: int, headroom_ratio: float, min_chunks: int = 1, max_chunks: int = 1000
) -> int:
    """How many chunks `total_bytes` needs within the safe limit, clamped to [min_chunks, max_chunks]."""
def is_oom_error(error_message: str | None, error_type: str | None) -> bool:
    """Whether an exception's message or type name says the device ran out of memory."""
def is_chunkable_operation(operation: str | None) -> bool:
    """Whether the named operation (e.g. "zeros", "random.randn") can run in chunks."""
def score_gpu_suitability(
    data_size_bytes: int, operation_type: str | None, available_gpu_memory: int, headroom_ratio: float
) -> float:
    """0.0 to 1.0: how well the operation and its data suit the GPU."""
def calculate_memory_pressure(used_bytes: int, total_bytes: int) -> float:
    """`used_bytes` over `total_bytes`, at most 1.0 (1.0 when `total_bytes` is 0)."""
def recommend_headroom(current_pressure: float, base_headroom: float = 0.5) -> float:
    """The headroom ratio to keep free at `current_pressure`."""
