import os
import subprocess
import sys
import textwrap

import pytest

_expected = os.environ.get("ORVANE_EXPECT_BUILD")


def pytest_sessionstart(session):
    # The sanitizer pass must really test the instrumented build, not the installed one.
    if _expected:
        from orvane.memory import synchrel

        assert os.path.abspath(synchrel.__file__).startswith(_expected), synchrel.__file__


def run_python(code: str, *, env_extra=None, python=sys.executable,
               timeout=120) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with this process's import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env_extra:
        env.update(env_extra)
    return subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=timeout)


@pytest.fixture
def raises_exactly():
    """pytest.raises with an exact message instead of a pattern."""

    def check(exc_type, message, fn, *args, **kwargs):
        with pytest.raises(exc_type) as info:
            fn(*args, **kwargs)
        assert type(info.value) is exc_type
        assert str(info.value) == message
        return info.value

    return check
