"""CounterAggregator and the vramwise functions against plain-Python peers and the no-op floor."""
import math
import statistics
import sys
import threading

from harness import ROOT, make_loop, measure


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


sys.path.insert(0, str(ROOT / "tests"))
from vramwise_model import m_chunks as py_chunks  # noqa: E402
from vramwise_model import m_decide as py_decide  # noqa: E402
from vramwise_model import m_estimate as py_estimate  # noqa: E402
from vramwise_model import m_headroom as py_headroom  # noqa: E402
from vramwise_model import m_is_oom as py_oom  # noqa: E402
from vramwise_model import m_optimal as py_optimal  # noqa: E402
from vramwise_model import m_pressure as py_pressure  # noqa: E402
from vramwise_model import m_safe as py_safe  # noqa: E402
from vramwise_model import m_score as py_score  # noqa: E402
from vramwise_model import CHUNKABLE  # noqa: E402

CHUNKABLE_SET = frozenset(CHUNKABLE)


def py_is_chunkable(op):
    return op in CHUNKABLE_SET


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
        "noop2": make_loop("obj.m2(3, 1.5)", env),
        "py_update": make_loop("pagg.update(3, 1.5)", env),
        "stats": make_loop("agg.get_stats(3)", env),
        "py_stats": make_loop("pagg.get_stats(3)", env),
        "fmean": make_loop("statistics.fmean(values); statistics.pvariance(values)", env),
    })
    report.add("CounterAggregator.update", r["update"], "Python class + threading.Lock",
               r["py_update"], ">= 5x faster", 1 / 5)
    report.add("CounterAggregator.update", r["update"], "no-op method, 2 args", r["noop2"],
               "<= 3x no-op", 3.0)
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
