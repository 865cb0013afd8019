"""Imports every built module and exercises it briefly."""
import sys

from orvane.memory import synchrel


def main() -> int:
    counter = synchrel.AtomicCounter(40)
    counter.increment(2)
    print(f"synchrel: AtomicCounter holds {counter.load()}")
    return 0 if counter.load() == 42 else 1


if __name__ == "__main__":
    sys.exit(main())
