# Set-up, build, tests, demo and benchmarks. Every target finds CPython 3.12 itself, creates
# the virtual environment and installs what it needs, so each works on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV    := .venv
PY      := $(VENV)/bin/python
STAMP   := $(VENV)/.installed
ASAN_DIR := build/asan
ASAN_SITE := build/asan-site

WHEEL_STAMP := $(VENV)/.wheel-installed
DIST     := dist
WHEEL_RAW := build/wheel-raw
WHEEL_VENV := build/wheel-venv
WHEEL_SITE := build/wheel-site
SDIST_VENV := build/sdist-venv
# The zig binary of the ziglang package (called directly: no interpreter start per compile).
ZIG = $$($(PY) -c 'import pathlib, ziglang; print(pathlib.Path(ziglang.__file__).with_name("zig"))')

.PHONY: venv build test test-python test-sanitizers test-native demo bench clean wheel test-wheel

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
	$(PY) -m pip install -q --no-build-isolation -C cmake.define.ORVANE_WERROR=ON .

test: build system-deps
	$(MAKE) test-python
	$(MAKE) test-native
	$(MAKE) test-sanitizers
	$(MAKE) test-wheel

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
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR) -G Ninja -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(VENV)/bin/cmake --build $(ASAN_DIR)
	$(VENV)/bin/cmake --install $(ASAN_DIR) --prefix $(ASAN_SITE) >/dev/null
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ORVANE_FUZZ_EXAMPLES=20 PYTHONMALLOC=malloc PYTHONPATH=$(ASAN_SITE) ORVANE_EXPECT_BUILD=$(abspath $(ASAN_SITE)) \
	  $(PY) -m pytest -q -p no:cacheprovider tests

$(WHEEL_STAMP): $(STAMP) tools/requirements-wheel.txt
	$(PY) -m pip install -q -r tools/requirements-wheel.txt
	@touch $@

# The portable wheel (manylinux2014 / manylinux_2_17_x86_64): Zig's clang against glibc 2.17 with
# libc++ linked statically (tools/zig-toolchain.cmake), built by scikit-build-core in its own build
# directory, then checked and tagged by auditwheel (which fails if the wheel needs anything newer).
wheel: $(WHEEL_STAMP)
	rm -rf $(WHEEL_RAW) && mkdir -p $(DIST)
	ORVANE_ZIG=$(ZIG) $(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_RAW) \
	  -C build-dir=build/wheel-zig -C cmake.build-type=Release -C cmake.define.ORVANE_WERROR=ON \
	  -C cmake.define.CMAKE_TOOLCHAIN_FILE=$(abspath tools/zig-toolchain.cmake) .
	rm -f $(DIST)/orvane_native-*.whl
	PATH=$(abspath $(VENV))/bin:$$PATH $(VENV)/bin/auditwheel repair --plat manylinux_2_17_x86_64 \
	  -w $(DIST) $(WHEEL_RAW)/orvane_native-*.whl
	$(VENV)/bin/auditwheel show $(DIST)/orvane_native-*.whl

# The wheel as users get it: installed into a fresh venv, beside it only requirements-dev.txt (what
# the tests use), and the whole suite run against it from outside the source tree's import path;
# conftest checks that every module comes from that venv. Then the sdist: built, installed into
# another fresh venv (compiled there with the everyday toolchain) and checked by the
# package-contents tests.
test-wheel: wheel system-deps
	@set -e; py=$$(tools/find_python.sh 3.12); \
	  rm -rf $(WHEEL_VENV) && "$$py" -m venv $(WHEEL_VENV); \
	  $(WHEEL_VENV)/bin/python -m pip install -q -r requirements-dev.txt $(DIST)/orvane_native-*.whl; \
	  site=$$($(WHEEL_VENV)/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'); \
	  ORVANE_EXPECT_BUILD=$$site ORVANE_EXPECT_WHEEL=1 \
	    $(WHEEL_VENV)/bin/python -m pytest -q -p no:cacheprovider tests
	rm -f $(DIST)/orvane_native-*.tar.gz
	$(PY) -m build -q --sdist --no-isolation -o $(DIST) . >/dev/null
	@set -e; py=$$(tools/find_python.sh 3.12); \
	  rm -rf $(SDIST_VENV) && "$$py" -m venv $(SDIST_VENV); \
	  $(SDIST_VENV)/bin/python -m pip install -q pytest hypothesis $(DIST)/orvane_native-*.tar.gz; \
	  site=$$($(SDIST_VENV)/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'); \
	  ORVANE_EXPECT_BUILD=$$site $(SDIST_VENV)/bin/python -m pytest -q -p no:cacheprovider \
	    tests/test_wheel_contents.py tests/test_vramwise.py

demo: build
	$(PY) demo/run_demo.py

# The benchmark table, then the wheel's build against the everyday build on the same rows.
# Cython (for the twins in bench/peers) and valgrind (instruction counts) serve the benchmarks only.
bench: build wheel
	@tools/install_system_deps.sh bench
	$(PY) -m pip install -q matplotlib -r bench/requirements.txt
	$(PY) bench/run_all.py
	rm -rf $(WHEEL_SITE) && $(PY) -m pip install -q --no-deps --target $(WHEEL_SITE) $(DIST)/orvane_native-*.whl
	$(PY) bench/bench_wheel.py --wheel-site $(WHEEL_SITE)

clean:
	rm -rf build $(VENV) $(DIST)
