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
# What each pass of `make test` leaves for the closing summary (tools/test_pass.sh).
RESULTS  := build/test-results
# A pass under its heading, recorded for the summary: $(call pass,NAME,TITLE) COMMAND...
pass = ORVANE_TEST_RESULTS=$(abspath $(RESULTS)) $(abspath tools/test_pass.sh) $(1) "$(2)"
# Every pass of `make test` in the summary's order (one that a failure stopped shows as not run).
TEST_PASSES = stubs-everyday native-address native-thread sanitizers wheel-3.12 stubs-wheel-3.12 sdist-3.12 \
  requires-python sdist-native python-3.12 wheel-3.13 stubs-wheel-3.13 macos-build aarch64-3.13 \
  $(foreach v,$(ROOT_VERSIONS),wheel-$(v) stubs-wheel-$(v)) free-threaded \
  $(foreach v,$(DEBUG_IN_TEST),debug-$(v)) $(foreach v,$(ROOT_VERSIONS),aarch64-$(v))
# Ninja joins make's jobserver when MAKEFLAGS names one, and fails where make closed it (every
# recipe line not marked recursive): the native builds run on their own jobs.
OWN_JOBS := env -u MAKEFLAGS

.PHONY: venv build test test-python test-stubs test-sanitizers test-native demo bench bench-wheel clean wheel test-wheel \
	test-here test-in-root test-host-313 test-wheel-312 test-wheel-313 test-wheel-root \
	wheel-one wheel-host copy-root-wheel test-wheel-one test-python-root test-free-threaded test-sdist-one test-sdist-native test-macos-build \
	test-aarch64 test-aarch64-one \
	bench-version bench-here

$(STAMP): requirements-dev.txt requirements-typing.txt
	@set -e; py=$$(tools/find_python.sh 3.12); \
	  [ -x $(PY) ] || "$$py" -m venv $(VENV); \
	  $(PY) -m pip install -q --upgrade pip; \
	  $(PY) -m pip install -q -r requirements-dev.txt -r requirements-typing.txt
	@touch $@

venv: $(STAMP)

system-deps:
	@tools/install_system_deps.sh

build: $(STAMP)
	$(OWN_JOBS) $(PY) -m pip install -q --no-build-isolation -C cmake.define.ORVANE_WERROR=ON .

# Three chains side by side (most of each is a single-threaded test run, and the first making of
# the Debian root waits on the network), of about the same length: the native cores, 3.12's
# sanitizer pass, its wheel, the sdist (also for -march=native) and the cp312 aarch64 wheel;
# 3.12's plain suite, the cp313 wheel with the whole suite on 3.13, the macOS build check and the
# cp313 aarch64 wheel's lean share, emulated; in one visit to the Debian root, the cp314 and cp315
# wheels for both processors, the whole suite against each x86_64 one on its interpreter and the
# free-threaded compile check, then the aarch64 ones' lean share, emulated. Each chain's output is
# printed when it ends, and the summary of every pass after all three, whether they passed or
# not. First, in a short visit, Debian's arm64 interpreters are unpacked into the
# root (once): the aarch64 wheels built here take their pyconfig.h and libgcc_s from there. What
# the wheels are built with is installed before the chains start, so that no two install into
# one venv at once.
test: build system-deps $(WHEEL_STAMP)
	@rm -rf $(RESULTS)
	@$(ROOT_RUN) 'tools/aarch64_tree.sh $(AARCH64_VERSIONS)' \
	  || { echo "Debian's arm64 CPython $(AARCH64_VERSIONS) could not be unpacked (see above)" >&2; exit 1; }
	@status=0; $(MAKE) -j3 --output-sync=target test-here test-host-313 test-in-root || status=$$?; \
	  $(PY) tools/test_summary.py $(RESULTS) $(TEST_PASSES) && exit $$status

test-here:
	$(MAKE) test-stubs
	$(MAKE) test-native
	$(MAKE) test-sanitizers
	$(MAKE) test-wheel-312
	@$(call pass,sdist-native,the sdist built by GCC with -march=native: the float-heavy tests against their models) \
	  $(MAKE) --no-print-directory test-sdist-native
	$(MAKE) wheel-one V=3.12 ARCH=aarch64

test-host-313:
	$(MAKE) test-python
	$(MAKE) test-wheel-313
	@$(call pass,macos-build,every module compiled and linked for aarch64-macos and x86_64-macos (built; not run)) \
	  $(MAKE) --no-print-directory test-macos-build
	$(MAKE) wheel-one V=3.13 ARCH=aarch64
	$(MAKE) test-aarch64-lean-3.13

# Inside the root: Debian's arm64 interpreters unpacked (once), then each root version's x86_64
# and aarch64 wheels (what `make wheel` and `make test` share), and with TESTS the suite against
# the x86_64 one.
root_wheels = tools/aarch64_tree.sh $(AARCH64_VERSIONS) && \
  $(foreach v,$(ROOT_VERSIONS),make --no-print-directory wheel-one V=$(v) && \
  make --no-print-directory wheel-one V=$(v) ARCH=aarch64 AARCH64_TREE=/opt/aarch64 && \
  $(if $(1),make --no-print-directory test-wheel-one V=$(v) &&)) true
ROOT_WHEELS_AND_TESTS = $(call root_wheels,TESTS)

# The root's chain in `make test`, then the lean share of the suite against its cp314 and cp315
# aarch64 wheels under emulation, side by side (each is one process). The cp312 and cp313
# aarch64 wheels are built by the other chains, and cp313's lean share runs there.
test-in-root:
	@status=0; $(ROOT_RUN) 'rm -rf $(RESULTS) && $(ROOT_WHEELS_AND_TESTS) && \
	  ORVANE_TEST_RESULTS=$(RESULTS) tools/test_pass.sh free-threaded "the sources compiled as a free-threaded build sees them" \
	  tools/check_free_threaded.sh python$(lastword $(ROOT_VERSIONS)) && $(call debug_passes,$(DEBUG_IN_TEST))' \
	  || { echo "CPython $(ROOT_VERSIONS) were not all tested (see the error above)" >&2; status=1; }; \
	  mkdir -p $(RESULTS) && cp -f "$$(tools/debian_root.sh src)"/$(RESULTS)/* $(RESULTS)/ 2>/dev/null; exit $$status
	@$(MAKE) --no-print-directory copy-root-wheel
	@$(MAKE) --no-print-directory -j2 --output-sync=target $(foreach v,$(ROOT_VERSIONS),test-aarch64-lean-$(v))

test-aarch64-lean-%:
	@$(call pass,aarch64-$*,CPython $* aarch64 (emulated): the lean share against its wheel) \
	  $(MAKE) --no-print-directory test-aarch64-one V=$* AARCH64_TESTS="$(AARCH64_SUBSET)"

# The interpreter-free cores in C++: once under AddressSanitizer + UndefinedBehaviorSanitizer,
# once under ThreadSanitizer (the tree's readers racing its writer).
test-native: $(STAMP)
	@set -e; for san in address,undefined thread; do \
	  name=native-$${san%%,*}; dir=build/$$name; \
	  $(VENV)/bin/cmake -S tests/native -B $$dir -G Ninja -DORVANE_CORE_SANITIZER=$$san >/dev/null; \
	  $(OWN_JOBS) $(VENV)/bin/cmake --build $$dir; \
	  (cd $$dir && TSAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
	    $(call pass,$$name,the C++ cores under the $$san sanitizers) \
	    $(abspath $(VENV))/bin/ctest --output-on-failure --output-junit $(abspath $(RESULTS))/$$name.xml); \
	done

test-python:
	@$(call pass,python-3.12,CPython 3.12: the whole suite against the everyday build) $(PY) -m pytest -q tests

# The stubs against the modules that interpreter $(1) imports: mypy's stubtest (parameters,
# defaults, constructors on __new__, disjoint bases). Run on the everyday build and on every wheel.
stubtest = MYPY_CACHE_DIR=build/mypy-cache-$(2) $(1) -m mypy.stubtest --allowlist tools/stubtest-allowlist.txt \
  orvane.memory.synchrel orvane.memory.spanrest orvane.plugins.analyzer.tasksift \
  orvane.monitoring.tallyhub orvane.gpu.vramwise

test-stubs: $(STAMP)
	@$(call pass,stubs-everyday,CPython 3.12: the stubs against the everyday build) $(call stubtest,$(PY),everyday)

# The whole suite again against an AddressSanitizer + UndefinedBehaviorSanitizer build, loaded
# into the stock interpreter through PYTHONPATH, with the native-body check on: a test during
# which Python code starts inside a native section body fails (tests/conftest.py).
test-sanitizers: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR) -G Ninja -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON \
	  -DORVANE_CHECK_NATIVE_BODIES=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(OWN_JOBS) $(VENV)/bin/cmake --build $(ASAN_DIR)
	$(VENV)/bin/cmake --install $(ASAN_DIR) --prefix $(ASAN_SITE) >/dev/null
	rm -f $(ASAN_DIR)/native-bodies.log
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ORVANE_NATIVE_BODY_LOG=$(abspath $(ASAN_DIR))/native-bodies.log \
	ORVANE_FUZZ_EXAMPLES=20 PYTHONMALLOC=malloc PYTHONPATH=$(ASAN_SITE) ORVANE_EXPECT_BUILD=$(abspath $(ASAN_SITE)) \
	  $(call pass,sanitizers,CPython 3.12: the whole suite under AddressSanitizer + UBSan) \
	  $(PY) -m pytest -q -p no:cacheprovider tests

$(WHEEL_STAMP): $(STAMP) tools/requirements-wheel.txt
	$(PY) -m pip install -q -r tools/requirements-wheel.txt
	@touch $@

# The interpreters of the wheels and of the plain suite beyond 3.12: pyenv's 3.13 on this machine,
# Debian's 3.14 and 3.15 in one Debian unstable root (tools/debian_root.sh), since neither runs on
# the host.
HOST_VERSIONS := 3.12 3.13
ROOT_VERSIONS := 3.14 3.15
ROOT_RUN      := tools/debian_root.sh run
# Per version V: its venv with what building and testing need (3.12's is the development venv).
vpy = $(if $(filter 3.12,$(1)),$(PY),build/venv-$(1)/bin/python)
cptag = cp$(subst .,,$(1))

# Kept: a pattern rule's target would otherwise count as intermediate and be deleted after each run.
.PRECIOUS: build/venv-%/.installed
build/venv-%/.installed: requirements-dev.txt tools/requirements-wheel.txt
	@set -e; py=$$(tools/find_python.sh $*); \
	  [ -x build/venv-$*/bin/python ] || "$$py" -m venv build/venv-$*; \
	  build/venv-$*/bin/python -m pip install -q --upgrade pip; \
	  build/venv-$*/bin/python -m pip install -q -r requirements-dev.txt -r tools/requirements-wheel.txt
	@touch $@

# The plain suite on interpreter V against a build of its own (`make test-python-3.13`; 3.14 and
# 3.15 run inside the Debian root: `make test-python-3.15` there, `make test-python-root` here for
# both).
test-python-%: build/venv-%/.installed
	@set -e; py=build/venv-$*/bin/python; \
	  $(OWN_JOBS) $$py -m pip install -q --no-build-isolation -C cmake.define.ORVANE_WERROR=ON .; \
	  site=$$($$py -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'); \
	  ORVANE_EXPECT_BUILD=$$site $$py -m pytest -q -p no:cacheprovider tests

test-python-root:
	@$(ROOT_RUN) '$(foreach v,$(ROOT_VERSIONS),make test-python-$(v) &&) true' \
	  || { echo "CPython $(ROOT_VERSIONS) were not all tested (see the error above)" >&2; exit 1; }

# The portable wheel of interpreter V (manylinux2014 / manylinux_2_17) for ARCH (x86_64, the
# default, or aarch64): Zig's clang against glibc 2.17 with libc++ linked statically
# (tools/zig-toolchain.cmake), built by scikit-build-core in its own build directory, then checked
# and tagged by auditwheel (which fails if the wheel needs anything newer). ORVANE_ZIG: the zig
# binary of the ziglang package, called directly (no interpreter start per compile). Every wheel
# built in one place takes the same one, that of interpreter ZIG_FROM's venv (3.12's here, 3.14's
# in the Debian root), and one cache, build/zig-cache: Zig builds libc++ and its runtime once per
# target and zig install (about 3.5 minutes of CPU each), and finds them there for every later
# wheel. The builds sharing that cache go one at a time (flock): Zig processes of two builds
# sharing one global cache were seen here waiting on each other's cache locks for good.
# aarch64 is cross-compiled: the interpreter's headers with an arm64 pyconfig.h, and the arm64
# libgcc_s, both from Debian's arm64 packages (tools/aarch64_tree.sh, tools/aarch64_headers.py);
# the modules and the wheel named for aarch64 (SETUPTOOLS_EXT_SUFFIX, _PYTHON_HOST_PLATFORM).
ARCH ?= x86_64
# Debian's arm64 interpreters, libraries and headers: made in the Debian root, used from here
# and from inside the root (where the Makefile is called with AARCH64_TREE=/opt/aarch64).
AARCH64_VERSIONS := 3.13 3.14 3.15
AARCH64_TREE ?= $$(tools/debian_root.sh path)/opt/aarch64
AARCH64_INCLUDE = $(abspath build/aarch64-include-$(V))/python$(V)
wheel_cross = $(if $(filter aarch64,$(ARCH)),SETUPTOOLS_EXT_SUFFIX=.cpython-$(subst .,,$(V))-aarch64-linux-gnu.so \
  _PYTHON_HOST_PLATFORM=linux-aarch64)
wheel_cross_defines = $(if $(filter aarch64,$(ARCH)),-C cmake.define.ORVANE_ZIG_TARGET=aarch64-linux-gnu.2.17 \
  -C cmake.define.ORVANE_LIBGCC_S=$$tree/usr/lib/aarch64-linux-gnu/libgcc_s.so.1 \
  -C cmake.define.Python_INCLUDE_DIR=$(AARCH64_INCLUDE))
WHEEL_ID = $(V)$(if $(filter aarch64,$(ARCH)),-aarch64)
ZIG_FROM ?= $(if $(filter $(V),$(ROOT_VERSIONS)),$(firstword $(ROOT_VERSIONS)),3.12)
venv_stamp = $(if $(filter 3.12,$(1)),$(WHEEL_STAMP),build/venv-$(1)/.installed)
wheel-one: $(call venv_stamp,$(V)) $(call venv_stamp,$(ZIG_FROM))
	@test -n "$(V)" || { echo "wheel-one needs V=<major.minor>" >&2; exit 1; }
	rm -rf $(WHEEL_RAW)-$(WHEEL_ID) && mkdir -p $(DIST) build
	@set -e; $(if $(filter aarch64,$(ARCH)),tree=$(AARCH64_TREE); $(call vpy,$(V)) tools/aarch64_headers.py $$tree $(AARCH64_INCLUDE);) \
	ORVANE_ZIG=$$($(call vpy,$(ZIG_FROM)) -c 'import pathlib, ziglang; print(pathlib.Path(ziglang.__file__).with_name("zig"))') \
	  ZIG_GLOBAL_CACHE_DIR=$(abspath build/zig-cache) \
	  $(wheel_cross) $(OWN_JOBS) flock $(abspath build/zig-cache.lock) $(call vpy,$(V)) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_RAW)-$(WHEEL_ID) \
	  -C build-dir=build/wheel-zig-$(WHEEL_ID) -C cmake.build-type=Release -C cmake.define.ORVANE_WERROR=ON \
	  -C cmake.define.CMAKE_TOOLCHAIN_FILE=$(abspath tools/zig-toolchain.cmake) $(wheel_cross_defines) .
	rm -f $(DIST)/orvane_native-*-$(call cptag,$(V))-*_$(ARCH).whl
	@bin=$$(dirname $(call vpy,$(V))); PATH=$$(cd $$bin && pwd):$$PATH $$bin/auditwheel repair \
	  --plat $(if $(filter aarch64,$(ARCH)),auto,manylinux_2_17_$(ARCH)) -w $(DIST) $(WHEEL_RAW)-$(WHEEL_ID)/orvane_native-*.whl \
	  >$(WHEEL_RAW)-$(WHEEL_ID).log 2>&1 || { cat $(WHEEL_RAW)-$(WHEEL_ID).log; exit 1; }
	@$$(dirname $(call vpy,$(V)))/auditwheel show --json $(DIST)/orvane_native-*-$(call cptag,$(V))-*_$(ARCH).whl \
	  | $(call vpy,$(V)) tools/show_wheel.py
	@# auditwheel offers only the host's architecture by name; for aarch64 the tag it chose is checked.
	@ls $(DIST)/orvane_native-*-$(call cptag,$(V))-*_$(ARCH).whl | grep -q 'manylinux_2_17_$(ARCH)\.whl$$' \
	  || { echo "the $(ARCH) wheel of CPython $(V) is not manylinux_2_17" >&2; exit 1; }

# One wheel per supported interpreter: 3.12 and 3.13 here, 3.14 and 3.15 built in the Debian
# root (their headers and interpreters, the same Zig toolchain) and copied out.
# The aarch64 wheels of 3.12 and 3.13 take their arm64 pyconfig.h and libgcc_s from the tree that
# the root visit unpacks, so they come after it.
wheel: wheel-host
	@$(ROOT_RUN) '$(call root_wheels)' \
	  || { echo "no wheels for CPython $(ROOT_VERSIONS) (see the error above)" >&2; exit 1; }
	@$(MAKE) --no-print-directory copy-root-wheel
	@$(MAKE) --no-print-directory wheel-host ARCH=aarch64
	ls $(DIST)/*.whl

wheel-host:
	@set -e; for v in $(HOST_VERSIONS); do $(MAKE) --no-print-directory wheel-one V=$$v ARCH=$(ARCH); done

copy-root-wheel:
	@mkdir -p $(DIST)
	src=$$(tools/debian_root.sh src); for v in $(foreach v,$(ROOT_VERSIONS),$(call cptag,$(v))); do \
	  cp -f "$$src"/$(DIST)/orvane_native-*-$$v-*.whl $(DIST)/ || exit 1; done

# The wheel of interpreter V as users get it: installed into a fresh venv of that interpreter,
# beside it only requirements-dev.txt (what the tests use), and the suite run against it from
# outside the source tree's import path; conftest checks that every module comes from that venv
# and was built for that interpreter. WHEEL_TESTS narrows the suite (default: all of it).
WHEEL_TESTS ?= tests
# The cp312 wheel's share in `make test`: 3.12 already ran the whole suite twice (the everyday
# build and the sanitizer build), and the whole suite runs against the cp313, cp314 and cp315
# wheels of the same toolchain. What stays is what the toolchain can break: the package's
# contents, import and binding, the lock sections and fast paths, and the threads ended at exit by
# forced unwinding.
WHEEL_SUBSET_312 := tests/test_wheel_contents.py tests/test_module_frame.py tests/test_lock_sections.py \
  tests/test_fast_paths.py tests/test_tree_fast_paths.py \
  tests/test_tree_threads.py tests/test_adversarial.py tests/test_demo.py
test-wheel-one:
	@set -e; test -n "$(V)"; py=$$(tools/find_python.sh $(V)); venv=$(WHEEL_VENV)-$(V); \
	  rm -rf $$venv && "$$py" -m venv $$venv; \
	  $$venv/bin/python -m pip install -q -r requirements-dev.txt $(DIST)/orvane_native-*-$(call cptag,$(V))-*_x86_64.whl; \
	  site=$$($$venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'); \
	  ORVANE_EXPECT_BUILD=$$site ORVANE_EXPECT_WHEEL=1 \
	    $(call pass,wheel-$(V),CPython $(V): $(if $(filter-out tests,$(WHEEL_TESTS)),part of the suite,the whole suite) against its wheel) \
	    $$venv/bin/python -m pytest -q -p no:cacheprovider $(WHEEL_TESTS); \
	  $(call pass,stubs-wheel-$(V),CPython $(V): the stubs against its wheel) $(call stubtest,$$venv/bin/python,wheel-$(V))

# The aarch64 wheel of interpreter V (3.13, 3.14 or 3.15) as users get it, in Debian's arm64
# CPython V under qemu user-mode emulation (tools/aarch64_python.sh; a test's child interpreter is
# emulated too): the wheel and requirements-dev.txt installed for that interpreter and the
# tree's glibc by this machine's pip (--target, --platform), then AARCH64_TESTS run from there
# (default: the whole suite, then the stubs), with the same checks of where every module comes
# from as test-wheel-one. Nothing is retried.
AARCH64_TESTS ?= tests
AARCH64_QEMU ?= $$(tools/debian_root.sh path)/usr/bin/qemu-aarch64
test-aarch64-one: $(STAMP)
	@set -e; test -n "$(V)"; tree=$(AARCH64_TREE); dir=$(abspath build/aarch64-$(V)); rm -rf $$dir; \
	  py=$$(tools/aarch64_python.sh $(AARCH64_QEMU) $$tree $(V) $$dir); \
	  glibc=$$(cat $$tree/glibc-version); \
	  $(PY) -m pip install -q --target $$dir/site --implementation cp --python-version $(V) --only-binary=:all: \
	    $$(for n in $$(seq 17 $${glibc#2.}); do echo --platform manylinux_2_$${n}_aarch64; done) \
	    -r requirements-dev.txt $(DIST)/orvane_native-*-$(call cptag,$(V))-*_aarch64.whl; \
	  echo "CPython $(V) aarch64 (emulated): $(if $(filter-out tests,$(AARCH64_TESTS)),part of the suite ($(AARCH64_TESTS)),the whole suite) against its wheel"; \
	  ORVANE_EXPECT_BUILD=$$dir/site ORVANE_EXPECT_WHEEL=1 PYTHONPATH=$$dir/site \
	    $$py -m pytest -q -p no:cacheprovider $(AARCH64_TESTS); \
	  $(if $(filter tests,$(AARCH64_TESTS)),echo "CPython $(V) aarch64 (emulated): the stubs against its wheel"; \
	    PYTHONPATH=$$dir/site $(call stubtest,$$py,aarch64-$(V));) true

# Every wheel, each under its own interpreter: 3.12 and 3.13 here, 3.14 and 3.15 built and tested
# in one visit to the Debian root; when the root cannot be made or entered, the target fails saying which
# version went untested. On this machine also the sdist: built, installed into another fresh venv
# (compiled there with the everyday toolchain and the user's flags, no -Werror) and checked by the
# package-contents tests; and an interpreter older than the supported ones gets pip's refusal, not
# a compiler error.
test-wheel: test-wheel-312 test-wheel-313 test-wheel-root

test-wheel-313:
	@$(MAKE) --no-print-directory wheel-one V=3.13
	@$(MAKE) --no-print-directory test-wheel-one V=3.13

# The aarch64 wheels' share in `make test`: the cp312 wheel's (what the toolchain can break), and
# the float-heavy tests against their models (exact results on aarch64, where every compiler has
# FMA to fuse with).
AARCH64_SUBSET := $(WHEEL_SUBSET_312) tests/test_tallyhub.py tests/test_tasksift.py tests/test_vramwise.py

test-wheel-312: system-deps
	@$(MAKE) --no-print-directory wheel-one V=3.12
	@$(MAKE) --no-print-directory test-wheel-one V=3.12 WHEEL_TESTS="$(WHEEL_SUBSET_312)"
	rm -f $(DIST)/orvane_native-*.tar.gz
	$(PY) -m build -q --sdist --no-isolation -o $(DIST) . >/dev/null
	@! tar tzf $(DIST)/orvane_native-*.tar.gz | grep '\.png$$' || { echo "the sdist holds the charts above" >&2; exit 1; }
	@set -e; py=$$(tools/find_python.sh 3.12); \
	  rm -rf $(SDIST_VENV) && "$$py" -m venv $(SDIST_VENV); \
	  $(OWN_JOBS) $(SDIST_VENV)/bin/python -m pip install -q pytest hypothesis $(DIST)/orvane_native-*.tar.gz; \
	  site=$$($(SDIST_VENV)/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'); \
	  ORVANE_EXPECT_BUILD=$$site $(call pass,sdist-3.12,CPython 3.12: the package's contents from the sdist) \
	    $(SDIST_VENV)/bin/python -m pytest -q -p no:cacheprovider tests/test_wheel_contents.py tests/test_vramwise.py
	@$(call pass,requires-python,an interpreter older than 3.12 refused) \
	  bash -c 'set -e; if py=$$(tools/find_python.sh 3.11 2>/dev/null); then \
	  out=$$("$$py" -m pip install --dry-run --no-deps $(DIST)/orvane_native-*.tar.gz 2>&1 || true); \
	  echo "$$out" | grep -q "requires a different Python" \
	    || { echo "CPython 3.11 was not refused by requires-python:"; echo "$$out"; exit 1; }; \
	  echo "CPython 3.11: pip refuses the sdist (requires-python)"; \
	else echo "no CPython 3.11 here: the requires-python refusal was not checked"; fi'

test-wheel-root:
	@$(ROOT_RUN) '$(ROOT_WHEELS_AND_TESTS)' \
	  || { echo "CPython $(ROOT_VERSIONS) were not all tested (see the error above)" >&2; exit 1; }
	@$(MAKE) --no-print-directory copy-root-wheel

# The whole suite and the stubs against each of the cp313, cp314 and cp315 aarch64 wheels under
# emulation (`make test` runs the lean share, AARCH64_SUBSET), after making all the wheels. The
# three emulated runs go side by side (each is one process).
test-aarch64: wheel
	$(MAKE) -j3 --output-sync=target $(foreach v,$(AARCH64_VERSIONS),test-aarch64-$(v))

test-aarch64-%:
	@$(MAKE) --no-print-directory test-aarch64-one V=$*

# Exact floating-point results when a user builds the sdist for their own CPU: GCC with
# CXXFLAGS=-march=native (FMA on any recent x86_64, where GCC fuses a * b + c unless told not to),
# then the float-heavy tests against their pure-Python models: tallyhub's statistics, tasksift's
# scoring and classification, vramwise's planning.
SDIST_NATIVE := build/sdist-native
test-sdist-native: $(STAMP)
	@set -e; py=$$(tools/find_python.sh 3.12); venv=$(SDIST_NATIVE)-venv; \
	  rm -rf $$venv $(SDIST_NATIVE) && "$$py" -m venv $$venv; \
	  $$venv/bin/python -m pip install -q -r requirements-dev.txt; \
	  $(PY) -m build -q --sdist --no-isolation -o $(SDIST_NATIVE) . >/dev/null; \
	  if g++ -march=native -dM -E -x c++ /dev/null | grep -q '__FMA__'; then fma="with FMA"; \
	  else fma="WITHOUT FMA on this CPU, so contraction was not exercised"; fi; \
	  CXX=g++ CXXFLAGS=-march=native $$venv/bin/python -m pip install -v $(SDIST_NATIVE)/orvane_native-*.tar.gz \
	    > $(SDIST_NATIVE).log 2>&1 || { tail -n 40 $(SDIST_NATIVE).log; exit 1; }; \
	  echo "the sdist built by GCC with CXXFLAGS=-march=native ($$fma): the float-heavy tests against their models"; \
	  site=$$($$venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'); \
	  ORVANE_EXPECT_BUILD=$$site $$venv/bin/python -m pytest -q -p no:cacheprovider \
	    tests/test_tallyhub.py tests/test_tasksift.py tests/test_vramwise.py

# The sdist on interpreter V as a user's pip install builds it (no -Werror), then the suite
# against it (`tools/debian_root.sh run make test-sdist-one V=3.15` for a root interpreter).
test-sdist-one:
	@set -e; test -n "$(V)"; py=$$(tools/find_python.sh $(V)); venv=$(SDIST_VENV)-$(V); \
	  rm -rf $$venv build/sdist-$(V) && "$$py" -m venv $$venv; \
	  $$venv/bin/python -m pip install -q build -r requirements-dev.txt; \
	  $$venv/bin/python -m build -q --sdist -o build/sdist-$(V) . >/dev/null; \
	  $$venv/bin/python -m pip install -v build/sdist-$(V)/orvane_native-*.tar.gz > build/sdist-$(V).log 2>&1 \
	    || { tail -n 40 build/sdist-$(V).log; exit 1; }; \
	  echo "CPython $(V): the sdist built; compiler warnings: $$(grep -c 'warning:' build/sdist-$(V).log || true)"; \
	  site=$$($$venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'); \
	  ORVANE_EXPECT_BUILD=$$site $$venv/bin/python -m pytest -q -p no:cacheprovider tests

# Every source compiled and every module linked for aarch64-macos and x86_64-macos by Zig
# (built, not run: tools/check_macos_build.sh says what that shows).
test-macos-build: $(WHEEL_STAMP)
	ORVANE_ZIG=$$($(PY) -c 'import pathlib, ziglang; print(pathlib.Path(ziglang.__file__).with_name("zig"))') \
	  ZIG_GLOBAL_CACHE_DIR=$(abspath build/zig-cache-macos) tools/check_macos_build.sh $(abspath $(PY))

# The sources compiled as a free-threaded interpreter's build would see them (Py_GIL_DISABLED,
# the newest headers, syntax only: tools/check_free_threaded.sh says what that does and does not
# prove).
test-free-threaded:
	@$(ROOT_RUN) tools/check_free_threaded.sh python$(lastword $(ROOT_VERSIONS)) \
	  || { echo "the free-threaded compile check failed or could not run (see above)" >&2; exit 1; }

demo: build
	$(PY) demo/run_demo.py

# What the benchmarks use, installed into interpreter $(1)'s environment: all at once, or else one
# by one, so that a peer library that does not install there only loses its column.
define bench_requirements
@$(1) -m pip install -q matplotlib -r bench/requirements.txt 2>/dev/null || \
  { echo matplotlib; grep -v '^#' bench/requirements.txt; } | while read -r req; do \
    [ -z "$$req" ] || $(1) -m pip install -q "$$req" || \
      echo "bench: could not install $$req; the tables go without it"; \
  done
endef

# The benchmark tables (bench/results.md and its chart), some four minutes. Cython (for the twins
# in bench/peers), the peer libraries and valgrind (instruction counts) serve the benchmarks only.
# A peer library that does not install leaves its column out of the tables, with the reason.
bench: build
	@tools/install_system_deps.sh bench
	$(call bench_requirements,$(PY))
	$(PY) bench/run_all.py

# The wheel's build against the everyday build on the rows of `make bench` (bench/wheel_results.md):
# for whoever builds wheels; several full runs, so far longer than `make bench`.
bench-wheel: build
	$(MAKE) --no-print-directory wheel-one V=3.12
	@tools/install_system_deps.sh bench
	$(call bench_requirements,$(PY))
	rm -rf $(WHEEL_SITE) && $(PY) -m pip install -q --no-deps --target $(WHEEL_SITE) $(DIST)/orvane_native-*-cp312-*_x86_64.whl
	$(PY) bench/bench_wheel.py --wheel-site $(WHEEL_SITE)

# The benchmark table on another interpreter: `make bench-version V=3.13` (or V=3.14 or V=3.15,
# inside the Debian root). The same rows and twins (the Cython twins and the no-op compiled for that
# interpreter) against that interpreter's own build; the table goes to bench/results-<V>.md. It
# runs in a copy of the tree, so the 3.12 results in bench/ stay as they are.
bench-version:
	@test -n "$(V)" || { echo "bench-version needs V=3.13, V=3.14 or V=3.15" >&2; exit 1; }
ifneq ($(filter $(V),$(ROOT_VERSIONS)),)
	@$(ROOT_RUN) 'command -v valgrind >/dev/null || { apt-get -o Acquire::Check-Valid-Until=false update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null; }; \
	  make --no-print-directory bench-here V=$(V)'
	cp "$$(tools/debian_root.sh src)/bench/results.md" bench/results-$(V).md
else
	@tools/install_system_deps.sh bench
	rm -rf build/bench-tree-$(V) && mkdir -p build/bench-tree-$(V)
	tar --exclude=./.git --exclude=./.venv --exclude=./build --exclude=./dist -cf - . \
	  | tar -C build/bench-tree-$(V) -xf -
	$(MAKE) -C build/bench-tree-$(V) --no-print-directory bench-here V=$(V)
	cp build/bench-tree-$(V)/bench/results.md bench/results-$(V).md
endif

bench-here: build/venv-$(V)/.installed
	build/venv-$(V)/bin/python -m pip install -q --no-build-isolation -C cmake.define.ORVANE_WERROR=ON .
	$(call bench_requirements,build/venv-$(V)/bin/python)
	build/venv-$(V)/bin/python bench/run_all.py

clean:
	rm -rf build $(VENV) $(DIST)

# The whole suite on Debian's debug interpreters (pythonX.Yd, in the Debian root) with -X dev:
# the C API's assertions and every reference count checked, each module built against that
# interpreter with Py_DEBUG (CMakeLists.txt sees to it; conftest fails a module built without).
.PHONY: test-debug test-debug-one debug-build-one test-refleak test-refleak-here test-sanitizers-one test-sanitizers-root fuzz fuzz-build fuzz-here fuzz-keep fuzz-keep-here
# `make test` runs the newest one only: all three do not fit in its time on a 2-core machine.
DEBUG_VERSIONS := 3.13 3.14 3.15
DEBUG_IN_TEST  := 3.15
debug_suites = $(foreach v,$(1),make --no-print-directory test-debug-one V=$(v) &&) true
# The same inside make test, each under its heading and in the closing summary.
debug_passes = $(foreach v,$(1),ORVANE_TEST_RESULTS=$(RESULTS) tools/test_pass.sh debug-$(v) \
  "debug CPython $(v) (-X dev): the whole suite" make --no-print-directory test-debug-one V=$(v) &&) true
test-debug:
	@$(ROOT_RUN) '$(call debug_suites,$(DEBUG_VERSIONS))' \
	  || { echo "debug CPython $(DEBUG_VERSIONS) were not all tested (see the error above)" >&2; exit 1; }

# One debug interpreter V (inside the root): its venv and its build, then the suite (DEBUG_TESTS
# narrows it).
DEBUG_TESTS ?= tests
debug-venv = build/venv-$(1)d
debug-build-one:
	@set -e; test -n "$(V)"; venv=$(call debug-venv,$(V)); \
	  [ -f $$venv/.installed ] || { rm -rf $$venv; python$(V)d -m venv $$venv; \
	    $$venv/bin/python -m pip install -q --upgrade pip; \
	    $$venv/bin/python -m pip install -q -r requirements-dev.txt; touch $$venv/.installed; }; \
	  $$venv/bin/python -m pip install -q --no-build-isolation -C build-dir=build/debug-$(V) \
	    -C cmake.build-type=Debug -C cmake.define.ORVANE_WERROR=ON .

debug-site = $$($(call debug-venv,$(1))/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
test-debug-one: debug-build-one
	@echo "debug CPython $(V) (-X dev): $(if $(filter-out tests,$(DEBUG_TESTS)),$(DEBUG_TESTS),the whole suite)"
	@ORVANE_EXPECT_BUILD=$(call debug-site,$(V)) \
	  $(call debug-venv,$(V))/bin/python -X dev -m pytest -q -p no:cacheprovider $(DEBUG_TESTS)

# The reference-leak pass (tests/leak_pass.py) on debug CPython $(LEAK_VERSION), in the Debian
# root: 3 warm-up and 3 counted rounds of every test that gives steady totals, the test files
# shared out among LEAK_JOBS runs side by side (each file's tests stay in one process).
LEAK_VERSION := 3.14
LEAK_JOBS    ?= $(shell nproc)
test-refleak:
	@$(ROOT_RUN) 'make --no-print-directory test-refleak-here V=$(LEAK_VERSION) LEAK_JOBS=$(LEAK_JOBS)'

test-refleak-here: debug-build-one
	@rm -rf build/refleak && mkdir -p build/refleak; site=$(call debug-site,$(V)); \
	files=$$(ls -S tests/test_*.py); jobs=$$(( $(LEAK_JOBS) < $$(echo $$files | wc -w) ? $(LEAK_JOBS) : $$(echo $$files | wc -w) )); \
	for j in $$(seq 0 $$((jobs - 1))); do \
	  part=$$(echo $$files | tr ' ' '\n' | awk -v j=$$j -v n=$$jobs 'NR % n == j'); \
	  ORVANE_EXPECT_BUILD=$$site $(call debug-venv,$(V))/bin/python -m pytest -v -p no:cacheprovider \
	    --leak-rounds=3:3 $$part > build/refleak/part-$$j.log 2>&1 & \
	done; status=0; for j in $$(seq 1 $$jobs); do wait -n || status=1; done; \
	echo "debug CPython $(V): the reference-leak pass ($$jobs runs side by side; build/refleak/)"; \
	for f in build/refleak/part-*.log; do sed -n '/= reference-leak pass =/,$$p' $$f; done | grep -E '^(LEAK|[0-9]+ tests checked|left out)' \
	  | awk '/tests checked/ { checked += $$1; leaking += $$(NF-1); next } /^left out/ { split($$0, a, ": "); out[a[1]] += a[2]; next } { print } \
	    END { print checked " tests checked (3 warm-up and 3 counted rounds each), " leaking " leaking"; for (r in out) print r ": " out[r] }'; \
	grep -h -E '^(FAILED|ERROR) ' build/refleak/part-*.log || true; exit $$status

# Coverage-guided fuzzing (tests/fuzz/): every target under atheris for FUZZ_SECONDS, in
# parallel, on CPython $(FUZZ_VERSION) in the Debian root, against the modules built by clang with
# libFuzzer's coverage, AddressSanitizer and UndefinedBehaviorSanitizer. New inputs go to
# build/fuzz/corpus-<target>; findings (with the input) to build/fuzz/<target>-crash-*; the
# executions and coverage of each target to build/fuzz/summary.txt. The suite replays the kept
# inputs of tests/fuzz/corpus/ in every pass (tests/test_fuzz_corpora.py).
FUZZ_SECONDS ?= 600
FUZZ_VERSION := 3.14
FUZZ_TARGETS := tasksift vramwise binder tree tallyhub
FUZZ_VENV    := build/venv-fuzz
FUZZ_FLAGS   := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
  -fno-sanitize=vptr,function -fno-omit-frame-pointer
# clang and its runtimes are installed into the root on the first run.
FUZZ_CLANG := command -v clang++ >/dev/null || { apt-get -o Acquire::Check-Valid-Until=false update -qq && \
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null; }
fuzz:
	@$(ROOT_RUN) '$(FUZZ_CLANG); make --no-print-directory fuzz-here FUZZ_SECONDS=$(FUZZ_SECONDS)' \
	  || { echo "the fuzzing run failed or found something (see above)" >&2; status=1; }; \
	rm -rf build/fuzz && mkdir -p build && cp -r "$$(tools/debian_root.sh src)/build/fuzz" build/fuzz; \
	exit $${status:-0}

fuzz-build:
	@set -e; [ -f $(FUZZ_VENV)/.installed ] || { rm -rf $(FUZZ_VENV); python$(FUZZ_VERSION) -m venv $(FUZZ_VENV); \
	  $(FUZZ_VENV)/bin/python -m pip install -q --upgrade pip; \
	  $(FUZZ_VENV)/bin/python -m pip install -q atheris -r requirements-dev.txt; touch $(FUZZ_VENV)/.installed; }
	PATH=$(abspath $(FUZZ_VENV))/bin:$$PATH $(FUZZ_VENV)/bin/cmake -S . -B build/fuzz-build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(FUZZ_FLAGS)" \
	  -DPython_EXECUTABLE=$(abspath $(FUZZ_VENV))/bin/python >/dev/null
	PATH=$(abspath $(FUZZ_VENV))/bin:$$PATH $(FUZZ_VENV)/bin/cmake --build build/fuzz-build
	$(FUZZ_VENV)/bin/cmake --install build/fuzz-build --prefix build/fuzz-site >/dev/null

# One target's run: FUZZ_RUN = the environment and command that start run.py under atheris.
FUZZ_RUN = LD_PRELOAD=$$($(FUZZ_VENV)/bin/python -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))') \
  ASAN_SYMBOLIZER_PATH=$$(ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -n 1) \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  PYTHONMALLOC=malloc PYTHONPATH=build/fuzz-site $(FUZZ_VENV)/bin/python tests/fuzz/run.py
# (The binder's target reads at most 14 bytes: longer inputs would only fill the corpus.)
fuzz-here: fuzz-build
	@rm -rf build/fuzz && mkdir -p build/fuzz; \
	for t in $(FUZZ_TARGETS); do mkdir -p build/fuzz/corpus-$$t; \
	  $(FUZZ_RUN) $$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
	    $$(case $$t in binder) echo -max_len=64;; esac) \
	    -artifact_prefix=build/fuzz/$$t- build/fuzz/corpus-$$t tests/fuzz/corpus/$$t > build/fuzz/$$t.log 2>&1 & \
	done; status=0; for t in $(FUZZ_TARGETS); do wait -n || status=1; done; \
	for t in $(FUZZ_TARGETS); do \
	  echo "$$t: $$(grep -o 'stat::number_of_executed_units: [0-9]*' build/fuzz/$$t.log | cut -d' ' -f2) executions," \
	    "$$(grep -oE '#[0-9]+.*cov: [0-9]+ ft: [0-9]+' build/fuzz/$$t.log | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')" \
	    "of $$(grep -oE 'PC tables \([0-9]+ PCs' build/fuzz/$$t.log | grep -oE '[0-9]+ PCs' | head -n 1) in the five modules," \
	    "corpus $$(ls build/fuzz/corpus-$$t | wc -l) new inputs, findings: $$(ls build/fuzz | grep -c "^$$t-" || true)"; \
	done | tee build/fuzz/summary.txt; exit $$status

# The sanitizer pass (as test-sanitizers: AddressSanitizer + UndefinedBehaviorSanitizer, the
# native-body check, the whole suite) on interpreter V: `make test-sanitizers-root` runs it on
# CPython $(lastword $(ROOT_VERSIONS)) in the Debian root. The everyday build is installed beside
# it, as in 3.12's pass: a child interpreter started without the sanitizer runtime (the typing
# tests' program) imports that one.
test-sanitizers-one: build/venv-$(V)/.installed
	@set -e; test -n "$(V)"; bin=$(abspath build/venv-$(V)/bin); dir=build/asan-$(V); site=build/asan-site-$(V); \
	  PATH=$$bin:$$PATH cmake -S . -B $$dir -G Ninja -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON \
	    -DORVANE_CHECK_NATIVE_BODIES=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$bin/python >/dev/null; \
	  PATH=$$bin:$$PATH cmake --build $$dir; \
	  rm -rf $$site && $$bin/cmake --install $$dir --prefix $$site >/dev/null; \
	  rm -f $$dir/native-bodies.log; \
	  $(OWN_JOBS) $$bin/python -m pip install -q --no-build-isolation . ; \
	  echo "CPython $(V): the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer"; \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ORVANE_NATIVE_BODY_LOG=$(abspath .)/$$dir/native-bodies.log \
	  ORVANE_FUZZ_EXAMPLES=20 PYTHONMALLOC=malloc PYTHONPATH=$$site ORVANE_EXPECT_BUILD=$(abspath .)/$$site \
	    $$bin/python -m pytest -q -p no:cacheprovider tests

test-sanitizers-root:
	@$(ROOT_RUN) 'make --no-print-directory test-sanitizers-one V=$(lastword $(ROOT_VERSIONS))' \
	  || { echo "the sanitizer pass on CPython $(lastword $(ROOT_VERSIONS)) failed or could not run (see above)" >&2; exit 1; }

# After `make fuzz`: the inputs of its run that reach new coverage (libFuzzer's merge) join the
# kept corpora in tests/fuzz/corpus/, which the suite replays.
fuzz-keep:
	@$(ROOT_RUN) '$(FUZZ_CLANG); make --no-print-directory fuzz-keep-here'
	src=$$(tools/debian_root.sh src); for t in $(FUZZ_TARGETS); do \
	  cp -n "$$src"/build/fuzz/kept-$$t/* tests/fuzz/corpus/$$t/; echo "$$t: $$(ls tests/fuzz/corpus/$$t | wc -l) kept inputs"; done

fuzz-keep-here: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf build/fuzz/kept-$$t && mkdir -p build/fuzz/kept-$$t && cp tests/fuzz/corpus/$$t/* build/fuzz/kept-$$t/ && \
	  printf '#!/bin/sh\nexec %s %s %s "$$@"\n' $(abspath $(FUZZ_VENV))/bin/python $(abspath tests/fuzz/run.py) $$t \
	    > build/fuzz/run-$$t && chmod +x build/fuzz/run-$$t && \
	  FUZZ_SELF=$(abspath build/fuzz)/run-$$t $(FUZZ_RUN) $$t -set_cover_merge=1 -use_counters=0 build/fuzz/kept-$$t build/fuzz/corpus-$$t > build/fuzz/merge-$$t.log 2>&1 || exit 1; done
