# The vramwise module functions as Cython builds them: same signatures, parameter names,
# arithmetic and result types. Cython's default directives.
from libc.math cimport ceil

cdef unsigned long long ESTIMATE_CEILING = 9223372036854775807ULL
cdef unsigned long long UINT64_MAX_ = 18446744073709551615ULL

NO_GPU = (2, 0, 1, "No GPU memory available")
FITS = (0, 0, 1, "Allocation fits in GPU memory")
NOT_CHUNKABLE = (2, 0, 1, "Operation not chunkable, falling back to CPU")
CHUNKABLE_OPS = {"zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
                 "random.standard_normal", "random.uniform", "arange", "linspace"}
NON_CHUNKABLE_OPS = {"matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals",
                     "solve", "inv", "sort", "argsort"}


cdef inline unsigned long long _to_u64(double v) noexcept nogil:
    if not (v > 0.0):
        return 0
    if v >= 18446744073709551616.0:
        return UINT64_MAX_
    return <unsigned long long>v


cdef inline unsigned long long _safe_limit(unsigned long long available, double h) noexcept nogil:
    if h < 0.0:
        h = 0.0
    elif h > 0.99:
        h = 0.99
    return _to_u64((1.0 - h) * <double>available)


def estimate_allocation_bytes(tuple shape, int element_size, double overhead_factor=1.0):
    """Estimate memory required for array allocation."""
    cdef unsigned long long total = 1, nbytes
    cdef int d
    if element_size < 0:
        raise ValueError(f"element_size must not be negative (got {element_size})")
    cdef Py_ssize_t n = len(shape), i
    for i in range(n):
        d = shape[i]
        if d <= 0:
            return 0
        if total > ESTIMATE_CEILING // <unsigned long long>d:
            return ESTIMATE_CEILING
        total *= <unsigned long long>d
    if element_size > 0 and total > ESTIMATE_CEILING // <unsigned long long>element_size:
        return ESTIMATE_CEILING
    nbytes = total * <unsigned long long>element_size
    if overhead_factor > 1.0:
        nbytes = _to_u64(<double>nbytes * overhead_factor)
    return nbytes


def calculate_safe_limit(unsigned long long available_bytes, double headroom_ratio):
    """Calculate safe allocation limit with headroom."""
    return _safe_limit(available_bytes, headroom_ratio)


def decide_allocation_strategy(unsigned long long requested_bytes, unsigned long long available_bytes,
                               double headroom_ratio, bint is_chunkable):
    """Decide allocation strategy based on memory requirements."""
    cdef unsigned long long safe = _safe_limit(available_bytes, headroom_ratio)
    cdef unsigned long long count
    if safe == 0:
        return NO_GPU
    if requested_bytes <= safe:
        return FITS
    if is_chunkable:
        count = _to_u64(ceil(<double>requested_bytes / <double>safe))
        return (1, safe, count, f"Chunking into {count} GPU passes")
    return NOT_CHUNKABLE


def compute_chunk_shapes(tuple shape, int element_size, unsigned long long max_chunk_bytes):
    """Compute optimal chunk shapes for a large array."""
    cdef unsigned long long row, item, per_chunk, rows
    cdef bint overflow = False, zero = False
    cdef int remaining
    cdef Py_ssize_t n, i
    if element_size <= 0:
        raise ValueError("element_size must be positive")
    if max_chunk_bytes == 0:
        raise ValueError("max_chunk_bytes must be positive")
    n = len(shape)
    if n == 0:
        return [shape]
    row = <unsigned long long>element_size
    for i in range(1, n):
        item = shape[i]
        if item == 0:
            zero = True
        if not zero and not overflow:
            if row != 0 and item > UINT64_MAX_ // row:
                overflow = True
            else:
                row *= item
    if zero:
        row = 0
        overflow = False
    if overflow or row > max_chunk_bytes:
        per_chunk = 1
    elif row == 0:
        per_chunk = UINT64_MAX_
    else:
        per_chunk = max_chunk_bytes // row
    remaining = shape[0]
    chunks = []
    rest = shape[1:]
    while remaining > 0:
        rows = <unsigned long long>remaining if <unsigned long long>remaining < per_chunk else per_chunk
        chunks.append((rows,) + rest)
        remaining -= <int>rows
    return chunks


def calculate_optimal_chunks(unsigned long long total_bytes, unsigned long long available_bytes,
                             double headroom_ratio, int min_chunks=1, int max_chunks=1000):
    """Calculate optimal number of chunks for a large operation."""
    cdef unsigned long long safe = _safe_limit(available_bytes, headroom_ratio)
    cdef double ratio
    if safe == 0:
        return max_chunks
    ratio = ceil(<double>total_bytes / <double>safe)
    if ratio < min_chunks:
        return min_chunks
    if ratio > max_chunks:
        return max_chunks
    return <long long>ratio


def is_oom_error(str error_message, str error_type):
    """Detect if an error is an Out of Memory error."""
    m = (error_message or "").lower()
    t = (error_type or "").lower()
    return ("out of memory" in m or "outofmemoryerror" in t or ("cuda" in m and "memory" in m)
            or ("allocat" in m and "failed" in m) or ("memory" in m and "insufficient" in m)
            or ("gpu" in m and "memory" in m))


def is_chunkable_operation(str operation):
    """Determine if an operation can be chunked for large allocations."""
    return operation in CHUNKABLE_OPS


def score_gpu_suitability(unsigned long long data_size_bytes, str operation_type,
                          unsigned long long available_gpu_memory, double headroom_ratio):
    """Score how suitable a workload is for GPU execution."""
    cdef unsigned long long safe = _safe_limit(available_gpu_memory, headroom_ratio)
    cdef double fit, r, weight = 0.5
    if safe == 0:
        fit = 0.0
    elif data_size_bytes <= safe:
        r = <double>data_size_bytes / (<double>safe * 0.8)
        fit = r if r < 1.0 else 1.0
    else:
        fit = <double>safe / <double>data_size_bytes
    if operation_type in CHUNKABLE_OPS:
        weight = 0.9
    elif operation_type in NON_CHUNKABLE_OPS:
        weight = 0.7
    return weight * fit


def calculate_memory_pressure(unsigned long long used_bytes, unsigned long long total_bytes):
    """Calculate current memory pressure as a ratio."""
    cdef double p
    if total_bytes == 0:
        return 1.0
    p = <double>used_bytes / <double>total_bytes
    if p < 0.0:
        return 0.0
    if p > 1.0:
        return 1.0
    return p


def recommend_headroom(double current_pressure, double base_headroom=0.5):
    """Recommend headroom ratio based on current memory pressure."""
    cdef double h, p = current_pressure, b = base_headroom
    if p > 0.8:
        h = 0.8
    elif p > 0.6:
        h = ((p - 0.5) * 0.5) + b
    elif p > 0.3:
        h = b
    else:
        h = b - 0.1 if b - 0.1 > 0.3 else 0.3
    if h < 0.3:
        return 0.3
    if h > 0.8:
        return 0.8
    return h
