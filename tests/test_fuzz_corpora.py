"""The fuzz targets' kept inputs (tests/fuzz/corpus/<target>/: seeds and every finding), each
run once through its target: a finding that comes back fails here without a fuzzer."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent / "fuzz"))
from targets import TARGETS  # noqa: E402

CORPUS = pathlib.Path(__file__).parent / "fuzz" / "corpus"


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_corpus_replays(name):
    inputs = sorted((CORPUS / name).iterdir())
    assert inputs, f"no kept inputs for {name}"
    for path in inputs:
        try:
            TARGETS[name](path.read_bytes())
        except Exception as e:
            raise AssertionError(f"{path.relative_to(CORPUS)}: {e!r}") from e
