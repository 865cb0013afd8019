"""A plain-Python model of the vramwise functions, including this library's choices where the
arithmetic has no result (saturation, NaN headroom, rows of 0 bytes). The tests compare the
native functions with it and the benchmarks measure against it."""
import math

MAX63, MAX64 = 2**63 - 1, 2**64 - 1
NO_GPU = (2, 0, 1, "No GPU memory available")
FITS = (0, 0, 1, "Allocation fits in GPU memory")
NOT_CHUNKABLE = (2, 0, 1, "Operation not chunkable, falling back to CPU")
CHUNKABLE = ["zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
             "random.standard_normal", "random.uniform", "arange", "linspace"]
NON_CHUNKABLE = ["matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve",
                 "inv", "sort", "argsort"]


def to_u64(x: float) -> int:
    if math.isnan(x) or x <= 0:
        return 0
    return MAX64 if x >= 2.0**64 else int(x)


def m_safe(avail, h):
    if h < 0.0:
        h = 0.0
    elif h > 0.99:
        h = 0.99
    return to_u64((1.0 - h) * float(avail))


def m_estimate(shape, element_size, factor=1.0):
    total = 1
    for d in shape:
        if d <= 0:
            return 0
        if total > MAX63 // d:
            return MAX63
        total *= d
    if element_size > 0 and total > MAX63 // element_size:
        return MAX63
    b = total * element_size
    if factor > 1.0:
        b = to_u64(float(b) * factor)
    return b


def m_decide(req, avail, h, chunkable):
    safe = m_safe(avail, h)
    if safe == 0:
        return NO_GPU
    if req <= safe:
        return FITS
    if chunkable:
        count = to_u64(math.ceil(float(req) / float(safe)))
        return (1, safe, count, f"Chunking into {count} GPU passes")
    return NOT_CHUNKABLE


def m_optimal(total, avail, h, lo=1, hi=1000):
    safe = m_safe(avail, h)
    if safe == 0:
        return hi
    ratio = math.ceil(float(total) / float(safe))
    return lo if ratio < lo else hi if ratio > hi else int(ratio)


def m_chunks(shape, es, budget):
    if len(shape) == 0:
        return [shape]
    row = es
    for d in shape[1:]:
        row *= d
    if row > budget:
        per = 1
    elif row == 0:
        per = MAX64
    else:
        per = budget // row
    out, remaining = [], shape[0]
    while remaining > 0:
        rows = min(remaining, per)
        out.append((rows,) + tuple(shape[1:]))
        remaining -= rows
    return out


def m_fit(d, safe):
    if safe == 0:
        return 0.0
    if d <= safe:
        r = float(d) / (float(safe) * 0.8)
        return r if r < 1.0 else 1.0
    return float(safe) / float(d)


def m_score(d, op, avail, h):
    w = 0.9 if op in CHUNKABLE else 0.7 if op in NON_CHUNKABLE else 0.5
    return w * m_fit(d, m_safe(avail, h))


def m_pressure(used, total):
    if total == 0:
        return 1.0
    p = float(used) / float(total)
    return 0.0 if p < 0.0 else 1.0 if p > 1.0 else p


def m_headroom(p, b=0.5):
    if p > 0.8:
        h = 0.8
    elif p > 0.6:
        h = ((p - 0.5) * 0.5) + b
    elif p > 0.3:
        h = b
    else:
        h = b - 0.1 if b - 0.1 > 0.3 else 0.3
    return 0.3 if h < 0.3 else 0.8 if h > 0.8 else h



def m_is_oom(message, kind):
    m = (message or "").lower()
    t = (kind or "").lower()
    return ("out of memory" in m or "outofmemoryerror" in t or ("cuda" in m and "memory" in m)
            or ("allocat" in m and "failed" in m) or ("memory" in m and "insufficient" in m)
            or ("gpu" in m and "memory" in m))
