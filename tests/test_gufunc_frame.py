"""The loop frame with core dimensions, on the probe module's gufuncs
transpose_probe "(i,j)->(j,i)" and matvec_probe "(i,j),(j)->(i)" (runtime
extents up to 3; matvec runs on the pool from two elements): strides of every
kind, broadcasting, extents below the value's capacity, in-place outputs and
errors of the serial and the parallel path, against NumPy's own results."""
import numpy as np
import pytest


@pytest.fixture(scope="module")
def gufuncs(probe):
    return probe.transpose_probe, probe.matvec_probe


@pytest.mark.parametrize("rows,cols", [(1, 1), (1, 3), (2, 3), (3, 2), (3, 3)])
def test_transpose_of_any_extent_and_layout(gufuncs, rows, cols):
    transpose, _ = gufuncs
    rng = np.random.default_rng(1)
    big = rng.normal(size=(7, 2 * rows + 1, 3 * cols))
    for a in (big[:, :rows, :cols], big[::2, 1::2, ::3][:, :rows, :cols], np.asfortranarray(big[:, :rows, :cols])):
        np.testing.assert_array_equal(transpose(a), np.swapaxes(a, -1, -2))
    out = np.full((7, cols, rows, 2), -1.0)[..., 0]  # a strided output
    transpose(big[:, :rows, :cols], out=out)
    np.testing.assert_array_equal(out, np.swapaxes(big[:, :rows, :cols], -1, -2))


@pytest.mark.parametrize("threads", [1, 4])
def test_matvec_broadcast_and_pool(probe, gufuncs, threads):
    _, matvec = gufuncs
    rng = np.random.default_rng(2)
    a = rng.normal(size=(50, 1, 2, 3))
    v = rng.normal(size=(4, 3)) + 1j * rng.normal(size=(4, 3))
    probe.set_num_threads(threads)  # the probe module's own budget
    try:
        got = matvec(a, v)
        got_strided = matvec(a, v[:, ::-1].copy()[:, ::-1])  # negative core stride
        with pytest.raises(ValueError, match="^probe element 7 is not finite$"):
            bad = np.broadcast_to(a, (50, 4, 2, 3)).reshape(200, 2, 3).copy()
            bad[7, 0, 0] = bad[150, 0, 0] = np.nan
            out = np.zeros((200, 2), complex)
            matvec(bad, np.ones(3), out=out)
    finally:
        probe.set_num_threads(None)
    want = np.einsum("...ij,...j->...i", a, v)
    assert got.shape == (50, 4, 2)
    np.testing.assert_allclose(got, want, rtol=1e-14)
    np.testing.assert_allclose(got_strided, want, rtol=1e-14)
    # Serial: the elements before the failing one are written; parallel: none.
    assert (np.count_nonzero(out[:7]) > 0) == (threads == 1) and not out[7:].any()


def test_frame_errors_and_in_place(gufuncs):
    transpose, _ = gufuncs
    with pytest.raises(ValueError, match="^probe matrices are at most 3 x 3$"):
        transpose(np.zeros((4, 2)))
    a = np.arange(18.0).reshape(2, 3, 3)
    want = np.swapaxes(a, -1, -2).copy()
    transpose(a, out=a)  # NumPy copies an overlapping output first
    np.testing.assert_array_equal(a, want)
    assert transpose(np.zeros((0, 2, 3))).shape == (0, 3, 2)
