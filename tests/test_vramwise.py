"""orvane.gpu.vramwise against the documented cases and a plain-Python model."""
import math

import pytest
from hypothesis import given, settings, strategies as st

from conftest import run_python
from orvane.gpu import vramwise as v

from vramwise_model import (CHUNKABLE, FITS, MAX63, MAX64, NO_GPU, NON_CHUNKABLE, NOT_CHUNKABLE,  # noqa: E402
                            m_chunks, m_decide, m_estimate, m_headroom, m_optimal, m_pressure, m_safe,
                            m_score)


# --- documented cases ------------------------------------------------------------------------

@pytest.mark.parametrize("call,expected", [
    (lambda: v.estimate_allocation_bytes((), 8), 8),
    (lambda: v.estimate_allocation_bytes((1000, 1000), 4), 4000000),
    (lambda: v.estimate_allocation_bytes((1000, 1000), 4, 1.5), 6000000),
    (lambda: v.estimate_allocation_bytes((1000, 1000), 4, 0.5), 4000000),
    (lambda: v.estimate_allocation_bytes((1024, 1024), 4, 1.1), 4613734),
    (lambda: v.estimate_allocation_bytes((3,), 4, 1.1), 13),
    (lambda: v.estimate_allocation_bytes((10, 0, 5), 4), 0),
    (lambda: v.estimate_allocation_bytes((10, -3), 4), 0),
    (lambda: v.estimate_allocation_bytes((0, "x"), 4), 0),
    (lambda: v.estimate_allocation_bytes((2147483647,) * 3, 8), MAX63),
    (lambda: v.estimate_allocation_bytes((2147483647,) * 3, 8, 2.0), MAX63),
    (lambda: v.estimate_allocation_bytes((5, 5), 0), 0),
    (lambda: v.estimate_allocation_bytes((2**30, 2**30), 8), MAX63),      # exactly 2^63: ceiling
    (lambda: v.estimate_allocation_bytes((2**30, 2**30), 4), 2**62),
    (lambda: v.estimate_allocation_bytes((2**31 - 1, 2**31 - 1, 2), 1), 2 * (2**31 - 1)**2),
    (lambda: v.estimate_allocation_bytes((2**30,), 2**31 - 1, 1e300), MAX64),  # saturates
    (lambda: v.estimate_allocation_bytes((5,), 0, math.inf), 0),
    (lambda: v.calculate_safe_limit(1000, 0.2), 800),
    (lambda: v.calculate_safe_limit(1000, -0.5), 1000),
    (lambda: v.calculate_safe_limit(1000, 1.5), 10),
    (lambda: v.calculate_safe_limit(1000, 0.99), 10),
    (lambda: v.calculate_safe_limit(1, 0.99), 0),
    (lambda: v.calculate_safe_limit(0, 0.1), 0),
    (lambda: v.calculate_safe_limit(9007199254740993, 0.0), 9007199254740992),
    (lambda: v.calculate_safe_limit(MAX64, 0.0), MAX64),                     # saturates
    (lambda: v.calculate_safe_limit(1000, math.nan), 0),
    (lambda: v.decide_allocation_strategy(800, 1000, 0.2, False), FITS),
    (lambda: v.decide_allocation_strategy(801, 1000, 0.2, True), (1, 800, 2, "Chunking into 2 GPU passes")),
    (lambda: v.decide_allocation_strategy(2500, 1000, 0.0, 1), (1, 1000, 3, "Chunking into 3 GPU passes")),
    (lambda: v.decide_allocation_strategy(801, 1000, 0.2, []), NOT_CHUNKABLE),
    (lambda: v.decide_allocation_strategy(5, 1, 0.99, True), NO_GPU),
    (lambda: v.decide_allocation_strategy(0, 0, 0.2, True), NO_GPU),
    (lambda: v.decide_allocation_strategy(MAX64, 1, 0.0, True), (1, 1, MAX64, f"Chunking into {MAX64} GPU passes")),
    (lambda: v.decide_allocation_strategy(5, 1000, math.nan, True), NO_GPU),
    (lambda: v.compute_chunk_shapes((10, 4), 8, 100), [(3, 4)] * 3 + [(1, 4)]),
    (lambda: v.compute_chunk_shapes((7, 2, 3), 4, 50), [(2, 2, 3)] * 3 + [(1, 2, 3)]),
    (lambda: v.compute_chunk_shapes((10,), 4, 100), [(10,)]),
    (lambda: v.compute_chunk_shapes((5, 100), 8, 10), [(1, 100)] * 5),
    (lambda: v.compute_chunk_shapes((1000000,), 4, 17179869184), [(1000000,)]),
    (lambda: v.compute_chunk_shapes((0, 3), 4, 100), []),
    (lambda: v.compute_chunk_shapes((-2, 3), 4, 100), []),
    (lambda: v.compute_chunk_shapes((6, 0, 3), 4, 100), [(6, 0, 3)]),              # row of 0 bytes
    (lambda: v.compute_chunk_shapes((3, 2**40, 2**40), 4, 10**18), [(1, 2**40, 2**40)] * 3),  # row > 2^64
    (lambda: v.compute_chunk_shapes((3, 2**62, 4), 1, MAX64), [(1, 2**62, 4)] * 3),  # wraps to 0 in 64 bits
    (lambda: v.calculate_optimal_chunks(2500, 1000, 0.0), 3),
    (lambda: v.calculate_optimal_chunks(100, 1000, 0.2), 1),
    (lambda: v.calculate_optimal_chunks(0, 1000, 0.2), 1),
    (lambda: v.calculate_optimal_chunks(0, 1000, 0.2, 0), 0),
    (lambda: v.calculate_optimal_chunks(1000000000, 1000, 0.0), 1000),
    (lambda: v.calculate_optimal_chunks(4611686018427387904, 1, 0.0), 1000),
    (lambda: v.calculate_optimal_chunks(100, 0, 0.2, 2, 50), 50),
    (lambda: v.calculate_optimal_chunks(2500, 1000, 0.0, 5, 2), 5),
    (lambda: v.calculate_optimal_chunks(2500, 1000, 0.0, 1, 2), 2),
    (lambda: v.calculate_memory_pressure(250, 1000), 0.25),
    (lambda: v.calculate_memory_pressure(1, 3), 0.3333333333333333),
    (lambda: v.calculate_memory_pressure(1500, 1000), 1.0),
    (lambda: v.calculate_memory_pressure(0, 0), 1.0),
    (lambda: v.calculate_memory_pressure(5, 0), 1.0),
    (lambda: v.score_gpu_suitability(800, "zeros", 1000, 0.0), 0.9),
    (lambda: v.score_gpu_suitability(400, "matmul", 1000, 0.0), 0.35),
    (lambda: v.score_gpu_suitability(2000, "custom", 1000, 0.0), 0.25),
    (lambda: v.score_gpu_suitability(900, None, 1000, 0.0), 0.5),
    (lambda: v.score_gpu_suitability(3000, "random.randn", 10000, 0.2), 0.421875),
    (lambda: v.score_gpu_suitability(0, "zeros", 1000, 0.0), 0.0),
    (lambda: v.score_gpu_suitability(100, "zeros", 0, 0.2), 0.0),
])
def test_documented_results(call, expected):
    got = call()
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("p,b,expected", [
    (0.9, 0.5, 0.8), (0.8, 0.5, 0.65), (0.7, 0.5, 0.6), (0.6, 0.5, 0.5), (0.5, 0.5, 0.5),
    (0.3, 0.5, 0.4), (0.2, 0.5, 0.4), (0.0, 0.5, 0.4), (math.nan, 0.5, 0.4), (0.2, 0.35, 0.3),
    (0.7, 0.75, 0.8), (0.5, 0.9, 0.8), (0.5, 0.1, 0.3),
])
def test_recommend_headroom(p, b, expected):
    assert v.recommend_headroom(p, b) == expected
    if b == 0.5:
        assert v.recommend_headroom(p) == expected


def test_recommend_headroom_nan_base_stays_nan():
    assert math.isnan(v.recommend_headroom(0.5, math.nan))


@pytest.mark.parametrize("message,kind,expected", [
    ("CUDA out of memory. Tried to allocate 2.00 GiB", "RuntimeError", True),
    ("", "OutOfMemoryError", True),
    ("cudaErrorMemoryAllocation", "CUDARuntimeError", True),
    ("failed to allocate buffer", "RuntimeError", True),
    ("Insufficient device memory", "Error", True),
    ("GPU memory exhausted", "Error", True),
    ("OUT OF MEMORY", "x", True),
    ("out-of-memory", "RuntimeError", False),
    ("disk full", "OSError", False),
    ("", "MemoryError", False),
    (None, "OutOfMemoryError", True),
    ("out of memory", None, True),
    (None, None, False),
])
def test_is_oom_error(message, kind, expected):
    assert v.is_oom_error(message, kind) is expected


@pytest.mark.parametrize("name", CHUNKABLE)
def test_chunkable_names(name):
    assert v.is_chunkable_operation(name) is True


@pytest.mark.parametrize("name", NON_CHUNKABLE + ["Zeros", "zeros ", "np.zeros", "randn", "", None])
def test_not_chunkable_names(name):
    assert v.is_chunkable_operation(name) is False


def test_fixed_decisions_are_shared_objects():
    assert v.decide_allocation_strategy(1, 1000, 0.2, True) is v.decide_allocation_strategy(2, 10**6, 0.0, False)
    assert v.decide_allocation_strategy(0, 0, 0.2, True) is v.decide_allocation_strategy(9, 1, 0.99, True)
    assert v.decide_allocation_strategy(801, 1000, 0.2, 0) is v.decide_allocation_strategy(10**9, 1000, 0.2, False)
    a, b = v.decide_allocation_strategy(801, 1000, 0.2, 1), v.decide_allocation_strategy(801, 1000, 0.2, 1)
    assert a == b and a is not b


def test_chunk_shapes_reuse_input_objects():
    shape = ()
    assert v.compute_chunk_shapes(shape, 4, 100)[0] is shape
    big = 10**10
    chunks = v.compute_chunk_shapes((3, big), 1, big)
    assert all(c[1] is chunks[0][1] for c in chunks)


def test_safe_limit_is_not_looked_up_through_the_module(monkeypatch):
    monkeypatch.setattr(v, "calculate_safe_limit", lambda *a: 0)
    assert v.decide_allocation_strategy(800, 1000, 0.2, False) == FITS


@pytest.mark.parametrize("call,exc,message", [
    (lambda: v.estimate_allocation_bytes(None, 4), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: v.estimate_allocation_bytes([2, 3], 4), TypeError,
     "Argument 'shape' has incorrect type (expected tuple, got list)"),
    (lambda: v.estimate_allocation_bytes([2, 3], "x"), TypeError, "an integer is required"),
    (lambda: v.estimate_allocation_bytes((2147483648,), 4), OverflowError, "value too large to convert to int"),
    (lambda: v.estimate_allocation_bytes((2, 3), -4), ValueError, "element_size must not be negative (got -4)"),
    (lambda: v.estimate_allocation_bytes((2,)), TypeError,
     "estimate_allocation_bytes() takes at least 2 positional arguments (1 given)"),
    (lambda: v.calculate_safe_limit(-1, 0.1), OverflowError, "can't convert negative value to uint64_t"),
    (lambda: v.calculate_safe_limit(2**64, 0.1), OverflowError, None),
    (lambda: v.calculate_safe_limit(1, "x"), TypeError, None),
    (lambda: v.decide_allocation_strategy(1, 2, 0.1), TypeError,
     "decide_allocation_strategy() takes exactly 4 positional arguments (3 given)"),
    (lambda: v.compute_chunk_shapes((10, 4), 0, 100), ValueError, "element_size must be positive"),
    (lambda: v.compute_chunk_shapes(None, 0, 100), ValueError, "element_size must be positive"),
    (lambda: v.compute_chunk_shapes((10, 4), 8, 0), ValueError, "max_chunk_bytes must be positive"),
    (lambda: v.compute_chunk_shapes((10, -4), 8, 100), OverflowError, "can't convert negative value to uint64_t"),
    (lambda: v.compute_chunk_shapes((2**31, 4), 8, 100), OverflowError, "value too large to convert to int"),
    (lambda: v.compute_chunk_shapes(None, 4, 100), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: v.compute_chunk_shapes([1], 4, 100), TypeError,
     "Argument 'shape' has incorrect type (expected tuple, got list)"),
    (lambda: v.is_chunkable_operation(b"zeros"), TypeError,
     "Argument 'operation' has incorrect type (expected str, got bytes)"),
    (lambda: v.score_gpu_suitability(1, 5, 2, 0.1), TypeError,
     "Argument 'operation_type' has incorrect type (expected str, got int)"),
    (lambda: v.score_gpu_suitability(-1, 5, 2, 0.1), OverflowError, "can't convert negative value to uint64_t"),
    (lambda: v.is_oom_error(1, 2), TypeError,
     "Argument 'error_message' has incorrect type (expected str, got int)"),
    (lambda: v.is_oom_error("x", type("S", (str,), {})("y")), TypeError,
     "Argument 'error_type' has incorrect type (expected str, got S)"),
])
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_module_surface():
    names = [n for n in vars(v) if not n.startswith("__")]
    assert names == ["estimate_allocation_bytes", "calculate_safe_limit", "decide_allocation_strategy",
                     "compute_chunk_shapes", "calculate_optimal_chunks", "is_oom_error",
                     "is_chunkable_operation", "score_gpu_suitability", "calculate_memory_pressure",
                     "recommend_headroom", "logging", "logger"]
    assert v.__doc__.startswith("GPU Memory Algorithms - IP Protected Core")
    assert v.logger.name == "orvane.gpu.vramwise"
    assert v.decide_allocation_strategy.__doc__.startswith("Decide allocation strategy based on memory requirements.")
    result = run_python("""
        import logging
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.levelname, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import orvane.gpu.vramwise
        print(records)
    """)
    assert result.stdout.strip() == repr([("INFO", "Orvane Vramwise Cython module loaded - IP protected")])


# --- randomised comparison with the model ----------------------------------------------------

u64 = st.one_of(st.integers(0, MAX64), st.sampled_from([0, 1, 2**53, 2**53 + 1, MAX63, MAX63 + 1, MAX64]))
ratio = st.one_of(st.floats(allow_nan=True), st.sampled_from([0.0, 0.99, 1.0, -0.0, 0.2]))
dims = st.lists(st.integers(-3, 2**31 - 1) | st.integers(0, 50), max_size=4).map(tuple)


@settings(max_examples=300, deadline=None)
@given(dims, st.integers(0, 2**31 - 1), st.floats(allow_nan=True))
def test_estimate_matches_model(shape, es, factor):
    assert v.estimate_allocation_bytes(shape, es, factor) == m_estimate(shape, es, factor)


@settings(max_examples=300, deadline=None)
@given(u64, u64, ratio, st.booleans(), st.integers(-2**31, 2**31 - 1), st.integers(-2**31, 2**31 - 1))
def test_decisions_match_model(a, b, h, chunkable, lo, hi):
    assert v.calculate_safe_limit(b, h) == m_safe(b, h)
    assert v.decide_allocation_strategy(a, b, h, chunkable) == m_decide(a, b, h, chunkable)
    assert v.calculate_optimal_chunks(a, b, h, lo, hi) == m_optimal(a, b, h, lo, hi)
    assert v.calculate_memory_pressure(a, b) == m_pressure(a, b)
    op = ["zeros", "matmul", "custom", None][a % 4]
    got, want = v.score_gpu_suitability(a, op, b, h), m_score(a, op, b, h)
    assert got == want or (math.isnan(got) and math.isnan(want))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(0, 40), min_size=1, max_size=3).map(tuple), st.integers(1, 16), st.integers(1, 10**4))
def test_chunk_shapes_match_model(shape, es, budget):
    got = v.compute_chunk_shapes(shape, es, budget)
    assert got == m_chunks(shape, es, budget)
    assert sum(c[0] for c in got) == max(shape[0], 0)


@settings(max_examples=200, deadline=None)
@given(st.floats(allow_nan=True), st.floats(allow_nan=True))
def test_headroom_matches_model(p, b):
    got, want = v.recommend_headroom(p, b), m_headroom(p, b)
    assert got == want or (math.isnan(got) and math.isnan(want))


@pytest.mark.parametrize("message", ["GPU MEMORY", "gpu mémoire memory", "\u0130nsufficient memory",
                                     "CUDA\u212a memory", "ALLOCATION FAILED", "K\u0130LO"])
def test_is_oom_error_lowers_like_str_lower(message):
    m = message.lower()
    expected = ("out of memory" in m or ("cuda" in m and "memory" in m) or ("allocat" in m and "failed" in m)
                or ("memory" in m and "insufficient" in m) or ("gpu" in m and "memory" in m))
    assert v.is_oom_error(message, "") is expected


def test_chunking_a_huge_first_dimension_honours_an_interrupt():
    """Billions of one-row chunks: a signal handler's exception stops the loop early (an address
    space limit turns a loop that ignores it into a MemoryError, except under AddressSanitizer,
    which needs the address space)."""
    done = run_python("""
        import os, resource, signal
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        from orvane.gpu import vramwise as v
        class Stop(Exception):
            pass
        def stop(*_):
            raise Stop
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            v.compute_chunk_shapes((2**31 - 1,), 1, 1)
        except Stop:
            print("stopped")
    """)
    assert done.stdout.strip() == "stopped", done.stderr
