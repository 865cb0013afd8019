# The counter's Python-level methods as Cython builds them: same parameter names, defaults,
# 64-bit arithmetic (one sequentially consistent atomic instruction, interpreter lock held) and
# result types. Cython's default directives.

cdef extern from *:
    """
    static inline long long peer_load(long long* p) {
        long long expected = 0;
        __atomic_compare_exchange_n(p, &expected, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return expected;
    }
    static inline void peer_store(long long* p, long long v) {
        (void)__atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
    }
    static inline long long peer_fetch_add(long long* p, long long d) {
        return (long long)__atomic_fetch_add((unsigned long long*)p, (unsigned long long)d,
                                             __ATOMIC_SEQ_CST);
    }
    static inline int peer_cas(long long* p, long long expected, long long v) {
        return __atomic_compare_exchange_n(p, &expected, v, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    static inline long long peer_wrap_add(long long a, long long b) {
        return (long long)((unsigned long long)a + (unsigned long long)b);
    }
    static inline long long peer_wrap_sub(long long a, long long b) {
        return (long long)((unsigned long long)a - (unsigned long long)b);
    }
    """
    long long peer_load(long long* p) noexcept nogil
    void peer_store(long long* p, long long v) noexcept nogil
    long long peer_fetch_add(long long* p, long long d) noexcept nogil
    bint peer_cas(long long* p, long long expected, long long v) noexcept nogil
    long long peer_wrap_add(long long a, long long b) noexcept nogil
    long long peer_wrap_sub(long long a, long long b) noexcept nogil


cdef class AtomicCounter:
    """Lock-free atomic counter using GCC __atomic_* builtins."""
    cdef long long cell

    def __cinit__(self, long long initial_value=0):
        self.cell = initial_value

    def load(self) -> int:
        """Atomically load value."""
        return peer_load(&self.cell)

    def store(self, long long value):
        """Atomically store value."""
        peer_store(&self.cell, value)

    def increment(self, long long delta=1) -> int:
        """Atomically increment and return new value."""
        return peer_wrap_add(peer_fetch_add(&self.cell, delta), delta)

    def decrement(self, long long delta=1) -> int:
        """Atomically decrement and return new value."""
        return peer_wrap_sub(peer_fetch_add(&self.cell, peer_wrap_sub(0, delta)), delta)

    def compare_and_swap(self, long long expected, long long new_value) -> bool:
        """Atomically compare and swap."""
        return peer_cas(&self.cell, expected, new_value)

    def fetch_and_add(self, long long delta) -> int:
        """Atomically fetch and add."""
        return peer_fetch_add(&self.cell, delta)
