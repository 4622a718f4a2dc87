"""Extinction cross sections of four spheroids from pytmatrix 0.3.2.

Spheroids of equal-volume radius x at k = 1 (wavelength 2 pi), refractive
index 1.5 + 0.01i, axis ratio (horizontal over vertical semi-axis) 0.5
(prolate) and 2 (oblate), symmetry axis along z. Columns: lit along the axis
with pytmatrix's h and v polarizations (they agree), then lit along x with h
(E along y) and v (E along z). pytmatrix's convergence tolerance is lowered
from 1e-3 to 1e-8 and its quadrature multiplier raised to 4; every value must
agree with a run at 1e-10 to 1e-6 (they agree to 1e-7).

Run from this directory with pytmatrix 0.3.2 installed. Its setup.py compiles
the Fortran through numpy.distutils, which NumPy 2 no longer has, so it was
built from its source with f2py (and gfortran) under NumPy 1.26:
python3 make_ebcm_pytmatrix.py
"""
import numpy as np
from pytmatrix import scatter
from pytmatrix.tmatrix import Scatterer

AXIS = (0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
SIDE = (90.0, 90.0, 0.0, 0.0, 0.0, 0.0)


def extinctions(x, ratio, ddelt):
    s = Scatterer(radius=x, wavelength=2 * np.pi, m=complex(1.5, 0.01), axis_ratio=ratio, ddelt=ddelt, ndgs=4)
    out = []
    for geometry in (AXIS, SIDE):
        s.set_geometry(geometry)
        out += [scatter.ext_xsect(s, h_pol=True), scatter.ext_xsect(s, h_pol=False)]
    return out


def main():
    rows = []
    for ratio in (0.5, 2.0):
        for x in (1.0, 5.0):
            ext = extinctions(x, ratio, 1e-8)
            finer = extinctions(x, ratio, 1e-10)
            assert np.allclose(ext, finer, rtol=1e-6, atol=0), (ratio, x, ext, finer)
            rows.append([ratio, x] + [float(e) for e in ext])
    with open("ebcm_pytmatrix.txt", "w") as f:
        f.write("# axis_ratio x_ev  axis_h axis_v  side_h side_v  (make_ebcm_pytmatrix.py)\n")
        for r in rows:
            f.write(" ".join(repr(v) for v in r) + "\n")


if __name__ == "__main__":
    main()
