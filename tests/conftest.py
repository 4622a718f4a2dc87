import importlib

import pytest

# The probe modules are built by make into the build tree, never into a wheel.
ABSENT = "{} is a test-only module of the build tree (make test), absent from an installed wheel"


@pytest.fixture(scope="session")
def native():
    return importlib.import_module("nuvrel_rs._native")


@pytest.fixture(scope="session")
def probe():
    """The test-only module of the build tree that reaches the call path."""
    return pytest.importorskip("_callpath_probe", reason=ABSENT.format("_callpath_probe"))


@pytest.fixture(scope="session")
def lattice_probe():
    """The test-only module of the build tree that reaches the lattice core."""
    return pytest.importorskip("_lattice_probe", reason=ABSENT.format("_lattice_probe"))
