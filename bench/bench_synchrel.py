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
