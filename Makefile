# make test: install what is missing, build, run every C++ and Python test.
# make demo: the same set-up, then a short real computation.
PYTHON ?= python3
BUILD ?= build/release
JOBS ?= $(shell nproc)
# The project's virtual environment, used when $(PYTHON) refuses pip installs.
VENV ?= .venv

# The interpreter that setup chose (tools/setup.sh), with its directory first
# on the path for cmake, ninja and ctest.
PY = "$$(cat $(CURDIR)/$(BUILD)/.python)"
RUN = PATH="$$(dirname $(PY)):$$PATH"

.PHONY: all setup build test demo bench install clean

all: build

setup:
	@PYTHON="$(PYTHON)" VENV="$(VENV)" bash tools/setup.sh $(BUILD)

build: setup
	@$(RUN) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVREL_INPLACE=ON -DPython_EXECUTABLE=$(PY) >/dev/null
	$(RUN) cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(RUN) ctest --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PY) -P -m pytest -q -p no:cacheprovider tests

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PY) examples/demo.py

bench: build
	@for f in bench/*.py; do echo "== $$f"; PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PY) $$f || exit 1; done

install: setup
	$(RUN) $(PY) -m pip install .

clean:
	rm -rf build
