"""CounterAggregator and the vramwise functions against plain-Python peers and the no-op floor."""
import math
import statistics
import threading

from harness import make_loop, measure


class PyAggregator:
    def __init__(self, n):
        self.count = [0] * n
        self.sum = [0.0] * n
        self.sum_sq = [0.0] * n
        self.min = [math.inf] * n
        self.max = [-math.inf] * n
        self.lock = threading.Lock()

    def update(self, i, x):
        if i < 0 or i >= len(self.count):
            raise IndexError(f"Counter ID {i} out of range")
        with self.lock:
            self.count[i] += 1
            self.sum[i] += x
            self.sum_sq[i] += x * x
            if x < self.min[i]:
                self.min[i] = x
            if x > self.max[i]:
                self.max[i] = x

    def get_stats(self, i):
        with self.lock:
            n = self.count[i]
            mean = self.sum[i] / n
            var = self.sum_sq[i] / n - mean * mean
            return {"count": n, "mean": mean, "variance": var, "std": var ** 0.5,
                    "min": self.min[i], "max": self.max[i]}


MAX63 = 2**63 - 1


def py_estimate(shape, element_size, overhead_factor=1.0):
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
    return int(b * overhead_factor) if overhead_factor > 1.0 else b


def py_safe(avail, h):
    h = 0.0 if h < 0.0 else 0.99 if h > 0.99 else h
    return int((1.0 - h) * avail)


def py_decide(req, avail, h, chunkable):
    safe = py_safe(avail, h)
    if safe == 0:
        return (2, 0, 1, "No GPU memory available")
    if req <= safe:
        return (0, 0, 1, "Allocation fits in GPU memory")
    if chunkable:
        c = math.ceil(req / safe)
        return (1, safe, c, f"Chunking into {c} GPU passes")
    return (2, 0, 1, "Operation not chunkable, falling back to CPU")


def py_chunks(shape, es, budget):
    row = es
    for d in shape[1:]:
        row *= d
    per = 1 if row > budget else budget // row
    out, rem = [], shape[0]
    while rem > 0:
        r = min(rem, per)
        out.append((r,) + shape[1:])
        rem -= r
    return out


def py_optimal(total, avail, h, lo=1, hi=1000):
    safe = py_safe(avail, h)
    if safe == 0:
        return hi
    r = math.ceil(total / safe)
    return lo if r < lo else hi if r > hi else r


def py_oom(m, t):
    m, t = m.lower(), t.lower()
    return ("out of memory" in m or "outofmemoryerror" in t or ("cuda" in m and "memory" in m)
            or ("allocat" in m and "failed" in m) or ("memory" in m and "insufficient" in m)
            or ("gpu" in m and "memory" in m))


CHUNKABLE = {"zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
             "random.standard_normal", "random.uniform", "arange", "linspace"}
NON_CHUNKABLE = {"matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve",
                 "inv", "sort", "argsort"}


def py_is_chunkable(op):
    return op in CHUNKABLE


def py_score(d, op, avail, h):
    safe = py_safe(avail, h)
    if safe == 0:
        fit = 0.0
    elif d <= safe:
        fit = min(d / (safe * 0.8), 1.0)
    else:
        fit = safe / d
    return (0.9 if op in CHUNKABLE else 0.7 if op in NON_CHUNKABLE else 0.5) * fit


def py_pressure(used, total):
    if total == 0:
        return 1.0
    p = used / total
    return 0.0 if p < 0.0 else 1.0 if p > 1.0 else p


def py_headroom(p, b=0.5):
    h = 0.8 if p > 0.8 else ((p - 0.5) * 0.5) + b if p > 0.6 else b if p > 0.3 else max(b - 0.1, 0.3)
    return 0.3 if h < 0.3 else 0.8 if h > 0.8 else h


def run(report, noop):
    from orvane.gpu import vramwise as v
    from orvane.monitoring.tallyhub import CounterAggregator

    agg, pagg = CounterAggregator(16), PyAggregator(16)
    values = [float(i % 97) for i in range(1000)]
    for x in values:
        agg.update(3, x)
        pagg.update(3, x)
    env = {"agg": agg, "pagg": pagg, "values": values, "statistics": statistics, "obj": noop.Noop(),
           "noop": noop}
    r = measure({
        "update": make_loop("agg.update(3, 1.5)", env),
        "py_update": make_loop("pagg.update(3, 1.5)", env),
        "stats": make_loop("agg.get_stats(3)", env),
        "py_stats": make_loop("pagg.get_stats(3)", env),
        "fmean": make_loop("statistics.fmean(values); statistics.pvariance(values)", env),
    })
    report.add("CounterAggregator.update", r["update"], "Python class + threading.Lock",
               r["py_update"], ">= 5x faster", 1 / 5)
    report.add("CounterAggregator.get_stats", r["stats"], "Python class + threading.Lock",
               r["py_stats"])
    report.add("CounterAggregator.get_stats", r["stats"],
               "statistics.fmean + pvariance (1000 values)", r["fmean"])

    cases = [
        ("estimate_allocation_bytes", "v.estimate_allocation_bytes(shape, 4, 1.1)",
         "py_estimate(shape, 4, 1.1)", 3),
        ("calculate_safe_limit", "v.calculate_safe_limit(10**9, 0.2)", "py_safe(10**9, 0.2)", 2),
        ("decide_allocation_strategy (chunked)", "v.decide_allocation_strategy(3000, 1000, 0.2, True)",
         "py_decide(3000, 1000, 0.2, True)", 4),
        ("decide_allocation_strategy (fits)", "v.decide_allocation_strategy(300, 1000, 0.2, True)",
         "py_decide(300, 1000, 0.2, True)", 4),
        ("compute_chunk_shapes (4 chunks)", "v.compute_chunk_shapes(cshape, 8, 100)",
         "py_chunks(cshape, 8, 100)", 3),
        ("calculate_optimal_chunks", "v.calculate_optimal_chunks(2500, 1000, 0.0)",
         "py_optimal(2500, 1000, 0.0)", 3),
        ("is_oom_error", "v.is_oom_error(msg, 'RuntimeError')", "py_oom(msg, 'RuntimeError')", 2),
        ("is_chunkable_operation", "v.is_chunkable_operation('matmul')", "py_is_chunkable('matmul')", 1),
        ("score_gpu_suitability", "v.score_gpu_suitability(3000, 'zeros', 10000, 0.2)",
         "py_score(3000, 'zeros', 10000, 0.2)", 4),
        ("calculate_memory_pressure", "v.calculate_memory_pressure(250, 1000)",
         "py_pressure(250, 1000)", 2),
        ("recommend_headroom", "v.recommend_headroom(0.7)", "py_headroom(0.7)", 1),
    ]
    env2 = dict(globals())
    env2.update(v=v, shape=(1024, 1024), cshape=(10, 4), msg="CUDA error: device memory exhausted",
                noop=noop)
    loops = {}
    for name, mine, peer, nargs in cases:
        loops[name] = make_loop(mine, env2)
        loops[name + "/py"] = make_loop(peer, env2)
        args = ", ".join(["1"] * nargs)
        loops[name + "/noop"] = make_loop(f"noop.f{nargs}({args})", env2)
    r = measure(loops)
    for name, _, _, nargs in cases:
        report.add(f"vramwise.{name}", r[name], "plain-Python model", r[name + "/py"])
        report.add(f"vramwise.{name}", r[name], f"no-op function, {nargs} args", r[name + "/noop"],
                   "< 2x no-op", 2.0)
