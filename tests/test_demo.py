"""The demo behind `make demo` (examples/demo.py): it runs, and its cluster
extinction agrees with smuthi 2.2 on every row of the stored table
(core/tests/data/cluster_smuthi.txt, made by make_cluster_smuthi.py beside
it): two spheres in vacuum, lossless to strongly absorbing, lit along and
off the axis from either side, TE and TM waves at the same lmax
(TE = (h1 - h0)/sqrt 2, TM = (h1 + h0)/sqrt 2 of the helicity amplitudes).
Both sides solve the same truncated system, so they agree to rounding."""
import importlib.util
import pathlib
import re

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def demo():
    pytest.importorskip("miepython")
    spec = importlib.util.spec_from_file_location("demo", ROOT / "examples" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_cluster_extinction_against_smuthi(demo):
    rows = np.loadtxt(demo.SMUTHI)
    assert len(rows) == 3
    for row in rows:
        np.testing.assert_allclose(demo.cluster_extinction(row), row[16:], rtol=2e-14, atol=0)


def test_demo_prints_its_comparisons(demo, capsys):
    demo.main()
    out = capsys.readouterr().out
    for heading in ("mpmath at 40 digits", "against miepython", "against smuthi", "against SymPy"):
        assert heading in out
    cluster = [float(v) for v in re.findall(r"smuthi \S+  rel\. difference +(\S+)$", out, re.M)]
    assert len(cluster) == 2 and max(map(abs, cluster)) <= 2e-14
