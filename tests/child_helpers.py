"""Helpers for the code that tests run in a fresh interpreter (`run_python`): forked children,
threads that must wait, and allocations made to fail."""
import os
import signal
import sys
import threading
import traceback


def fork_child(check):
    """Forks; the child runs `check()` and exits with status 0 when it returns true, 1 when it
    returns false or raises; a child that hangs is ended by SIGALRM after 10 s. Returns the
    child's pid to the parent."""
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        try:
            ok = check()
        except BaseException:
            traceback.print_exc()
            sys.stderr.flush()
            ok = False
        os._exit(0 if ok else 1)
    return pid


def child_status(pid):
    """Waits for the child `pid`; its exit status (0: its check held)."""
    return os.waitpid(pid, 0)[1]


def start_waiting(call):
    """Starts a thread that appends `call()` to `done`, gives it 0.2 s and returns
    (thread, done, what done held then): a thread that must wait has done nothing by then."""
    done = []
    thread = threading.Thread(target=lambda: done.append(call()))
    thread.start()
    thread.join(0.2)
    return thread, done, list(done)


class failing_allocations:
    """Inside the block, allocations number `start` up to (not including) `stop` fail (`stop`
    0: every one from `start` on) through _testcapi's hooks, removed on leaving; the
    MemoryError that this may raise in the block ends it quietly."""

    def __init__(self, start, stop=0):
        self.start, self.stop = start, stop

    def __enter__(self):
        import _testcapi
        # __exit__ runs once first with nothing to remove: a tool that watches Python code start
        # (the native-body check) instruments a function on its first run, which allocates.
        self.remove = lambda: None
        self.__exit__(None, None, None)
        self.remove = _testcapi.remove_mem_hooks
        _testcapi.set_nomemory(self.start, self.stop)

    def __exit__(self, exc_type, exc, tb):
        self.remove()
        return exc_type is not None and issubclass(exc_type, MemoryError)
