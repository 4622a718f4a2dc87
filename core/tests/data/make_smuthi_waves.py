"""Spherical and plane vector waves of smuthi 2.2, for the mapping of its
normalisation onto ours.

Rows `sw`: nu (1 regular, 3 outgoing), tau (0 spherical TE, 1 TM), l, m,
k (real, imaginary), the point x y z, then the Cartesian field of smuthi's
`spherical_vector_wave_function` (x, y, z, each real and imaginary).
Rows `pw`: pol (0 TE, 1 TM), kp, alpha, kz, the point x y z, then the field
of `plane_vector_wave_function` the same way.

Run from this directory with smuthi 2.2 installed. It was built from its sdist
with setuptools < 60 (SETUPTOOLS_USE_DISTUTILS=stdlib, pip --no-build-isolation)
after regenerating its cython_speedups.c from the .pyx with Cython, and run with
SciPy 1.17 under NumPy 2.4, which has no numpy.trapz: it is given below, before
smuthi is imported (NumPy 1.x, smuthi's own pin, still has it):
python3 make_smuthi_waves.py
"""
import numpy as np

if not hasattr(np, "trapz"):
    np.trapz = np.trapezoid

import smuthi.fields.vector_wave_functions as vwf  # noqa: E402

POINTS = [(0.3, -0.2, 0.5), (-1.1, 0.7, -0.4)]
WAVENUMBERS = [1.3, 2.0 + 0.1j]
PLANE = [(0.6, 0.4, 0.8), (1.1, -2.0, -0.5), (0.0, 0.0, 1.2)]   # kp, alpha, kz


def parts(values):
    return [v for c in values for v in (complex(c).real, complex(c).imag)]


def main():
    with open("smuthi_waves.txt", "w") as f:
        f.write("# sw nu tau l m k' k'' x y z  E (x y z, re im)  |  pw pol kp alpha kz x y z  E  (make_smuthi_waves.py)\n")
        for nu in (1, 3):
            for tau in (0, 1):
                for l in (1, 2, 3):
                    for m in range(-l, l + 1):
                        for k in WAVENUMBERS:
                            for p in POINTS:
                                e = vwf.spherical_vector_wave_function(*[np.array([c]) for c in p], k, nu, tau, l, m)
                                row = [nu, tau, l, m, complex(k).real, complex(k).imag, *p, *parts(np.ravel(e))]
                                f.write("sw " + " ".join(repr(float(v)) for v in row) + "\n")
        for pol in (0, 1):
            for kp, alpha, kz in PLANE:
                for p in POINTS:
                    e = vwf.plane_vector_wave_function(*[np.array([c]) for c in p], kp, alpha, kz, pol)
                    row = [pol, kp, alpha, kz, *p, *parts(np.ravel(e))]
                    f.write("pw " + " ".join(repr(float(v)) for v in row) + "\n")


if __name__ == "__main__":
    main()
