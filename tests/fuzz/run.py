"""Runs one fuzz target under atheris (libFuzzer): `python tests/fuzz/run.py TARGET [libFuzzer
options] [corpus dirs]`. The modules must come from the fuzzing build (clang,
-fsanitize=fuzzer-no-link,address,undefined), with atheris's ASan runtime preloaded, so that
libFuzzer sees the modules' native coverage; `make fuzz` sets that up.

`python tests/fuzz/run.py TARGET --replay FILE...` runs inputs once each without atheris
(a finding's reproduction).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from targets import TARGETS  # noqa: E402


def main():
    name, rest = sys.argv[1], sys.argv[2:]
    target = TARGETS[name]
    if rest[:1] == ["--replay"]:
        for path in rest[1:]:
            with open(path, "rb") as f:
                target(f.read())
            print(f"{path}: ok")
        return
    import atheris

    # libFuzzer's merge runs argv[0] again: FUZZ_SELF names a script that starts this target.
    atheris.Setup([os.environ.get("FUZZ_SELF", sys.argv[0])] + rest, target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
