"""What the two tables of the limit Im k -> +0 share (tests/test_absorbing_limit.py,
tests/test_lossless_negative_hosts.py): their mode lists, positions,
lattice and points, and the flattening of a row's results."""
import numpy as np

SPH = [(0, l, m, p) for l in range(1, 5) for m in range(-l, l + 1) for p in (0, 1)]
HERE, THERE = [(0.0, 0.0, 0.0)], [(0.3, -0.2, 0.4)]
HEX = [[1.1, 0.0], [0.55, 0.95]]
PTS = np.array([[0.3, 0.2, 0.1], [0.9, -0.5, 0.3], [-0.2, 0.7, -1.0]])
L, M = np.meshgrid(np.arange(1, 7), np.arange(-6, 7), indexing="ij")
L, M = L[np.abs(M) <= L], M[np.abs(M) <= L]
P = np.array([0, 1])[:, None]


def cylindrical_modes(kzs):
    """The modes (position, kz, m, pol) of orders -3 ... 3 at each axial
    wavenumber of kzs at position 0, and the same at position 1."""
    here = [(0, kz, m, p) for kz in kzs for m in range(-3, 4) for p in (0, 1)]
    return here, [(1, kz, m, p) for _, kz, m, p in here]


def flat(v):
    """A row's results (arrays, or lists of them) as one flat array."""
    if isinstance(v, (list, tuple)):
        return np.concatenate([flat(x) for x in v]) if v else np.zeros(0)
    return np.ravel(np.asarray(v))
