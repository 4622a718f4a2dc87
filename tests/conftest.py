import importlib

import pytest


@pytest.fixture(scope="session")
def native():
    return importlib.import_module("nuvrel_rs._native")


@pytest.fixture(scope="session")
def probe():
    """The test-only module of the build tree that reaches the call path."""
    return pytest.importorskip("_callpath_probe")


@pytest.fixture(scope="session")
def lattice_probe():
    """The test-only module of the build tree that reaches the lattice core."""
    return pytest.importorskip("_lattice_probe")
