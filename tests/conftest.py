import importlib
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

MODULES = ["orvane.memory.synchrel", "orvane.memory.spanrest", "orvane.plugins.analyzer.tasksift",
           "orvane.monitoring.tallyhub", "orvane.gpu.vramwise"]

_expected = os.environ.get("ORVANE_EXPECT_BUILD")
# Set for a build made with the native-body check: where it records Python code that started
# inside a native section body, in this process or any child.
_native_body_log = os.environ.get("ORVANE_NATIVE_BODY_LOG")


def pytest_addoption(parser):
    parser.addoption("--leak-rounds", metavar="W:N",
                     help="the reference-leak pass: W warm-up and N counted rounds of each test "
                          "(a debug interpreter; tests/leak_pass.py)")


def pytest_configure(config):
    if config.getoption("leak_rounds"):
        import leak_pass
        leak_pass.configure(config, config.getoption("leak_rounds"))


def pytest_sessionstart(session):
    # A pass over a given build (the sanitizer build, a wheel, another interpreter's venv) must
    # really test that build: every module loaded from it, and built for the interpreter running it.
    if _expected:
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        for name in MODULES:
            path = os.path.abspath(importlib.import_module(name).__file__)
            assert path.startswith(_expected) and path.endswith(suffix), (path, _expected, suffix)
    if hasattr(sys, "gettotalrefcount"):
        for name in MODULES:
            _check_debug_build(importlib.import_module(name).__file__)
    if _native_body_log:
        for name in MODULES:
            importlib.import_module(name)
        assert isinstance(getattr(sys, "_native_body_violations", None), list), \
            "ORVANE_NATIVE_BODY_LOG is set but the modules were built without the native-body check"


def _check_debug_build(path):
    # On a debug interpreter a module built without Py_DEBUG still passes every test but keeps out
    # of the reference totals and the refcount checks. Built with it, its Py_DECREF reports a
    # negative count through _Py_NegativeRefcount, a name then in its dynamic string table (a
    # module exports nothing but its PyInit_*, so the name can only be an import).
    with open(path, "rb") as f:
        debug_build = b"\0_Py_NegativeRefcount\0" in f.read()
    assert debug_build, f"{path} was built without Py_DEBUG, but this interpreter is a debug build"


def _native_body_records():
    try:
        with open(_native_body_log, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


@pytest.fixture(autouse=True)
def no_python_code_in_native_bodies():
    """Under the native-body check: fails the test during which Python code started inside a
    native section body, naming the section."""
    if not _native_body_log:
        yield
        return
    before = len(_native_body_records())
    yield
    found = _native_body_records()[before:]
    sys._native_body_violations.clear()
    if found:
        pytest.fail("native body check:\n" + "\n".join(found), pytrace=False)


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
