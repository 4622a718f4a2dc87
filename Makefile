# make test: install what is missing, build, run every C++ and Python test.
# make demo: the same set-up, then a short real computation.
PYTHON ?= python3
BUILD ?= build/release
JOBS ?= $(shell nproc)
APT_PACKAGES := libeigen3-dev libgtest-dev libcerf-dev ccache g++ make
PY_REQUIREMENTS := 'numpy>=2' scipy mpmath sympy pytest scikit-build-core ninja 'cmake>=3.24' scipy-openblas64
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all setup build test demo bench install clean

all: build

setup: $(BUILD)/.setup-done

$(BUILD)/.setup-done: Makefile
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi
	@command -v cmake >/dev/null && command -v ninja >/dev/null && \
	  $(PYTHON) -c "import numpy, scipy, mpmath, sympy, pytest, scikit_build_core, scipy_openblas64" 2>/dev/null && \
	  [ "$$($(PYTHON) -c 'import numpy; print(numpy.__version__.split(".")[0])')" -ge 2 ] || \
	  $(PYTHON) -m pip install -q $(PY_REQUIREMENTS)
	@mkdir -p $(BUILD) && touch $@

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVREL_INPLACE=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PYTHON) -P -m pytest -q -p no:cacheprovider tests

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PYTHON) examples/demo.py

bench: build
	@for f in bench/*.py; do echo "== $$f"; PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PYTHON) $$f || exit 1; done

install: setup
	$(PYTHON) -m pip install .

clean:
	rm -rf build
