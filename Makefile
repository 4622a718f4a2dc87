# make test: install what is missing, build, run every C++ and Python test.
# make demo: the same set-up, then a short real computation.
# make sanitize: every test again in build/sanitize under AddressSanitizer and
# UBSan; any report fails the run (slow, not part of CI).
PYTHON ?= python3
# One build folder per interpreter: python3 builds in build/release, any other
# interpreter in a folder of its own named after it (its name and a checksum of
# its path), so that switching between them rebuilds nothing.
TAG := $(if $(filter python3,$(PYTHON)),,-$(notdir $(PYTHON))-$(shell printf '%s' "$$(command -v '$(PYTHON)' || echo '$(PYTHON)')" | cksum | cut -d' ' -f1))
BUILD ?= build/release$(TAG)
JOBS ?= $(shell nproc)
# The project's virtual environment, used when $(PYTHON) refuses pip installs.
VENV ?= .venv

# The interpreter that setup chose (tools/setup.sh), with its directory first
# on the path for cmake, ninja and ctest.
PY = "$$(cat $(CURDIR)/$(BUILD)/.python)"
RUN = PATH="$$(dirname $(PY)):$$PATH"

CMAKE_ARGS ?= -DCMAKE_BUILD_TYPE=Release -DNUVREL_INPLACE=ON
# What runs ctest and pytest, and pytest's own flags (the sanitized build
# sets its options there).
CTEST_ENV ?=
PYTEST_ENV ?=
PYTEST_FLAGS ?=
# What pytest runs: all of tests/ unless a subset is named (make sanitize
# PYTEST_PATHS=tests/test_x.py runs one file under the sanitizers).
PYTEST_PATHS ?= tests

# Float-to-integer casts out of range are undefined too, but not in gcc's
# "undefined" group; gcc's uninitialised-use analysis sees false alarms in
# the instrumented code. A refused huge allocation must come back as NULL, as
# it does without the sanitizer. Python loads our module (and libstdc++, whose
# throw ASan intercepts) after start-up: both are preloaded, and CPython's own
# leaks at exit are not ours. pytest leaves stderr alone, so that a report
# that ends the process is seen.
SANITIZE_FLAGS = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -Wno-maybe-uninitialized
SANITIZE_ASAN = allocator_may_return_null=1
SANITIZE_ENV = UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=$(SANITIZE_ASAN)
SANITIZE_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)

.PHONY: all setup build test sanitize demo bench install clean

all: build

setup:
	@PYTHON="$(PYTHON)" VENV="$(VENV)" bash tools/setup.sh $(BUILD)

build: setup
	@$(RUN) cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) -DPython_EXECUTABLE=$(PY) >/dev/null
	$(RUN) cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(CTEST_ENV) $(RUN) ctest --output-on-failure
	$(PYTEST_ENV) PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PY) -P -m pytest -q -p no:cacheprovider $(PYTEST_FLAGS) $(PYTEST_PATHS)

sanitize:
	@$(MAKE) --no-print-directory test BUILD=build/sanitize$(TAG) \
	  CMAKE_ARGS='-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE_FLAGS)"' \
	  CTEST_ENV='$(SANITIZE_ENV)' \
	  PYTEST_ENV='$(SANITIZE_ENV):detect_leaks=0 PYTHONMALLOC=malloc LD_PRELOAD="$(SANITIZE_PRELOAD)"' \
	  PYTEST_FLAGS=--capture=sys

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PY) examples/demo.py

bench: build
	@for f in bench/*.py; do echo "== $$f"; PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PY) $$f || exit 1; done

install: setup
	$(RUN) $(PY) -m pip install .

clean:
	rm -rf build
