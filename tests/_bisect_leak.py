import sys, os, gc
sys.path.insert(0, "tests"); sys.path.insert(0, "tests/fuzz")
import targets, leak_pass
files = sorted(os.listdir("tests/fuzz/corpus/binder"))
datas = [(f, open("tests/fuzz/corpus/binder/" + f, "rb").read()) for f in files]
def measure(fn):
    for _ in range(3):
        fn()
    deltas = []
    for _ in range(6):
        b = leak_pass._totals()
        fn()
        a = leak_pass._totals()
        deltas.append(a[0] - b[0])
    return deltas
base = measure(lambda: None)
print("baseline", base)
targets.binder(datas[0][1])
for f, d in datas:
    deltas = measure(lambda: targets.binder(d))
    if all(x > y for x, y in zip(deltas, base)):
        dr = targets.Draw(d)
        label, fn, sig, cap = dr.pick(targets._CALLABLES)
        print(f, deltas, label)
