"""Extinction cross sections of two-sphere clusters from smuthi 2.2.

Two homogeneous spheres in vacuum (smuthi's layer system of two half-spaces
of index 1, where only the direct coupling counts), lit by a plane wave of
vacuum wavenumber k0 from polar angle `polar` and azimuth `azimuth` (the
direction of travel), the multipole expansions cut at l_max = m_max = lmax,
solved by LU. Columns: lmax k0 polar azimuth, then per sphere x y z radius
and the refractive index (real, imaginary; smuthi's absorbing part is
positive), then the extinction of the TE and the TM wave (smuthi's
polarizations 0 and 1), in units of length squared.

Run from this directory with smuthi 2.2 installed. It was built from its sdist
with setuptools < 60 (SETUPTOOLS_USE_DISTUTILS=stdlib, pip --no-build-isolation)
after regenerating its cython_speedups.c from the .pyx with Cython, and run with
SciPy 1.17 under NumPy 2.4, which has no numpy.trapz: it is given below, before
smuthi is imported (NumPy 1.x, smuthi's own pin, still has it):
python3 make_cluster_smuthi.py
"""
import numpy as np

if not hasattr(np, "trapz"):
    np.trapz = np.trapezoid

import smuthi.initial_field  # noqa: E402
import smuthi.layers  # noqa: E402
import smuthi.particles  # noqa: E402
import smuthi.simulation  # noqa: E402
from smuthi.postprocessing.far_field import extinction_cross_section  # noqa: E402

# (lmax, k0, polar, azimuth, [(x, y, z, radius, index), ...])
CASES = [
    (6, 1.0, 0.4, 0.3, [(0.0, 0.0, 1.0, 1.2, 1.5 + 0.01j), (1.5, 0.8, 2.4, 0.9, 2.0 + 0.1j)]),
    (4, 2.0, 0.0, 0.0, [(0.0, 0.0, 0.0, 0.5, 1.33), (0.0, 0.0, 1.2, 0.5, 1.33)]),
    (8, 1.5, 2.2, -1.0, [(0.3, -0.2, 0.5, 0.8, 4.0 + 1.0j), (-0.5, 1.2, -0.4, 0.7, 1.2 + 2.0j)]),
]


def extinction(lmax, k0, polar, azimuth, spheres, pol):
    layers = smuthi.layers.LayerSystem(thicknesses=[0, 0], refractive_indices=[1, 1])
    particles = [smuthi.particles.Sphere(position=[x, y, z], refractive_index=n, radius=r, l_max=lmax, m_max=lmax)
                 for x, y, z, r, n in spheres]
    wave = smuthi.initial_field.PlaneWave(vacuum_wavelength=2 * np.pi / k0, polar_angle=polar,
                                          azimuthal_angle=azimuth, polarization=pol)
    sim = smuthi.simulation.Simulation(layer_system=layers, particle_list=particles, initial_field=wave,
                                       solver_type="LU", log_to_terminal=False)
    sim.run()
    return float(extinction_cross_section(sim))


def main():
    with open("cluster_smuthi.txt", "w") as f:
        f.write("# lmax k0 polar azimuth  (x y z radius n' n'') per sphere  ext_te ext_tm  (make_cluster_smuthi.py)\n")
        for lmax, k0, polar, azimuth, spheres in CASES:
            row = [lmax, k0, polar, azimuth]
            for x, y, z, r, n in spheres:
                row += [x, y, z, r, n.real if isinstance(n, complex) else n, n.imag if isinstance(n, complex) else 0.0]
            row += [extinction(lmax, k0, polar, azimuth, spheres, pol) for pol in (0, 1)]
            f.write(" ".join(repr(float(v)) if not isinstance(v, int) else str(v) for v in row) + "\n")


if __name__ == "__main__":
    main()
