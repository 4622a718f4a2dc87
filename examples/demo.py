"""A short real computation with nuvrel_rs._native, printed next to SciPy's and
SymPy's values: spherical Hankel functions of a complex size parameter (the
radial part of outgoing spherical waves), Wigner 3j symbols, and the z
component of a wave vector."""
import numpy as np
import scipy.special as sc

import nuvrel_rs._native as native


def main():
    info = native.thread_info()
    print(f"nuvrel_rs._native: {len(native.__all__)} names, {info['threads']} threads ({info['source']})")

    x = 2.5 + 0.3j  # size parameter k a of a lossy sphere
    print(f"\nspherical Hankel functions h1_n({x}):")
    print(f"{'n':>3} {'nuvrel_rs':>44} {'scipy (j_n + i y_n)':>44}")
    for n in range(0, 7, 2):
        ours = native.spherical_hankel1(n, x)
        ref = sc.spherical_jn(n, x) + 1j * sc.spherical_yn(n, x)
        print(f"{n:3d} {ours:44.16g} {ref:44.16g}")

    print("\nWigner 3j symbols (j1 j2 j3; m1 m2 m3):")
    try:
        from sympy.physics.wigner import wigner_3j
    except ImportError:
        wigner_3j = None
    for labels in [(1, 1, 2, 1, -1, 0), (2, 3, 4, 1, 1, -2), (10, 12, 8, -3, 5, -2), (40, 40, 40, 0, 0, 0)]:
        ours = native.wigner3j(*labels)
        ref = float(wigner_3j(*labels)) if wigner_3j else float("nan")
        print(f"  {str(labels):26s} {ours: .16f}   sympy {ref: .16f}")

    kx, ky, k = np.array([0.0, 3.0, 2.0]), np.array([0.0, 4.0, 0.0]), np.array([1.0, 5.0, 1.0])
    print("\nwave_vector_z(kx, ky, k):", native.wave_vector_z(kx, ky, k))
    print("refractive_indices(4, 1, 0.5) of a chiral medium:", native.refractive_indices(4.0, 1.0, 0.5))


if __name__ == "__main__":
    main()
