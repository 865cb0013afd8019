# Set-up, build, tests, demo and benchmarks. Every target finds CPython 3.12 itself, creates
# the virtual environment and installs what it needs, so each works on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV    := .venv
PY      := $(VENV)/bin/python
STAMP   := $(VENV)/.installed
ASAN_DIR := build/asan
ASAN_SITE := build/asan-site

.PHONY: venv build test test-python test-sanitizers test-native demo bench clean

$(STAMP): requirements-dev.txt
	@set -e; py=$$(tools/find_python.sh 3.12); \
	  [ -x $(PY) ] || "$$py" -m venv $(VENV); \
	  $(PY) -m pip install -q --upgrade pip; \
	  $(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

venv: $(STAMP)

system-deps:
	@tools/install_system_deps.sh

build: $(STAMP)
	$(PY) -m pip install -q --no-build-isolation .

test: build system-deps
	$(MAKE) test-python
	$(MAKE) test-native
	$(MAKE) test-sanitizers

# The interpreter-free cores in C++: once under AddressSanitizer + UndefinedBehaviorSanitizer,
# once under ThreadSanitizer (the tree's readers racing its writer).
test-native: $(STAMP)
	@set -e; for san in address,undefined thread; do \
	  dir=build/native-$${san%%,*}; \
	  $(VENV)/bin/cmake -S tests/native -B $$dir -G Ninja -DORVANE_CORE_SANITIZER=$$san >/dev/null; \
	  $(VENV)/bin/cmake --build $$dir; \
	  (cd $$dir && TSAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
	    $(abspath $(VENV))/bin/ctest --output-on-failure); \
	done

test-python:
	$(PY) -m pytest -q tests

# The whole suite again against an AddressSanitizer + UndefinedBehaviorSanitizer build, loaded
# into the stock interpreter through PYTHONPATH.
test-sanitizers: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR) -G Ninja -DORVANE_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(VENV)/bin/cmake --build $(ASAN_DIR)
	$(VENV)/bin/cmake --install $(ASAN_DIR) --prefix $(ASAN_SITE) >/dev/null
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ORVANE_FUZZ_EXAMPLES=20 PYTHONMALLOC=malloc PYTHONPATH=$(ASAN_SITE) ORVANE_EXPECT_BUILD=$(abspath $(ASAN_SITE)) \
	  $(PY) -m pytest -q -p no:cacheprovider tests

demo: build
	$(PY) demo/run_demo.py

# Cython (for the twins in bench/peers) and valgrind (instruction counts) serve the benchmarks only.
bench: build
	@tools/install_system_deps.sh bench
	$(PY) -m pip install -q matplotlib -r bench/requirements.txt
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV)
