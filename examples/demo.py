"""A short real computation with nuvrel_rs._native, printed next to SciPy's values."""
import numpy as np

import nuvrel_rs._native as native


def main():
    print("nuvrel_rs._native:", len(native.__all__), "names")
    kx, ky, k = np.array([0.0, 3.0, 2.0]), np.array([0.0, 4.0, 0.0]), np.array([1.0, 5.0, 1.0])
    print("wave_vector_z(kx, ky, k):", native.wave_vector_z(kx, ky, k))
    print("  numpy reference       :", np.sqrt((k**2 - kx**2 - ky**2).astype(complex)))
    print("refractive_indices(4, 1, 0.5):", native.refractive_indices(4.0, 1.0, 0.5))


if __name__ == "__main__":
    main()
