"""Reference solutions of (I - A B) X = R for smatrix_solve_test.cpp, by
numpy.linalg.solve. A, B and R come from the 64-bit LCG of the test
(s <- a s + c mod 2^64, u = (s >> 11) 2^-53), so both sides build the same
bits: entries (2u - 1) + i (2v - 1), A and B scaled by 0.45 / n (column-major,
A, then B, then R). Rows 0, 37, 74, ... and the last row of X are kept.
Run: python3 core/tests/data/make_stacked_solve.py > core/tests/data/stacked_solve_ref.txt"""
import numpy as np

MASK = (1 << 64) - 1


def lcg_values(seed, count):
    s = seed
    out = np.empty(count)
    for k in range(count):
        s = (s * 6364136223846793005 + 1442695040888963407) & MASK
        out[k] = (s >> 11) * 2.0 ** -53
    return out, s


def complex_block(u, rows, cols, scale):
    z = scale * ((2 * u[0::2] - 1) + 1j * (2 * u[1::2] - 1))
    return z.reshape(cols, rows).T  # column-major


def case(n, m):
    count = 2 * (2 * n * n + n * m)
    u, _ = lcg_values(1000 * n + m, count)
    a = complex_block(u[:2 * n * n], n, n, 0.45 / n)
    b = complex_block(u[2 * n * n:4 * n * n], n, n, 0.45 / n)
    r = complex_block(u[4 * n * n:], n, m, 1.0)
    return np.linalg.solve(np.eye(n) - a @ b, r)


print("# n m row col re im")
for n in (511, 512):
    for m in (8, 9):
        x = case(n, m)
        rows = sorted(set(range(0, n, 37)) | {n - 1})
        for i in rows:
            for j in range(m):
                print(f"{n} {m} {i} {j} {x[i, j].real:.17e} {x[i, j].imag:.17e}")
