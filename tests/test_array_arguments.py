"""Array arguments: matrices read in place or copied column-major, rows of
points, and the tangent and cotangent members with their one text each."""
import numpy as np
import pytest

BORROWED_COLUMN, BORROWED_ROW, OWNED = 0, 1, 2


def unaligned(a):
    buf = np.zeros(a.nbytes + 1, np.uint8)
    u = np.ndarray(a.shape, a.dtype, buffer=buf, offset=1)
    u[...] = a
    assert not u.flags.aligned
    return u


def cmatrix(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))


@pytest.mark.parametrize("make, form", [
    (lambda: cmatrix(2, 3), BORROWED_ROW),
    (lambda: np.asfortranarray(cmatrix(2, 3)), BORROWED_COLUMN),
    (lambda: cmatrix(2, 3).T, BORROWED_COLUMN),
    (lambda: cmatrix(3, 6)[:, ::2], OWNED),
    (lambda: cmatrix(1, 5), BORROWED_COLUMN),
    (lambda: cmatrix(5, 1), BORROWED_COLUMN),
    (lambda: cmatrix(0, 5), BORROWED_COLUMN),
    (lambda: cmatrix(4, 4)[::-1], OWNED),
    # Unaligned data is never read in place.
    (lambda: unaligned(cmatrix(2, 3)), OWNED),
])
def test_matrix_argument_forms(probe, make, form):
    a = make()
    got_form, entries = probe.matrix_argument(a)
    assert got_form == form
    assert np.array_equal(entries, a) and entries.shape == a.shape


@pytest.mark.parametrize("shape", [(300, 300), (200, 300), (33, 70), (1, 1)])
def test_owned_copy_is_column_major(probe, native, shape):
    a = cmatrix(*shape, seed=3)
    for view in (a, a[::-1, ::-1], np.asfortranarray(a)):
        got = probe.owned_copy(view)
        assert got.flags.f_contiguous and np.array_equal(got, view)
    native.set_num_threads(1)
    try:
        assert np.array_equal(probe.owned_copy(a), a)
    finally:
        native.set_num_threads(None)


def test_finite_matrix_and_rows(probe):
    a = cmatrix(2, 3)
    assert np.array_equal(probe.finite_matrix(a, "up"), a)
    bad = a.copy()
    bad[1, 2] = complex(0, np.nan)
    with pytest.raises(ValueError, match="^down must be finite\n'a' item \\(1, 2\\) is nanj: wanted finite numbers$"):
        probe.finite_matrix(bad, "down")
    assert probe.rows(np.zeros((0, 3)), "points") == []
    pts = np.arange(12.0).reshape(4, 3)
    assert probe.rows(pts[::-1], "points") == [tuple(r) for r in pts[::-1]]
    assert probe.rows(pts[:, :2], "positions", 2) == [tuple(r) for r in pts[:, :2]]
    assert probe.rows(pts.astype(complex), "vectors") == [tuple(r) for r in pts.astype(complex)]
    for arr, name, width, text in [(np.zeros((4, 2)), "points", 3, "points must have shape (N, 3)"),
                                   (np.zeros((4, 3)), "positions", 2, "positions must have shape (N, 2)"),
                                   (np.zeros((4, 2), complex), "wavevector tangent", 3,
                                    "wavevector tangent must have shape (N, 3)")]:
        with pytest.raises(ValueError) as info:
            probe.rows(arr, name, width)
        assert str(info.value) == text


CT = "cotangent must be finite with shape "
T = "tangent must be finite with shape "
NAN = complex(np.nan, 0)
IMAG_INF = complex(0, np.inf)


@pytest.mark.parametrize("member, array, extents, text", [
    # Shape-only cotangent members accept non-finite entries.
    ("complex_array_with_shape", np.full((2, 3), NAN), (2, 3), None),
    ("complex_array_with_shape", np.ones((3, 2)), (2, 3), CT + "(2, 3)"),
    ("complex_2d_with_shape", np.ones((3, 4)), (4, 3), CT + "(4, 3)"),
    ("complex_2d_with_shape", np.ones((3, 4, 1)), (3, 4), CT + "(3, 4)"),
    ("complex_cotangent_with_shape", np.full((1, 2, 3), IMAG_INF), (1, 2, 3), None),
    ("complex_4d_with_shape", np.ones((2, 2, 1, 1)), (2, 2, 1, 2), CT + "(2, 2, 1, 2)"),
    ("complex_cotangent_vector", np.ones(5), (5,), None),
    ("complex_cotangent_vector", np.array([1, IMAG_INF]), (2,), CT + "(2,)"),
    ("complex_cotangent_vector", np.array(1.0), (), None),
    ("complex_cotangent_vector", np.array(np.nan), (), CT + "()"),
    ("complex_cotangent_2d", np.ones((0, 4)), (0, 4), None),
    ("owned_complex_2d", np.array([[1, 2], [3, NAN]]), (2, 2), CT + "(2, 2)"),
    ("complex_cotangent_1d", np.ones(3), (4,), CT + "(4,)"),
    ("complex_cotangent_1d", np.array([np.finfo(float).max, 5e-324]), (2,), None),
    ("complex_4d_cotangent_blocks", np.ones((2, 2, 3, 2)), (2, 2, 3, 2, 12, 2), None),
    ("complex_4d_cotangent_blocks", np.ones((2, 2, 3, 2)), (2, 2, 3, 2, 12, 3), "ShapeError/IncompatibleShape: incompatible shapes"),
    ("complex_4d_cotangent_blocks", np.full((2, 2, 1, 1), NAN), (2, 2, 1, 1, 4, 1), CT + "(2, 2, 1, 1)"),
    ("real_tangent_scalar", np.array(2.0), (), None),
    ("real_tangent_scalar", np.ones(1), (), T + "[]"),
    ("real_tangent_1d", np.array(1.0), (1,), T + "[1]"),
    ("real_tangent_1d", np.array([1.0, np.inf]), (2,), T + "[2]"),
    ("complex_tangent_1d", np.array([1, complex(1, np.nan)]), (2,), T + "[2]"),
    ("real_tangent_2d", np.ones((4, 3)), (3, 4), T + "[3, 4]"),
    ("complex_tangent_2d", np.ones((0, 4)), (0, 4), None),
    ("complex_tangent_4d", np.ones((1, 1, 1, 2)), (1, 1, 2, 1), T + "[1, 1, 2, 1]"),
    ("real_tangent_vector", np.array(3.0), (1,), None),
    ("real_tangent_vector", np.ones(1), (1,), None),
    ("real_tangent_vector", np.array(np.nan), (1,), T + "[]"),
    ("real_tangent_vector", np.array(3.0), (2,), T + "[2]"),
    ("complex_tangent_vector", np.ones(2), (3,), T + "[3]"),
])
def test_members(probe, member, array, extents, text):
    if text is None:
        got = probe.extract(member, array, extents)
        if member == "complex_4d_cotangent_blocks":
            assert got.shape == extents[4:]
        elif member in ("real_tangent_vector", "complex_tangent_vector") and np.ndim(array) == 0:
            assert got.shape == (1,)
        else:
            assert got.shape == np.shape(array)
    else:
        with pytest.raises(ValueError) as info:
            probe.extract(member, array, extents)
        assert str(info.value) == text


def test_channel_blocks_stack_rows(probe):
    # Row (2i + j) n + k of the result is element (i, j, k, :) of the input.
    n, m = 3, 2
    a = (np.arange(2 * 2 * n * m) * (1 + 1j)).reshape(2, 2, n, m)
    for view in (a, np.asfortranarray(a), a[..., ::-1][..., ::-1]):
        got = probe.extract("complex_4d_cotangent_blocks", view, (2, 2, n, m, 4 * n, m))
        assert got.flags.f_contiguous
        assert np.array_equal(got, a.reshape(4 * n, m))


def test_strided_members_read_logical_values(probe):
    a = np.arange(12.0).reshape(3, 4) * (1 - 2j)
    for view in (a.T, a[::-1].T, np.asfortranarray(a).T):
        assert np.array_equal(probe.extract("owned_complex_2d", view, (4, 3)), view)
        assert np.array_equal(probe.extract("complex_cotangent_2d", view, (4, 3)), view)
    v = np.arange(5.0)[::-2]
    assert np.array_equal(probe.extract("real_tangent_vector", v, (3,)), v)


@pytest.mark.parametrize("text, kind", [("car2cyl", 0), ("pol2car", 7), ("sph2cyl", 5), ("vcar2cyl", None),
                                        ("car2cyl ", None), ("Car2cyl", None), ("abcdefg", None), ("", None)])
def test_coordinate_transform(probe, text, kind):
    if kind is None:
        with pytest.raises(ValueError) as info:
            probe.coordinate_transform(text)
        assert str(info.value) == "unknown coordinate transform" and not hasattr(info.value, "__notes__")
    else:
        assert probe.coordinate_transform(text) == (kind, text, "v" + text)
    with pytest.raises(TypeError) as info:
        probe.coordinate_transform(b"car2cyl")
    assert info.value.__notes__ == ["while processing 'kind'"]


def test_material_and_geometry_parsers(probe):
    e, m, k = np.array([2 + 1j, 3]), np.array([1, 1.5j]), np.array([0, 0.1])
    assert probe.material_arrays(e.astype(complex), m.astype(complex), k.astype(complex)) == \
        [(2 + 1j, 1, 0), (3, 1.5j, 0.1)]
    empty = np.zeros(0, complex)
    assert probe.material_arrays(empty, empty, empty) == []
    for lengths in [(2, 2, 3), (2, 3, 2)]:
        with pytest.raises(ValueError, match="(?m)^epsilon, mu and kappa must have equal lengths$"):
            probe.material_arrays(*(np.ones(n, complex) for n in lengths))
    # Lengths are left to the core: 2 radii, 3 permittivities, 4 positions pass.
    assert probe.sphere_cluster_geometry(np.ones(2), np.ones(3, complex), np.zeros((4, 3))) == (2, 3, 4)
    with pytest.raises(ValueError, match=r"^positions must have shape \(N, 3\)$"):
        probe.sphere_cluster_geometry(np.ones(2), np.ones(2, complex), np.zeros((2, 2)))


def test_layered_tangents(probe):
    sizes, mats = probe.layered_tangents(2, [0.1, 0.2], [1, 2, 3], [4j, 5j, 6j], [0, 0, 1])
    assert sizes.tolist() == [0.1, 0.2] and mats == [(1, 4j, 0), (2, 5j, 0), (3, 6j, 1)]
    sizes, mats = probe.layered_tangents(1, 0.5, [1, 2], [1, 1], [0, 0])  # one size: a scalar counts
    assert sizes.tolist() == [0.5]
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[3\]$"):
        probe.layered_tangents(2, [0.1, 0.2], [1, 2, 3], [1, 2], [0, 0, 0])
    with pytest.raises(ValueError, match=r"(?m)^tangent must be finite with shape \[2\]$"):
        probe.layered_tangents(2, [0.1, np.nan], [1, 2, 3], [1, 2, 3], [0, 0, 0])
    with pytest.raises(ValueError) as info:
        probe.layered_tangents(2, [0.1, 1j], [1, 2, 3], [1, 2, 3], [0, 0, 0])
    assert str(info.value) == "tangent of a real input must be real"
    assert info.value.__notes__ == ["while processing 'sizes'", "'sizes' item 1 is 1j: wanted a real number"]


def test_byte_swapped_arrays(probe):
    # Read through NumPy's conversion, or refused: never misread.
    swapped = np.arange(6.0).reshape(2, 3).astype(">f8")
    with pytest.raises(TypeError) as info:
        probe.rows(swapped, "points")
    assert str(info.value) == "expected a float64 array of rank 2, got >f8 of rank 2"
    assert np.array_equal(probe.real_tangent(np.array([1.0, 2.0], ">f8")), [1.0, 2.0])
    assert np.array_equal(probe.output_cotangent(np.array([1 + 2j], ">c16"), (1,)), [1 + 2j])
    (t,) = probe.split_tangents(np.array([3.0], ">f8"), arguments=[(1,)], output=(1,))
    assert t.tolist() == [3 + 0j]


@pytest.mark.parametrize("make, form", [
    (lambda a: a, BORROWED_ROW),                    # C order: each block row-major
    # Each block column-major in memory, the blocks one after another.
    (lambda a: np.ascontiguousarray(a.transpose(0, 1, 3, 2)).transpose(0, 1, 3, 2), BORROWED_COLUMN),
    (lambda a: np.asfortranarray(a), OWNED),        # other strides: one copy
    (lambda a: a[..., ::-1], OWNED),
])
def test_blocks_of_an_smatrix(probe, make, form):
    rng = np.random.default_rng(9)
    s = make(rng.standard_normal((2, 2, 3, 3)) + 1j * rng.standard_normal((2, 2, 3, 3)))
    got = probe.block_forms(s)
    assert [f for f, _ in got] == [form] * 4
    for (f, m), (i, j) in zip(got, [(0, 0), (0, 1), (1, 0), (1, 1)]):
        assert np.array_equal(m, s[i, j])


def test_padded_cells(probe):
    assert np.array_equal(probe.padded_cell(0, np.zeros(0)), np.zeros((3, 3)))
    assert np.array_equal(probe.padded_cell(1, np.array([2.5])), [[2.5, 0, 0], [0, 0, 0], [0, 0, 0]])
    assert np.array_equal(probe.padded_cell(2, np.array([1.0, 2, 3, 4])), [[1, 2, 0], [3, 4, 0], [0, 0, 0]])
    big = 2**62 + 1  # integers copied exactly, not through doubles
    cell = probe.padded_cell(3, np.array([big, -1, 2, 3, 4, 5, 6, 7, 8], np.int64))
    assert cell.dtype == np.int64 and cell[0, 0] == big and cell[2, 2] == 8
    negzero = probe.padded_cell(1, np.array([-0.0]))
    assert np.signbit(negzero[0, 0])
    assert np.array_equal(probe.padded_cell(3, np.arange(9.0), 2, 2), [[0, 1], [3, 4]])
    assert probe.padded_cell(3, np.arange(9.0), 1, 3).tolist() == [[0, 1, 2]]
