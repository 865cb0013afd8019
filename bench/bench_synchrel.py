"""AtomicCounter against the interpreter's floor and its plain-Python peers."""
import itertools
import threading

from harness import make_loop, measure, threaded


class LockedInt:
    def __init__(self):
        self.value = 0
        self.lock = threading.Lock()

    def increment(self):
        with self.lock:
            self.value += 1
            return self.value


def run(report, noop):
    from orvane.memory.synchrel import AtomicCounter

    c = AtomicCounter()
    obj = noop.Noop()
    env = {"c": c, "obj": obj, "noop": noop, "it": itertools.count(), "li": LockedInt()}
    r = measure({
        "noop0": make_loop("obj.m0()", env),
        "noop1": make_loop("obj.m1(1)", env),
        "noop2": make_loop("obj.m2(1, 2)", env),
        "increment": make_loop("c.increment()", env),
        "load": make_loop("c.load()", env),
        "cas": make_loop("c.compare_and_swap(0, 0)", env),
        "count": make_loop("next(it)", env),
        "locked": make_loop("li.increment()", env),
    })
    report.add("AtomicCounter.increment()", r["increment"], "no-op method, 0 args", r["noop0"],
               "<= 1.5x no-op", 1.5)
    report.add("AtomicCounter.load()", r["load"], "no-op method, 0 args", r["noop0"])
    report.add("AtomicCounter.compare_and_swap(0, 0)", r["cas"], "no-op method, 2 args", r["noop2"])
    report.add("AtomicCounter.increment()", r["increment"], "itertools.count().__next__", r["count"])
    report.add("AtomicCounter.increment()", r["increment"], "int behind threading.Lock", r["locked"],
               ">= 3x faster", 1 / 3)

    t = measure({
        "increment": threaded("c.increment()", env),
        "locked": threaded("li.increment()", env),
    })
    report.add("AtomicCounter.increment(), 8 threads", t["increment"],
               "int behind threading.Lock, 8 threads", t["locked"], ">= 5x faster", 1 / 5)
    run_rest(report, noop)


class PyPointer:
    def __init__(self, value=None):
        self.value = value
        self.version = 0
        self.lock = threading.Lock()

    def load(self):
        with self.lock:
            return self.value

    def store(self, value):
        with self.lock:
            self.value = value
            self.version += 1

    def compare_and_swap(self, expected, new_value):
        with self.lock:
            if self.value is expected:
                self.value = new_value
                self.version += 1
                return True
            return False


class PyStack:
    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def push(self, item):
        with self.lock:
            self.items.append(item)

    def pop(self):
        with self.lock:
            return self.items.pop() if self.items else None


class PyStats:
    FIELDS = ["total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
              "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
              "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
              "total_deallocation_time_ns"]

    def __init__(self):
        for f in self.FIELDS:
            setattr(self, f, 0)
        self.lock = threading.Lock()

    def record_allocation(self, size, is_bucketed=True, padding=0, time_ns=0):
        with self.lock:
            self.total_allocations += 1
            self.current_allocations += 1
            self.bytes_allocated += size
            if is_bucketed:
                self.bucketed_allocations += 1
            else:
                self.fallback_allocations += 1
            if padding > 0:
                self.alignment_padding_bytes += padding
            if time_ns > 0:
                self.total_allocation_time_ns += time_ns
            self.peak_allocations = max(self.peak_allocations, self.current_allocations)
            self.peak_bytes_allocated = max(self.peak_bytes_allocated, self.bytes_allocated)

    def get_snapshot(self):
        t = self.total_allocations
        d = self.total_deallocations
        return {
            "total_allocations": t, "total_deallocations": d,
            "current_allocations": self.current_allocations, "bytes_allocated": self.bytes_allocated,
            "bytes_reserved": self.bytes_reserved, "peak_allocations": self.peak_allocations,
            "peak_bytes_allocated": self.peak_bytes_allocated,
            "bucketed_allocations": self.bucketed_allocations,
            "fallback_allocations": self.fallback_allocations,
            "bucketed_allocation_ratio": f"{(self.bucketed_allocations / t * 100.0 if t > 0 else 0.0):.1f}%",
            "alignment_padding_bytes": self.alignment_padding_bytes,
            "average_allocation_time_ns": self.total_allocation_time_ns / t if t > 0 else 0.0,
            "average_deallocation_time_ns": self.total_deallocation_time_ns / d if d > 0 else 0.0,
            "allocation_mode": "python",
        }


def run_rest(report, noop):
    import time

    from orvane.memory.synchrel import AtomicPointer, LockFreeStack, LockFreeStatistics, PerformanceTimer

    obj = noop.Noop()
    item = object()
    stats = LockFreeStatistics()
    py_stats = PyStats()
    for s in (stats, py_stats):
        s.record_allocation(100)
    env = {"p": AtomicPointer(item), "pp": PyPointer(item), "item": item, "obj": obj,
           "s": LockFreeStack(), "ps": PyStack(), "dq": __import__("collections").deque(),
           "st": stats, "pst": py_stats, "t": PerformanceTimer(), "pc": time.perf_counter_ns}
    r = measure({
        "noop0": make_loop("obj.m0()", env),
        "noop1": make_loop("obj.m1(1)", env),
        "p.load": make_loop("p.load()", env), "pp.load": make_loop("pp.load()", env),
        "p.store": make_loop("p.store(item)", env), "pp.store": make_loop("pp.store(item)", env),
        "p.cas": make_loop("p.compare_and_swap(item, item)", env),
        "pp.cas": make_loop("pp.compare_and_swap(item, item)", env),
        "s.pushpop": make_loop("s.push(item); s.pop()", env),
        "ps.pushpop": make_loop("ps.push(item); ps.pop()", env),
        "dq.pushpop": make_loop("dq.append(item); dq.pop()", env),
        "st.rec": make_loop("st.record_allocation(64)", env),
        "pst.rec": make_loop("pst.record_allocation(64)", env),
        "st.snap": make_loop("st.get_snapshot()", env),
        "pst.snap": make_loop("pst.get_snapshot()", env),
        "t.ns": make_loop("t.elapsed_ns()", env),
        "pc": make_loop("pc()", env),
    })
    for op, mine, peer in [("load", "p.load", "pp.load"), ("store", "p.store", "pp.store"),
                           ("compare_and_swap", "p.cas", "pp.cas")]:
        report.add(f"AtomicPointer.{op}", r[mine], "Python class + threading.Lock", r[peer],
                   ">= 3x faster", 1 / 3)
    report.add("LockFreeStack.push + pop", r["s.pushpop"], "Python list + threading.Lock",
               r["ps.pushpop"], ">= 3x faster", 1 / 3)
    report.add("AtomicPointer.load", r["p.load"], "no-op method, 0 args", r["noop0"],
               "<= 3x no-op", 3.0)
    report.add("AtomicPointer.store", r["p.store"], "no-op method, 1 arg", r["noop1"],
               "<= 3x no-op", 3.0)
    report.add("LockFreeStack.push + pop", r["s.pushpop"], "collections.deque append + pop",
               r["dq.pushpop"], "<= 2x deque", 2.0)
    report.add("LockFreeStatistics.record_allocation(64)", r["st.rec"],
               "Python statistics class + Lock", r["pst.rec"], ">= 3x faster", 1 / 3)
    report.add("LockFreeStatistics.record_allocation(64)", r["st.rec"], "no-op method, 1 arg",
               r["noop1"], "< 4x no-op", 4.0)
    report.add("LockFreeStatistics.get_snapshot()", r["st.snap"], "Python statistics class",
               r["pst.snap"], ">= 3x faster", 1 / 3)
    report.add("PerformanceTimer.elapsed_ns()", r["t.ns"], "time.perf_counter_ns()", r["pc"],
               ">= 3x faster", 1 / 3)
