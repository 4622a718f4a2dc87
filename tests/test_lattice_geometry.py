"""Lattice geometry: cell volumes and reciprocal vectors (front ends and their
ufuncs), integer cubes, the first Brillouin zone in 1D, 2D and 3D and the
diffraction orders, checked against NumPy and brute-force enumeration."""
import itertools
import time

import numpy as np
import pytest

TWO_PI = 2 * np.pi


def random_cells(rng, d, n):
    cells = rng.uniform(-2, 2, size=(n, d, d))
    return cells[np.abs(np.linalg.det(cells)) > 0.1]


# -- cell volume and reciprocal vectors ---------------------------------------

@pytest.mark.parametrize("d", [1, 2, 3])
def test_cells_against_numpy(native, d):
    cells = random_cells(np.random.default_rng(d), d, 60)
    vol = native.cell_volume(cells)  # a stack: the ufunc path
    rec = native.cell_reciprocal(cells)
    np.testing.assert_allclose(vol, np.linalg.det(cells), rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(rec, TWO_PI * np.linalg.inv(cells).transpose(0, 2, 1), rtol=1e-12, atol=1e-12)
    for cell, v, b in zip(cells, vol, rec):
        # One C-contiguous float64 cell takes the native path, bit for bit the same.
        native_v = native.cell_volume(np.ascontiguousarray(cell))
        assert type(native_v) is float and native_v == v
        native_b = native.cell_reciprocal(np.ascontiguousarray(cell))
        assert native_b.shape == (d, d) and native_b.flags.c_contiguous
        assert native_b.tobytes() == b.tobytes()


def test_volume_cases(native):
    assert native.cell_volume(np.eye(3)) == 1.0
    assert native.cell_volume(np.eye(3)[[1, 0, 2]]) == -1.0
    assert native.cell_volume(np.array([[2.5]])) == 2.5
    assert native.cell_volume(cell=np.array([[1.0, 2.0], [3.0, 4.0]])) == -2.0
    # Integer cells stay integer and wrap like NumPy's integers, silently.
    with np.errstate(all="raise"):
        v = native.cell_volume(np.array([[1, 2], [3, 4]]))
        assert isinstance(v, np.integer) and v.dtype == np.int64 and v == -2
        assert native.cell_volume(np.array([[2**62, 0], [0, 3]])) == -(2**62)
    v = native.cell_volume([[1.0, 2.0], [3.0, 4.0]])  # a list: the ufunc path
    assert type(v) is np.float64 and v == -2.0
    assert np.isnan(native.cell_volume(np.array([[np.nan, 0.0], [0.0, 1.0]])))
    # NumPy's error state applies to successful ufunc calls.
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert native.cell_volume(np.array([[[1e200, 0], [0, 1e200]]]))[0] == np.inf


def test_reciprocal_cases(native):
    assert native.cell_reciprocal(np.array([[2.0]])).tolist() == [[np.pi]]
    assert native.cell_reciprocal(np.eye(2)).tolist() == [[TWO_PI, 0], [0, TWO_PI]]
    # A failing element stops the loop: earlier outputs written, later ones not.
    cells = np.stack([np.eye(2), 2 * np.eye(2), [[1.0, 2.0], [2.0, 4.0]], np.eye(2)])
    out = np.full((4, 2, 2), -7.0)
    with pytest.raises(ValueError, match="^lattice vectors must be independent$"):
        native.cell_reciprocal(cells, out=out)
    assert out[1].tolist() == [[np.pi, 0], [0, np.pi]] and np.all(out[2:] == -7.0)


class Sub(np.ndarray):
    pass


def test_front_end_routing(native):
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    native_path = [a, a.copy(order="F")[:1, :1], np.array([[5.0]], order="F")]
    ufunc_path = [a.T, a.view(Sub), a.astype(">f8"), a[::1, ::1][:, :].T.copy().T, a.astype(int)]
    for cell in native_path:
        assert type(native.cell_volume(cell)) is float
    for cell in ufunc_path:
        assert type(native.cell_volume(cell)) is not float
    assert type(native.cell_volume(a, out=np.empty(()))) is np.ndarray
    assert type(native.cell_volume(a, **{})) is float
    assert native.cell_volume.__module__ == "nuvrel_rs.lattice" and native.cell_volume.__name__ == "volume"
    assert native.cell_reciprocal.__module__ == "nuvrel_rs.lattice" and native.cell_reciprocal.__name__ == "reciprocal"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'cell'"):
        native.cell_volume()
    with pytest.raises(TypeError, match="multiple values for argument 'cell'"):
        native.cell_reciprocal(a, cell=a)


@pytest.mark.parametrize("call, text", [
    (lambda n: n.cell_volume(np.eye(4)), "cell dimension must be 1, 2 or 3"),
    (lambda n: n.cell_volume(np.zeros((0, 0), int)), "cell dimension must be 1, 2 or 3"),
    (lambda n: n.cell_reciprocal(np.array([[1.0, np.nan], [0, 1]])), "require finite lattice vectors in dimension 1, 2 or 3"),
    (lambda n: n.cell_reciprocal(np.array([[[np.inf]]])), "require finite lattice vectors in dimension 1, 2 or 3"),
    (lambda n: n.cell_reciprocal(np.array([[1.0, 2.0], [2.0, 4.0]])), "lattice vectors must be independent"),
    (lambda n: n.cell_reciprocal(np.array([[1.0, 0], [0, 1e-310]])), "lattice is numerically singular"),
    (lambda n: n.cell_reciprocal(np.array([[[1.0, 0], [0, 1e-310]]])), "lattice is numerically singular"),
])
def test_cell_errors(native, call, text):
    with pytest.raises(ValueError) as info:
        call(native)
    assert str(info.value) == text


# -- integer cubes ------------------------------------------------------------

@pytest.mark.parametrize("dim, n", [(1, 0), (1, 3), (2, 0), (2, 1), (2, 3), (3, 0), (3, 1), (3, 2)])
def test_cube_against_itertools(native, dim, n):
    full = [p for p in itertools.product(range(-n, n + 1), repeat=dim)]
    edge = [p for p in full if n == 0 or any(abs(c) == n for c in p)]
    for flag, expected in [(False, full), (True, edge)]:
        got = native.lattice_cube(dim, n, flag)
        assert got.dtype == np.int64 and got.flags.c_contiguous and got.flags.writeable
        assert got.shape == (len(expected), dim) and got.tolist() == [list(p) for p in expected]
    assert len(native.lattice_cube(3, 2, np.True_)) == 98
    # The size limit counts the output only: a huge 1D boundary is two points.
    assert native.lattice_cube(1, 2**62, True).tolist() == [[-2**62], [2**62]]


@pytest.mark.parametrize("args, error, text", [
    ((0, 1, False), ValueError, "cube requires dimension 1, 2 or 3 and nonnegative size"),
    ((4, 1, False), ValueError, "cube requires dimension 1, 2 or 3 and nonnegative size"),
    ((2, -1, False), ValueError, "cube requires dimension 1, 2 or 3 and nonnegative size"),
    ((3, 2**40, False), ValueError, "cube output size overflows"),
    ((2, 2**62, False), ValueError, "cube output size overflows"),
    # Sizes that would take gigabytes are refused before anything is allocated.
    ((3, 600, False), ValueError, "cube output of 5196970803 coordinates exceeds the limit of 134217728"),
    ((-1, 1, False), OverflowError, "dim"),
    ((2, 1, 1), TypeError, "edge"),
])
def test_cube_errors(native, args, error, text):
    with pytest.raises(error) as info:
        native.lattice_cube(*args)
    if error is ValueError:
        assert str(info.value) == text
    else:
        name, *more = text if isinstance(text, tuple) else (text,)
        assert info.value.__notes__ == [f"while processing '{name}'", *more]


# -- first Brillouin zone -----------------------------------------------------

def lagrange_reduce(b):
    b0, b1 = b[0].copy(), b[1].copy()
    while True:
        if b0 @ b0 > b1 @ b1:
            b0, b1 = b1, b0
        mu = np.round(b0 @ b1 / (b0 @ b0))
        if mu == 0:
            return np.array([b0, b1])
        b1 = b1 - mu * b0


@pytest.mark.parametrize("dim", [2, 3])
def test_first_brillouin_against_brute_force(native, dim):
    rng = np.random.default_rng(5 + dim)
    offsets = np.array(list(itertools.product(range(-6, 7), repeat=dim)))
    for _ in range(60):
        if dim == 2:
            b = lagrange_reduce(rng.normal(size=(2, 2)))
        else:
            b = np.eye(3) + 0.25 * rng.uniform(-1, 1, size=(3, 3))
        k = rng.uniform(-3, 3, size=dim) @ b  # its images lie well inside the offsets
        got = native.first_brillouin(k, b, dim, 10)
        assert got.dtype == np.float64 and got.shape == (dim,)
        images = k - offsets @ b
        shortest = np.min(np.einsum("ij,ij->i", images, images))
        assert got @ got == pytest.approx(shortest, rel=1e-12)
        coeffs = np.linalg.solve(b.T, k - got)  # k - got is a reciprocal lattice vector
        np.testing.assert_allclose(coeffs, np.round(coeffs), atol=1e-9)


def test_first_brillouin_cases(native):
    eye = np.eye(2)
    assert native.first_brillouin(np.array([0.75, 0.25]), eye, 2, 0).tolist() == [-0.25, 0.25]
    assert native.first_brillouin(np.array([0.5, 0.5]), eye, 2, 3).tolist() == [0.5, 0.5]
    assert native.first_brillouin(np.array([1.5, 0.0]), eye, 2, 3).tolist() == [-0.5, 0.0]
    assert native.first_brillouin(np.array([0.5, 0.0]), eye, 2, 3).tolist() == [0.5, 0.0]
    # Inputs are read in place through any strides.
    big = np.zeros((4, 4))
    big[::2, ::2] = [[2.0, 0.0], [0.0, 3.0]]
    k = np.array([2.9, 0.0, 4.4])[::2]
    assert native.first_brillouin(k, big[::2, ::2], 2, 5).tolist() == pytest.approx([0.9, 1.4])


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros(2), np.eye(2), 3, 0), ValueError, "wavevector and lattice must match dimension"),
    ((np.zeros(1), np.eye(1), 1, 0), ValueError, "wavevector and lattice must match dimension"),
    ((np.zeros(4), np.eye(4), 4, 0), ValueError, "wavevector and lattice must match dimension"),
    ((np.zeros(2), np.eye(3), 2, 0), ValueError, "wavevector and lattice must match dimension"),
    ((np.zeros(2), np.array([[1.0, np.inf], [0, 1]]), 2, 0), ValueError, "require finite lattice vectors in dimension 1, 2 or 3"),
    ((np.zeros(2), np.array([[1.0, 2.0], [2.0, 4.0]]), 2, 0), ValueError, "lattice vectors must be independent"),
    ((np.zeros(2), np.array([[1.0, 0], [0, 1e-310]]), 2, 0), ValueError, "lattice is numerically singular"),
    ((np.array([0.0, np.nan]), np.eye(2), 2, 0), ValueError, "require finite two- or three-dimensional wavevector"),
    ((np.zeros(2), np.array([[1.0, 0.0], [1.0, 1.0]]), 2, 0), ValueError, "lattice vectors are not of minimal length"),
    (([0.0, 0.0], np.eye(2), 2, 0), TypeError, "k"),
    ((np.zeros(2), np.eye(2, dtype=np.float32), 2, 0), TypeError, "b"),
    ((np.zeros(2), np.eye(2), -2, 0), OverflowError, "dim"),
    ((np.zeros(2), np.eye(2), 2, -1), OverflowError, "n"),
])
def test_first_brillouin_errors(native, args, error, text):
    with pytest.raises(error) as info:
        native.first_brillouin(*args)
    if error is ValueError:
        assert str(info.value) == text
    else:
        name, *more = text if isinstance(text, tuple) else (text,)
        assert info.value.__notes__ == [f"while processing '{name}'", *more]
        if getattr(args[1], "dtype", None) == np.float32:
            assert str(info.value) == "expected a float64 array of rank 2, got float32 of rank 2"


B2 = np.array([[2.0, 0.1], [0.3, 2.2]])
B3 = np.array([[1.0, 0.0, 0.0], [0.25, 1.25, 0.0], [0.0, 0.5, 0.75]])


@pytest.mark.parametrize("k, b, dim", [
    (np.array([1e308, 1e308]), B2, 2), (np.array([-1.7e308, 1e308]), B2, 2), (np.array([1e308, 0.0]), B2, 2),
    (np.array([1e308, 1e308, 1e308]), 2 * B3, 3), (np.array([0.0, 0.0, -1.7e308]), 3 * B3, 3),
])
def test_first_brillouin_overflow_stops_at_once(native, k, b, dim):
    # k . b_j leaves the range in the first pass, and no later pass brings it back: the error at once,
    # whatever the pass limit (10^8 passes took 20 s). Well inside a second per call.
    for n in (0, 10**8, 2**31, 2**64 - 1):
        t0 = time.perf_counter()
        with pytest.raises(ValueError) as info:
            native.first_brillouin(k, b, dim, n)
        assert str(info.value) == "wavevector reduction overflow"
        assert time.perf_counter() - t0 < 1.0, n


# -- diffraction orders -------------------------------------------------------

def brute_orders(b, radius):
    """Every order in the disc by enumeration, in the function's order."""
    det = abs(b[0, 0] * b[1, 1] - b[0, 1] * b[1, 0])
    n1 = int(np.ceil(radius * np.hypot(*b[1]) / det)) + 1
    n2 = int(np.ceil(radius * np.hypot(*b[0]) / det)) + 1
    inside = [(p, q) for p in range(0, n1 + 1) for q in range(-n2, n2 + 1)
              if (p > 0 or q > 0) and np.hypot(p * b[0, 0] + q * b[1, 0], p * b[0, 1] + q * b[1, 1]) <= radius]
    inside.sort(key=lambda o: (o[0], o[1] < 0, abs(o[1])))
    return [[0, 0]] + [list(x) for o in inside for x in (o, (-o[0], -o[1]))]


def test_diffraction_orders_against_brute_force(native):
    rng = np.random.default_rng(3)
    for _ in range(40):
        b = rng.normal(size=(2, 2))
        radius = rng.uniform(0, 12) * np.sqrt(abs(np.linalg.det(b)))
        got = native.diffraction_orders(b, radius)
        assert got.dtype == np.int64 and got.flags.c_contiguous
        assert got.tolist() == brute_orders(b, radius)
    # |G| = radius counts as inside.
    assert native.diffraction_orders(np.eye(2), 1.0).tolist() == [[0, 0], [0, 1], [0, -1], [1, 0], [-1, 0]]
    assert native.diffraction_orders(np.eye(2), 0.0).tolist() == [[0, 0]]
    empty = native.diffraction_orders(np.eye(2), -1.0)
    assert empty.shape == (0, 2) and empty.dtype == np.int64
    strided = np.zeros((2, 4))
    strided[:, ::2] = [[1.0, 0.2], [0.0, 1.1]]
    assert native.diffraction_orders(strided[:, ::2], 2.5).tolist() == brute_orders(strided[:, ::2], 2.5)
    # Sheared so far that the search window of m1 = 1 is centred beyond the int64 range: only the origin.
    for shear in (9.3e18, -9.3e18):
        assert native.diffraction_orders(np.array([[shear, 1.0], [1.0, 0.0]]), 0.5).tolist() == [[0, 0]]


@pytest.mark.parametrize("b, radius, text", [
    (np.eye(3), 1.0, "reciprocal lattice requires shape (2, 2)"),
    (np.eye(2), np.inf, "diffraction geometry must be finite"),
    (np.array([[1.0, np.nan], [0, 1]]), 1.0, "diffraction geometry must be finite"),
    (np.array([[1.0, 2.0], [2.0, 4.0]]), 1.0, "lattice vectors must be independent"),
    (np.array([[1e300, 0.0], [0.0, 1e300]]), 1.0, "lattice vectors must be independent"),
    (np.array([[1.0, 0.0], [0.0, 1e-300]]), 1.0, "diffraction order bounds overflow"),
    # Some 3e18 orders on a unit lattice: refused up front, not searched for hours.
    (np.eye(2), 1e9, "diffraction order search exceeds the limit of 16777216 candidates; reduce the radius"),
])
def test_diffraction_errors(native, b, radius, text):
    with pytest.raises(ValueError) as info:
        native.diffraction_orders(b, radius)
    assert str(info.value) == text


def test_geometry_argument_errors(native):
    with pytest.raises(TypeError) as info:
        native.diffraction_orders([[1.0, 0.0], [0.0, 1.0]], 1.0)
    assert info.value.__notes__ == ["while processing 'b'"]
    with pytest.raises(TypeError) as info:
        native.diffraction_orders(np.eye(2), "1")
    assert info.value.__notes__ == ["while processing 'radius'"]
    assert native.diffraction_orders(b=np.eye(2), radius=1).shape == (5, 2)


# -- one-dimensional zone ------------------------------------------------------

def test_first_brillouin_1d_cases(native):
    kpar = np.array([0.5, -0.5, 1.5, 2.5, 0.7, -0.7, 0.0, -0.0])
    got = native.first_brillouin_1d(kpar, 1.0)
    np.testing.assert_array_equal(got[:4], 0.5)
    assert got[4] == 0.7 - 1 and got[5] == -0.7 + 1
    assert np.signbit(got[6:]).tolist() == [False, False]
    assert native.first_brillouin_1d(0.0, 5e-324) == 0.0
    # Odd subnormal pitches, where b / 2 itself rounds: 2 r lies in (-b, b].
    tiny = 5e-324 * np.arange(1, 8)[:, None]
    r = native.first_brillouin_1d(5e-324 * np.arange(-9, 10)[None, :], tiny)
    assert np.all((-tiny < 2 * r) & (2 * r <= tiny))
    assert native.first_brillouin_1d(3.0, 2.0) == 1.0 and native.first_brillouin_1d(-3.0, 2.0) == 1.0
    rng = np.random.default_rng(2)
    kpar, b = rng.uniform(-50, 50, 500), rng.uniform(0.1, 5, 500)
    r = native.first_brillouin_1d(kpar, b)
    assert np.all((-b / 2 < r) & (r <= b / 2))
    q = (kpar - r) / b
    np.testing.assert_allclose(q, np.round(q), atol=1e-12)
    f = native.first_brillouin_1d
    assert f.__name__ == "firstbrillouin1d" and f.types == ["dd->d"] and f.signature is None
    assert f.__doc__.split("\n\n")[1] == "firstbrillouin1d(kpar, b, /, out=None, *, where=True)"


@pytest.mark.parametrize("kpar, b, text", [
    (1.0, 0.0, "require finite wavevector and positive reciprocal pitch"),
    (1.0, -0.0, "require finite wavevector and positive reciprocal pitch"),
    (1.0, -1.0, "require finite wavevector and positive reciprocal pitch"),
    (1.0, np.nan, "require finite wavevector and positive reciprocal pitch"),
    (1.0, np.inf, "require finite wavevector and positive reciprocal pitch"),
    (np.nan, 1.0, "require finite wavevector and positive reciprocal pitch"),
    (-np.inf, 1.0, "require finite wavevector and positive reciprocal pitch"),
    (1e308, 1e-10, "wavevector reduction overflow"),
    (1e300, 1e-300, "wavevector reduction overflow"),
])
def test_first_brillouin_1d_errors(native, kpar, b, text):
    with np.errstate(all="raise"):  # the loop's own floating-point flags never reach NumPy
        with pytest.raises(ValueError) as info:
            native.first_brillouin_1d(kpar, b)
    assert str(info.value) == text


def test_first_brillouin_1d_lowest_error_on_every_path(native):
    kpar = np.linspace(-20, 20, 2000)
    b = np.ones(2000)
    b[700] = 0.0
    kpar[1500] = np.nan
    try:
        for threads in (4, 1):
            native.set_num_threads(threads)
            out = np.full(2000, -7.0)
            with pytest.raises(ValueError, match="^require finite wavevector and positive reciprocal pitch$"):
                native.first_brillouin_1d(kpar, b, out=out)
            written = out != -7.0
            # The pool writes nothing; the serial path keeps what came before.
            assert written.sum() == (0 if threads == 4 else 700) and written[:700].all() == (threads == 1)
        native.set_num_threads(4)
        good = np.linspace(-20, 20, 4000)
        assert native.first_brillouin_1d(good, 1.5).tobytes() == np.array(
            [native.first_brillouin_1d(x, 1.5) for x in good]).tobytes()
    finally:
        native.set_num_threads(None)
    # Scalars broadcast: one evaluation, or one error and nothing written.
    out = np.full(5, -7.0)
    with pytest.raises(ValueError):
        native.first_brillouin_1d(1.0, 0.0, out=out)
    assert np.all(out == -7.0)
    np.testing.assert_array_equal(native.first_brillouin_1d(np.full(5, 2.5), 1.0), 0.5)


def test_front_ends_without_registered_ufuncs(probe):
    # The probe module has the front ends but registers their ufuncs only on
    # request: one native cell always works, anything else not before it.
    assert probe.volume(np.eye(2)) == 1.0
    assert probe.reciprocal(np.array([[2.0]])).tolist() == [[np.pi]]
    if probe.front_end_ufuncs() is None:
        for call in (lambda: probe.volume([[1.0]]), lambda: probe.reciprocal(np.eye(2)[None])):
            with pytest.raises(RuntimeError, match="^native ufuncs are not registered$"):
                call()
