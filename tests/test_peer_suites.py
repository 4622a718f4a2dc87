"""The peers' own test cases, run through this module: miepython's efficiency
cases (Wiscombe's MIEV0 cases and the rest of its tests/test_mie.py) and tmm's
reference values (its basic_test, from its author's Mathematica program), each a
stored table read off the peer's tests by the script beside it in
core/tests/data. Each row holds to the tolerance the peer's own test gives it."""
import numpy as np
import pytest

import nuvrel_rs._native as native
from reference_tables import DATA

# U maps helicity amplitudes to parity ones and back: parity 0 is TE (s), 1 is TM (p).
U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)


def rows(name):
    with open(DATA / name) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


def efficiencies(m, x):
    """miepython's Qext, Qsca, Qback and g of a sphere of index m (written n - i k, its exp(+i omega t) form of the
    index, a zero real part its perfect conductor) and size x in vacuum, summed to its degree x + 4.05 x^(1/3) + 2.
    Only the index is conjugated: miepython's a_n and b_n for m are ours for conj(m), as they stand."""
    eps = 1e100j if m.real == 0 else np.conj(m) ** 2
    lmax = int(np.ceil(x + 4.05 * x ** (1 / 3) + 2))
    a, b = np.zeros(lmax, complex), np.zeros(lmax, complex)
    for l in range(1, lmax + 1):
        t, _ = native.mie(l, np.array([x]), np.array([eps, 1], complex), np.ones(2, complex), np.zeros(2, complex))
        a[l - 1], b[l - 1] = -(t[0, 0] + t[0, 1]), -(t[0, 0] - t[0, 1])
    n = np.arange(1, lmax + 1)
    qsca = 2 / x ** 2 * np.sum((2 * n + 1) * (abs(a) ** 2 + abs(b) ** 2))
    cross = n[:-1] * (n[:-1] + 2) / (n[:-1] + 1) * (a[:-1] * np.conj(a[1:]) + b[:-1] * np.conj(b[1:])).real
    return {"qext": 2 / x ** 2 * np.sum((2 * n + 1) * (a + b).real), "qsca": qsca,
            "qback": abs(np.sum((2 * n + 1) * (-1.0) ** n * (a - b))) ** 2 / x ** 2,
            "g": 4 / (x ** 2 * qsca) * (cross.sum() + np.sum((2 * n + 1) / (n * (n + 1)) * (a * np.conj(b)).real))}


MIEPYTHON = rows("miepython_cases.txt")
# Degrees up to 128 serve sizes up to about 106; miepython's larger cases (x = 1000 to 10000) are beyond them.
SERVED = [r for r in MIEPYTHON if float(r[2]) <= 106]


def test_miepython_cases_beyond_the_degrees_are_the_large_spheres():
    assert len(SERVED) >= 60 and {float(r[2]) for r in MIEPYTHON if r not in SERVED} == {1000.0, 5000.0, 10000.0}


@pytest.mark.parametrize("m, x", sorted({(complex(float(r[0]), float(r[1])), float(r[2])) for r in SERVED},
                                        key=lambda c: (c[1], c[0].real, c[0].imag)))
def test_miepython_cases(m, x):
    ours = efficiencies(m, x)
    for mr, mi, xr, quantity, value, tol in SERVED:
        if complex(float(mr), float(mi)) == m and float(xr) == x:
            assert abs(ours[quantity] - float(value)) <= float(tol), (quantity, ours[quantity], value, tol)


def test_tmm_cases():
    """tmm's basic_test: an absorbing stack between vacuum and an absorbing exit medium, lit at 0.1 rad."""
    table = rows("tmm_cases.txt")
    th, lam = float(table[0][1]), float(table[0][2])
    stack = np.array(table[0][6:], float).reshape(-1, 3)
    ns, ds = stack[:, 0] + 1j * stack[:, 1], stack[1:-1, 2]
    assert all(row[6:] == table[0][6:] and float(row[1]) == th and float(row[2]) == lam for row in table)
    k0 = 2 * np.pi / lam
    ks, zs = k0 * np.stack([ns, ns], axis=1), 1 / ns
    q = [k0 * np.sin(th), 0.0]
    s, _ = native.layer_stack(ks, zs, [q], ds, 2, False)
    p = np.einsum("ij,abjk,kl->abil", U, s[0], U)
    powers = native.smatrix_tr_value(np.ascontiguousarray(p), np.eye(2, dtype=complex), ks[[0, -1]], zs[[0, -1]],
                                     [q], [(0, 0), (0, 1)], 2, False, 0)
    ours = {}
    for i, name in enumerate("sp"):
        ours[name, "r"], ours[name, "t"] = p[1, 0, i, i], p[0, 0, i, i]
        ours[name, "T"], ours[name, "R"] = powers[0, i], powers[1, i]
    # tmm's ellipsometric angles: tan(psi) exp(i Delta) = -r_p / r_s in its sign convention
    rho = -ours["p", "r"] / ours["s", "r"]
    ours["e", "psi"], ours["e", "Delta"] = np.arctan(abs(rho)), np.angle(rho)
    for row in table:
        value = complex(float(row[4]), float(row[5]))
        got = ours[row[0], row[3]]
        # tmm prints the relative difference abs(a - b) / max(abs(a), abs(b)) and wants it zero within rounding
        assert abs(got - value) <= 1e-13 * max(abs(got), abs(value)), (row[:4], got, value)
