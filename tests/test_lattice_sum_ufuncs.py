"""The lattice-sum gufuncs: equal to the core's single elements, their parts
adding up, registration (names, signatures, loops, docstrings, order),
broadcasting over stacks of cells, serial and parallel runs and their errors."""
import time

import mpmath
import numpy as np
import pytest

import test_lattice_sum_records
from test_huge_arguments import expi_dot, reduced_bloch

SUMS = ["lsum", "realsum", "recsum", "dsum"]
KINDS = ["sw1d", "sw1d_shift", "sw2d", "sw2d_shift", "sw3d", "cw1d", "cw1d_shift", "cw2d"]
PART = {"lsum": 0, "realsum": 1, "recsum": 2, "dsum": 3}

A2 = np.array([[1.0, 0.0], [0.5, 0.8]])
A3 = np.array([[1.0, 0.0, 0.0], [0.2, 1.1, 0.0], [0.0, 0.3, 0.9]])

# kind: (labels, k, kpar, a, r) of the gufunc and the probe's (cylindrical,
# l, m, flat rows, Bloch vector, 3D shift) for the same element.
GEOMETRY = {
    "sw1d": ((2,), 4.4, 0.3, 1.0, 0.2, (False, 2, 0, [1.0], [0.3], [0, 0, 0.2])),
    "sw1d_shift": ((2, 1), 4.4, 0.3, 1.0, [0.1, 0.2, 0.3], (False, 2, 1, [1.0], [0.3], [0.1, 0.2, 0.3])),
    "sw2d": ((3, -2), 3.1, [0.2, 0.1], A2, [0.1, 0.2], (False, 3, -2, A2.ravel(), [0.2, 0.1], [0.1, 0.2, 0])),
    "sw2d_shift": ((3, -2), 3.1, [0.2, 0.1], A2, [0.1, 0.2, 0.3],
                   (False, 3, -2, A2.ravel(), [0.2, 0.1], [0.1, 0.2, 0.3])),
    "sw3d": ((2, 1), 2.5, [0.3, 0.2, 0.1], A3, [0.1, 0.2, 0.3],
             (False, 2, 1, A3.ravel(), [0.3, 0.2, 0.1], [0.1, 0.2, 0.3])),
    "cw1d": ((3,), 4.4, 0.3, 1.0, 0.2, (True, 0, 3, [1.0], [0.3], [0.2, 0, 0])),
    "cw1d_shift": ((3,), 4.4, 0.3, 1.0, [0.1, 0.2], (True, 0, 3, [1.0], [0.3], [0.1, 0.2, 0])),
    "cw2d": ((-1,), 3.1, [0.2, 0.1], A2, [0.1, 0.2], (True, 0, -1, A2.ravel(), [0.2, 0.1], [0.1, 0.2, 0])),
}


def call(native, sum_, kind, last, k=None, labels=None):
    lab, k0, kpar, a, r, _ = GEOMETRY[kind]
    lab = lab if labels is None else labels
    return getattr(native, sum_ + kind)(*lab, k0 if k is None else k, kpar, a, r, last)


@pytest.mark.parametrize("kind", KINDS)
def test_values_are_the_core_elements(native, lattice_probe, kind):
    cyl, l, m, rows, bloch, shift = GEOMETRY[kind][5]
    k = GEOMETRY[kind][1]
    for sum_, last in [("lsum", 0.0), ("lsum", 0.9), ("realsum", 0.9), ("recsum", 0.9), ("dsum", 2)]:
        got = call(native, sum_, kind, last)
        eta, shell = (0.0, last) if sum_ == "dsum" else (last, 0)
        want = lattice_probe.sum_part(cyl, l, m, k, rows, bloch, shift, eta, PART[sum_], shell)
        assert type(got) is np.complex128 and got == want, (sum_, last)
    # The parts add up to the whole sum, which does not depend on the split.
    whole = call(native, "lsum", kind, 0.0)
    for eta in (0.7, 1.1):
        parts = call(native, "realsum", kind, eta) + call(native, "recsum", kind, eta)
        assert abs(parts - whole) <= 1e-11 * max(1, abs(whole)), eta


@pytest.mark.parametrize("kind", ["sw1d", "sw2d_shift", "cw1d_shift", "cw2d"])
def test_shells_add_up_to_the_ewald_sum(native, kind):
    # In an absorbing medium the direct sum converges: shells 0 .. 45 (one
    # gufunc call broadcast over i) against the Ewald sum.
    k = 4 + 1j
    shells = call(native, "dsum", kind, np.arange(46), k=k)
    whole = call(native, "lsum", kind, 0.0, k=k)
    assert shells.shape == (46,)
    assert abs(shells.sum() - whole) <= 1e-10 * abs(whole)


def test_kinds_that_describe_one_geometry_agree(native):
    lsum = native.lsumsw1d(2, 4.4, 0.3, 1.0, 0.2, 0.8)
    assert native.lsumsw1d_shift(2, 0, 4.4, 0.3, 1.0, [0, 0, 0.2], 0.8) == lsum
    assert native.dsumcw1d(1, 4.4, 0.3, 1.0, 0.2, 1) == native.dsumcw1d_shift(1, 4.4, 0.3, 1.0, [0.2, 0], 1)
    assert native.lsumsw2d(1, 1, 3.1, [0.2, 0.1], A2, [0.1, 0.2], 0) == \
        native.lsumsw2d_shift(1, 1, 3.1, [0.2, 0.1], A2, [0.1, 0.2, 0], 0)
    # The cylindrical scalar shift lies along x: the same as its own direct sum.
    assert native.dsumcw1d(1, 4.4, 0.3, 1.0, 0.2, 1) == native.dsumcw1d_scalar(1, 4.4, 0.3, 1.0, 0.2, 1)


def test_registration(native):
    names = [s + k for s in SUMS for k in KINDS]
    at = native.__all__.index("lsumsw1d")
    assert native.__all__[at:at + 32] == names
    # Right after the table ufuncs (the last one built is tl_vsw_rB), before the published front ends.
    assert isinstance(getattr(native, native.__all__[at - 1]), np.ufunc)
    assert native.__all__[at - 1] == "tl_vsw_rB" and native.__all__[at + 32:at + 35] == ["pw_translate", "cell_volume", "cell_reciprocal"]
    sigs = {
        "sw1d": None, "cw1d": None,
        "sw1d_shift": "(),(),(),(),(),(3),()->()",
        "sw2d": "(),(),(),(2),(2,2),(2),()->()",
        "sw2d_shift": "(),(),(),(2),(2,2),(3),()->()",
        "sw3d": "(),(),(),(3),(3,3),(3),()->()",
        "cw1d_shift": "(),(),(),(),(2),()->()",
        "cw2d": "(),(),(2),(2,2),(2),()->()",
    }
    for sum_ in SUMS:
        for kind in KINDS:
            u = getattr(native, sum_ + kind)
            two = kind.startswith("sw") and kind != "sw1d"
            labels = "dd" if two else "d"
            if sum_ == "dsum":
                types = [labels.replace("d", "q") + "Ddddq->D", labels + "Ddddq->D"]
            else:
                types = [labels + "DdddD->D"]
            assert u.__name__ == sum_ + kind and u.signature == sigs[kind] and u.types == types
            assert u.nin == len(labels) + 5 and u.nout == 1 and not hasattr(u, "__module__")


def doc_of(u):
    # NumPy puts its own signature line before the docstring it was given.
    return u.__doc__.split("\n\n", 1)[1]


def test_docstrings(native):
    d = doc_of(native.dsumcw2d)
    paras = d.split("\n\n")
    assert len(paras) == 4
    assert paras[0] == "dsumcw2d(m, k, kpar, a, r, i, /, out=None)"
    assert paras[1] == (
        "Shell ``i`` of the direct sum over the lattice points ``R`` of ``H_m(k |r + R|) exp(i m phi) "
        "exp(i kpar.R)``, where ``phi`` is the azimuth of ``-r - R``, without the term at ``r + R = 0``. Shell "
        "``i`` holds the lattice points whose integer coordinates in the basis ``a`` have the largest magnitude "
        "``i``; the shells ``0, 1, 2, ...`` add up to the sum. The lattice lies in the xy plane: the rows of "
        "``a``, shape ``(2, 2)``, are the lattice vectors; ``kpar`` and ``r`` have shape ``(2,)``.")
    assert paras[2] == "Mirrors ``nuvrel.lattice.dsumcw2d``."
    assert paras[3] == ("Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` for non-finite input, "
                        "``k = 0`` and a cell of zero volume.")
    assert doc_of(native.lsumsw1d).startswith("lsumsw1d(l, k, kpar, a, r, eta, /, out=None, *, where=True)\n\n")
    assert doc_of(native.realsumsw1d).split("\n")[0] == \
        "realsumsw1d(l, k, kpar, a, r, eta, /, out=None, *, where=True)"
    last = doc_of(native.lsumsw2d).split("\n\n")[-1]
    assert last == (
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for ``|m| > l``, non-finite input, ``k = 0`` "
        "and a cell of zero volume. It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, "
        "with ``G`` a reciprocal lattice vector, where a part does not converge and where the split ``eta`` is too "
        "small for full accuracy.")
    assert "``|m| > l``" not in doc_of(native.lsumsw1d)
    assert doc_of(native.realsumcw1d).endswith(
        " It also raises ``ValueError`` where the sum does not converge and where the split ``eta`` is too small "
        "for full accuracy.")
    assert doc_of(native.recsumsw3d).endswith(", where the sum does not converge and where the split ``eta`` is "
                                              "too small for full accuracy.")
    assert "Mirrors ``nuvrel.lattice.recsumsw1d_shift``." in native.recsumsw1d_shift.__doc__


def test_stacks_of_cells_broadcast(native):
    rng = np.random.default_rng(3)
    cells = A2 + 0.1 * rng.standard_normal((3, 2, 2))
    kpar = 0.2 * rng.standard_normal((3, 2))
    r = 0.2 * rng.standard_normal((4, 1, 2))
    ls = np.array([1, 2, 3])
    got = native.lsumsw2d(ls, 1, 3.1, kpar, cells, r, 0)
    assert got.shape == (4, 3)
    for i in range(4):
        for j in range(3):
            assert got[i, j] == native.lsumsw2d(ls[j], 1, 3.1, kpar[j], cells[j], r[i, 0], 0)
    # One cell for every element (built once) gives the element values too,
    # also through strided and transposed views.
    ks = np.linspace(2.0, 3.5, 5) + 0j
    one = native.lsumcw2d(2, ks, kpar[0], cells[0].T.copy().T, r[:, 0][::2][0], 0.8)
    assert np.array_equal(one, [native.lsumcw2d(2, k, kpar[0], cells[0], r[0, 0], 0.8) for k in ks])
    # The plain ufuncs broadcast every input and take where=.
    out = np.full(3, np.nan + 0j)
    native.dsumsw1d(np.array([0, 1, 2]), 4.4, 0.3, 1.0, 0.2, 1, out=out, where=np.array([True, False, True]))
    assert np.isnan(out[1]) and out[2] == native.dsumsw1d(2, 4.4, 0.3, 1.0, 0.2, 1)
    with pytest.raises(ValueError):
        native.lsumsw2d(1, 1, 3.1, [0.2, 0.1, 0], A2, [0.1, 0.2], 0)  # kpar of length 3
    with pytest.raises(ValueError):
        native.lsumsw3d(1, 1, 3.1, [0.2, 0.1, 0], A2, [0.1, 0.2, 0], 0)


def test_labels_choose_their_loop(native):
    dsum = lambda l, m: native.dsumsw2d(l, m, 3.1, [0.2, 0.1], A2, [0.1, 0.2], 1)
    assert dsum(np.int64(3), np.int64(1)) == dsum(3.0, 1.0)
    assert dsum(3, -0.0) == dsum(3, 0)
    with pytest.raises(TypeError):
        native.dsumsw2d(1, 1, 3.1, [0.2, 0.1], A2, [0.1, 0.2], 1.0)  # no loop for a float shell
    # An Ewald sum takes integer labels through its float64 loop.
    assert native.lsumsw2d(np.int64(2), np.int64(1), 3.1, [0.2, 0.1], A2, [0.1, 0.2], 0) == \
        native.lsumsw2d(2.0, 1.0, 3.1, [0.2, 0.1], A2, [0.1, 0.2], 0)


LABEL = "special-function labels must be integers in [-260, 260]"
DEGREE = "invalid lattice wave degree or dimension"
SHELL = "direct shell index must be in [0, i32::MAX]"
FINITE = "lattice wavenumber must be finite and nonzero; shift and eta must be finite"


@pytest.mark.parametrize("fn, labels, k, last, message", [
    ("dsumsw2d", (2.5, 0), 3.1, 1, LABEL),
    ("dsumsw2d", (np.nan, 0), 3.1, 1, LABEL),
    ("dsumsw2d", (np.inf, 0), 3.1, 1, LABEL),
    ("dsumsw2d", (-np.inf, 0), 3.1, 1, LABEL),
    ("dsumsw2d", (260.5, 0), 3.1, 1, LABEL),
    ("dsumsw2d", (261.0, 0), 3.1, 1, LABEL),
    ("dsumsw2d", (260.0, 0), 3.1, 1, DEGREE),
    ("dsumcw2d", (-260.0,), 3.1, 1, DEGREE),
    ("dsumsw2d", (2.5, np.nan), 0j, 1, LABEL),  # l first, before k
    ("dsumsw2d", (np.int64(2**31), 0), 3.1, 1, "lattice mode exceeds i32 range"),
    ("dsumsw2d", (np.int64(-2**31), 0), 3.1, 1, DEGREE),
    ("dsumsw2d", (np.int64(-1), 0), 3.1, 1, DEGREE),
    ("lsumsw2d", (np.int64(2**31), 0), 3.1, 0, LABEL),
    ("lsumsw2d", (2, 3), 3.1, 0, DEGREE),
    ("dsumsw2d", (2, 1), 3.1, -1, SHELL),
    ("dsumsw2d", (2, 1), 3.1, 2**31, SHELL),
    ("lsumsw2d", (2, 1), 0j, 0, FINITE),
    ("realsumsw2d", (2, 1), 0j, 0.8, FINITE),
    ("recsumcw2d", (1,), 0j, 0.8, FINITE),
    ("dsumcw2d", (1,), 0j, 1, FINITE),
    ("lsumsw2d", (2, 1), 3.1 - 0.1j, 0, "Ewald sums require Im(k) >= 0; gain media are unsupported"),
    ("recsumcw2d", (1,), 3.1 - 0.1j, 0.8, "Ewald sums require Im(k) >= 0; gain media are unsupported"),
    ("lsumsw2d", (2, 1), -3.1, 0, "spherical Ewald sums require Re(k) >= 0"),
])
def test_element_errors(native, fn, labels, k, last, message):
    with pytest.raises(ValueError) as info:
        getattr(native, fn)(*labels, k, [0.2, 0.1], A2, [0.1, 0.2], last)
    assert info.value.args == (message,)


def test_no_test_of_signs_in_direct_shells(native):
    # Direct shells test neither Im(k) nor Re(k).
    assert np.isfinite(native.dsumsw2d(2, 1, -3.1 - 0.1j, [0.2, 0.1], A2, [0.1, 0.2], 1))
    assert np.isfinite(native.dsumcw1d(1, -3.1, 0.3, 1.0, 0.2, 2147483647 // 2**20))


@pytest.mark.parametrize("kpar, a, message", [
    (0.3, 0.0, "lattice vectors must be independent"),
    (np.nan, 1.0, "invalid lattice dimension or Bloch vector"),
    (0.3, np.nan, "require finite lattice vectors in dimension 1, 2 or 3"),
])
def test_cell_errors(native, kpar, a, message):
    for u in (native.lsumsw1d, native.dsumcw1d):
        last = 1 if u is native.dsumcw1d else 0.0
        with pytest.raises(ValueError) as info:
            u(1, 4.4, np.array([kpar, kpar]), np.array([a, a]), 0.2, last)  # per element
        assert info.value.args == (message,)


def test_a_broadcast_cell_fails_before_any_element(native):
    singular = np.array([[1.0, 0.0], [2.0, 0.0]])
    with pytest.raises(ValueError, match="^lattice vectors must be independent$"):
        native.lsumsw2d([2.5, 1], 0, 3.1, [0.2, 0.1], singular, [0.1, 0.2], 0)
    # Per-element cells: element 0's label fails first.
    with pytest.raises(ValueError, match=r"^special-function labels"):
        native.lsumsw2d([2.5, 1], 0, 3.1, [0.2, 0.1], np.stack([singular, singular]), [0.1, 0.2], 0)
    # No elements, no cell.
    assert native.lsumsw2d(np.zeros(0), 0, 3.1, [0.2, 0.1], singular, [0.1, 0.2], 0).shape == (0,)


def run_with(native, threads, f):
    native.set_num_threads(threads)
    try:
        return f()
    finally:
        native.set_num_threads(None)


def test_serial_and_parallel_agree(native):
    ks = np.linspace(2.0, 5.0, 24) + 0.01j
    cells = A2 + 0.05 * np.linspace(-1, 1, 24)[:, None, None]
    for f in (lambda: native.lsumsw2d_shift(2, 1, ks, [0.2, 0.1], A2, [0.1, 0.2, 0.3], 0),
              lambda: native.recsumcw2d(1, ks, [0.2, 0.1], cells, [0.1, 0.2], 0.9),
              lambda: native.dsumsw3d(2, 1, ks[:12], [0.3, 0.2, 0.1], A3, [0.1, 0.2, 0.3], np.arange(12) % 3)):
        serial, parallel = run_with(native, 1, f), run_with(native, 4, f)
        assert np.array_equal(serial, parallel)
    # In place on the pool: the output is the k input itself.
    out = ks.copy()
    run_with(native, 4, lambda: native.lsumcw1d(0, out, 0.3, 1.0, 0.2, 0, out=out))
    assert np.array_equal(out, native.lsumcw1d(0, ks, 0.3, 1.0, 0.2, 0))


def test_lowest_failing_element_is_reported(native):
    ks = np.linspace(2.0, 5.0, 16) + 0j
    ks[9] = 0
    ls = np.full(16, 2.0)
    ls[11] = 200  # a degree error further on
    ls[5] = 2.5   # the first failure
    for threads in (1, 4):
        out = np.full(16, np.nan + 0j)
        with pytest.raises(ValueError) as info:
            run_with(native, threads, lambda: native.lsumsw2d(ls, 1, ks, [0.2, 0.1], A2, [0.1, 0.2], 0, out=out))
        assert info.value.args == (LABEL,)
        written = ~np.isnan(out)
        if threads == 1:
            assert written[:5].all() and not written[5:].any()
        else:
            assert not written.any()
    # Every input broadcast: one element, failing, writes nothing.
    out = np.full(1000, np.nan + 0j)
    with pytest.raises(ValueError, match="^" + FINITE.replace("(", r"\(").replace(")", r"\)") + "$"):
        native.lsumcw1d(0, 0j, 0.3, 1.0, 0.2, 0, out=out)
    assert np.isnan(out).all()


def test_no_floating_point_warnings(native):
    with np.errstate(all="raise"):
        v = native.lsumsw3d(3, 2, np.linspace(1, 6, 9), [0.3, 0.2, 0.1], A3, [0.1, 0.2, 0.3], 0)
    assert np.isfinite(v).all()


# ---- shifts and Bloch vectors far from the origin --------------------------------------------------------

FAR = ("Ewald sums require the shift within 2^26 lattice cells and the Bloch vector within 2^26 reciprocal cells "
       "of the origin")
# The component of r that lies along the lattice (None: r is the scalar itself); kpar's first component always does.
ALONG = {"sw1d": None, "sw1d_shift": 2, "sw2d": 0, "sw2d_shift": 0, "sw3d": 0, "cw1d": None, "cw1d_shift": 0,
         "cw2d": 0}
FAR_VALUES = sorted({*np.logspace(17, 300, 30), 4.6e18, 9.3e18, 1e19, 2.0**62, 2.0**63, 2.0**64})
FAR_VALUES += [-v for v in FAR_VALUES]


def moved(x, at, v):
    """x with its component `at` (the scalar x itself for None) set to v."""
    if at is None:
        return v
    y = np.array(x, float)
    y[at] = v
    return y


def outcome(f, *args):
    t0 = time.perf_counter()
    try:
        v = f(*args)
        kind = "finite" if np.isfinite(v) else "not finite"
    except ValueError as e:
        kind = str(e)
    return kind, time.perf_counter() - t0


@pytest.mark.parametrize("kind", KINDS)
def test_far_rows_have_one_outcome(native, kind):
    # From 1e17 to 1e300 along the lattice (4.6e18 ~ 2^62 was a hole of shell-limit errors between values
    # that were the sums at other shifts): every Ewald part refuses at once, the direct shells give their
    # values in kpar and in r (the radial functions reduce any real argument exactly). Each call well inside a
    # second.
    lab, k, kpar, a, r, _ = GEOMETRY[kind]
    for sum_, last in [("lsum", 0.0), ("realsum", 0.9), ("recsum", 0.9), ("dsum", 2)]:
        f = getattr(native, sum_ + kind)
        for which in ("r", "kpar"):
            want = FAR if sum_ != "dsum" else "finite"
            for v in FAR_VALUES:
                args = (moved(kpar, None if np.ndim(kpar) == 0 else 0, v), a, r) if which == "kpar" else \
                    (kpar, a, moved(r, ALONG[kind], v))
                got, seconds = outcome(f, *lab, k, *args, last)
                assert got == want, (sum_, which, v)
                assert seconds < 1.0, (sum_, which, v, seconds)


def test_far_records_refuse_with_their_derivatives(native):
    # The recorded sums and their jets fold through the same check.
    for change in (dict(r=np.array([[4.6e18, 0.2, 0.0]])), dict(kpar=np.array([[4.6e18, 0.1]]))):
        args = dict(test_lattice_sum_records.base_args(), **change)
        with pytest.raises(ValueError, match=FAR.replace("^", r"\^")):
            native.lattice_sum_record(**args)
        ctx = native.lattice_sum_context(**args)
        with pytest.raises(ValueError, match=FAR.replace("^", r"\^")):
            ctx.pushforward(1 + 0j, np.zeros(2), np.zeros((2, 2)), np.zeros(3), 0j)


# (kind, labels, k, kpar, a, r0): a small shift r0 in the cell.
BLOCH_CASES = [
    ("sw1d", (3,), 1.5, 0.4, 1.1, 0.3),
    ("sw2d", (3, -2), 3.1, [0.2, 0.1], A2, [0.1, 0.2]),
    ("sw3d", (2, 1), 2.5, [0.3, 0.2, 0.1], A3, [0.1, 0.2, 0.3]),
    ("cw1d", (2,), 4.4, 0.3, 1.1, 0.2),
    ("cw2d", (-1,), 3.1, [0.2, 0.1], A2, [0.1, 0.2]),
]


@pytest.mark.parametrize("kind, labels, k, kpar, a, r0", BLOCH_CASES, ids=[c[0] for c in BLOCH_CASES])
def test_far_values_are_their_bloch_images(native, kind, labels, k, kpar, a, r0):
    # S(R + r0) = exp(-i kpar . R) S(r0) and S(kpar + G) = S(kpar) up to the bound, against the exact phase
    # and the exactly reduced Bloch vector; the fold's rounding costs about n 2^-53 of a cell at n cells.
    f = getattr(native, "lsum" + kind)
    rows = np.atleast_2d(a)
    eps = np.finfo(float).eps
    for n in (2**10, 2**20, 2**26 - 3):
        point = n * rows[0]
        r = np.atleast_1d(r0) + point
        with mpmath.workdps(340):
            r_in = [float(mpmath.mpf(x) - mpmath.mpf(p)) for x, p in zip(r, point)]
        ref = expi_dot(-np.atleast_1d(kpar), point) * f(*labels, k, kpar, a, r_in if np.ndim(r0) else r_in[0], 0.0)
        got = f(*labels, k, kpar, a, r if np.ndim(r0) else r[0], 0.0)
        assert abs(got - ref) <= (1e-12 + 16 * n * eps) * max(1, abs(ref)), (n, got, ref)
        g = n * np.linalg.inv(rows).T[0] * 2 * np.pi  # n times the first reciprocal vector
        kp = np.atleast_1d(kpar) + g
        ref = f(*labels, k, np.array(reduced_bloch(kp, rows)) if np.ndim(kpar) else reduced_bloch(kp, rows)[0], a,
                r0, 0.0)
        got = f(*labels, k, kp if np.ndim(kpar) else kp[0], a, r0, 0.0)
        assert abs(got - ref) <= (1e-12 + 16 * n * eps) * max(1, abs(ref)), (n, got, ref)
    # Just past the bound, in either direction.
    for n in (2**26 + 2**10, -2**26 - 2**10):
        r = np.atleast_1d(r0) + n * rows[0]
        kp = np.atleast_1d(kpar) + n * np.linalg.inv(rows).T[0] * 2 * np.pi
        for args in ((kpar, a, r if np.ndim(r0) else r[0]), (kp if np.ndim(kpar) else kp[0], a, r0)):
            with pytest.raises(ValueError) as info:
                f(*labels, k, *args, 0.0)
            assert str(info.value) == FAR
