"""Workload detection from source text: keyword scores, framework scores, GPU suitability and
the final workload pattern code (0 to 13)."""

import logging
import re as re

logger: logging.Logger

def quick_framework_score(code: str, framework: str | None) -> float:
    """0.0 to 1.0: how strongly `code` uses `framework` ("numpy", "pandas" or "sklearn"); 0.0
    for any other name."""
def score_framework_patterns(code: str) -> tuple[float, float, float]:
    """(numpy, pandas, sklearn) scores of `code`, each 0.0 to 1.0."""
def score_indicators(code: str, function_name: str | None) -> tuple[int, int, int, int, int, int, int]:
    """How many keywords of each category occur in `code` (and `function_name`): cpu, memory,
    parallel, gpu_op, large_data, embarrassing, sequential."""
def normalize_scores(
    cpu_score: int, memory_score: int, parallel_score: int, gpu_op_score: int, large_data_score: int
) -> tuple[float, float, float, float, float]:
    """The first five counts of `score_indicators` as 0.0 to 1.0, each over its category's size."""
def calculate_gpu_suitability(
    gpu_operation_score: float,
    gpu_data_size_score: float,
    cpu_intensity: float,
    gpu_available: object,
    compute_capability: str | None,
) -> float:
    """0.0 to 1.0; 0.0 when `gpu_available` is false. `compute_capability` like "8.6"."""
def estimate_gpu_speedup(gpu_operation_score: float, gpu_data_size_score: float, gpu_available: object) -> float:
    """The expected speed-up factor on the GPU (1.0: none)."""
def calculate_parallelization_potential(
    base_parallel_score: float, embarrassing_bonus: float, sequential_penalty: float, loop_chunking_potential: float
) -> float:
    """0.0 to 1.0: how much the work would gain from running in parallel."""
def determine_workload_pattern(
    cpu_intensity: float,
    memory_intensity: float,
    parallelization_potential: float,
    gpu_suitability: float,
    gpu_operation_score: float,
    numpy_score: float,
    pandas_score: float,
    sklearn_score: float,
    sequential_count: int,
    embarrassing_count: int,
    cpu_threshold: float,
    memory_threshold: float,
    gpu_threshold: float,
    numpy_threshold: float,
    pandas_threshold: float,
    sklearn_threshold: float,
    gpu_available: object,
) -> int:
    """The workload pattern code, 0 (mixed) to 13, from the scores against the thresholds."""
def update_adaptive_threshold(
    current_threshold: float, success_rate: float, learning_rate: float, min_threshold: float, max_threshold: float
) -> float:
    """`current_threshold` moved by `learning_rate` toward the `success_rate` feedback, kept
    within [min_threshold, max_threshold]."""
