"""The call path: errors to exceptions, the C++ exception barrier, argument
conversion notes, zero-copy results and the floating-point mode guard."""
import inspect
import threading

import numpy as np
import pytest


# Front ends published under another name carry the package module they serve.
PUBLISHED = {"cell_volume": "nuvrel_rs.lattice", "cell_reciprocal": "nuvrel_rs.lattice", "pw_translate": "nuvrel_rs.pw"}


def test_module_surface(native):
    names = native.__all__
    assert len(names) == len(set(names))
    for name in names:
        obj = getattr(native, name)
        if callable(obj) and getattr(obj, "__text_signature__", None) is not None:
            inspect.signature(obj)
            assert obj.__module__ == PUBLISHED.get(name, "nuvrel_rs._native")
            assert obj.__doc__ is None or not obj.__doc__.startswith(name + "(")


@pytest.mark.parametrize(
    "kind, text, exc, message",
    [
        (0, "invalid spherical mode", ValueError, "invalid spherical mode"),
        (1, "overflow: result magnitude exceeds representable range", ValueError,
         "special-function evaluation failed: overflow: result magnitude exceeds representable range"),
        (2, "non-finite eigensystem", ValueError, "non-finite eigensystem"),
        (3, "Ewald sum did not converge within the shell limit", ValueError,
         "Ewald sum did not converge within the shell limit"),
        (4, "", ValueError, "singular linear system"),
        (5, "cannot allocate 24 bytes", MemoryError, "cannot allocate 24 bytes"),
    ],
)
def test_core_error_kinds(probe, kind, text, exc, message):
    with pytest.raises(exc) as info:
        probe.core_error(kind, text)
    assert type(info.value) is exc
    assert info.value.args == (message,)


def test_allocation_refusals(probe):
    with pytest.raises(MemoryError, match=r"^cannot allocate more than 18446744073709551615 bytes$"):
        probe.allocate(2**32, 2**32)
    with pytest.raises(MemoryError, match=r"^cannot allocate 9223372036854775808 bytes$"):
        probe.allocate(2**59, 1)


@pytest.mark.parametrize(
    "kind, text",
    [
        (1, "IncompatibleShape: incompatible shapes"),
        (2, "IncompatibleLayout: incompatible memory layout"),
        (3, "RangeLimited: the shape does not fit in type limits"),
        (4, "OutOfBounds: out of bounds indexing"),
        (5, "Unsupported: unsupported operation"),
        (6, "Overflow: arithmetic overflow"),
    ],
)
def test_shape_errors(probe, kind, text):
    with pytest.raises(ValueError) as info:
        probe.shape_error(kind)
    assert info.value.args == ("ShapeError/" + text,)


def test_escaping_cpp_exceptions(probe):
    for what, text in [(0, "index out of range in a native kernel"),
                       (2, "failed without the interpreter lock")]:
        with pytest.raises(BaseException) as info:
            probe.throw_cpp(what)
        assert not isinstance(info.value, Exception)
        assert str(info.value) == text
        assert type(info.value).__name__ == "PanicException"
    with pytest.raises(MemoryError):
        probe.throw_cpp(1)
    with pytest.raises(BaseException) as info:
        probe.throw_cpp(3)
    assert not isinstance(info.value, Exception)
    # The lock was taken back: other threads still run.
    t = threading.Thread(target=lambda: None)
    t.start()
    t.join()


def test_argument_notes(probe):
    assert probe.convert_scalars(1.5, 2 - 1j, 3) == (1.5, 2 - 1j, 3, False)
    assert probe.convert_scalars(x=np.float64(2), z=1, n=np.int64(-4), flag=np.True_) == (2.0, 1 + 0j, -4, True)
    cases = [
        (("a", 1j, 1), TypeError, "x"),
        ((1.0, "b", 1), TypeError, "z"),
        ((1.0, 1j, 1.5), TypeError, "n"),
        ((1.0, 1j, 2**31), OverflowError, "n"),
        ((1.0, 1j, 2**70), OverflowError, "n"),
        ((1.0, 1j, 1, 1), TypeError, "flag"),
    ]
    for args, exc, name in cases:
        with pytest.raises(exc) as info:
            probe.convert_scalars(*args)
        assert type(info.value) is exc
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_argument_matching(probe):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'n'"):
        probe.convert_scalars(1.0, 1j)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'w'"):
        probe.convert_scalars(1.0, 1j, 1, w=2)
    with pytest.raises(TypeError, match=r"multiple values for argument 'x'"):
        probe.convert_scalars(1.0, 1j, 1, x=2)
    with pytest.raises(TypeError, match=r"takes from 3 to 4 positional arguments but 5 were given"):
        probe.convert_scalars(1.0, 1j, 1, True, 5)


def test_output_arrays(probe):
    a = probe.output_array(6, [2, 3])
    assert a.shape == (2, 3) and a.dtype == np.complex128 and a.flags.c_contiguous
    assert a.flags.owndata is False and a.base is not None
    np.testing.assert_array_equal(a.ravel(), np.arange(6) - 1j * np.arange(6))
    assert probe.output_array(1, []).shape == ()
    assert probe.output_array(0, [0, 4]).shape == (0, 4)
    with pytest.raises(ValueError, match=r"^ShapeError/OutOfBounds: out of bounds indexing$"):
        probe.output_array(5, [2, 3])
    with pytest.raises(ValueError, match=r"^ShapeError/IncompatibleShape: incompatible shapes$"):
        probe.output_array(7, [2, 3])
    with pytest.raises(ValueError, match=r"^ShapeError/Overflow: arithmetic overflow$"):
        probe.output_array(1, [2**40, 2**40])
    m = probe.allocate(3, 2)
    assert m.shape == (3, 2) and m.flags.f_contiguous and not m.any()


def test_arrays_written_in_place(probe):
    # The writer sets entries of the array's own zero-filled buffer in C order; an empty shape
    # never reaches it, and a count beyond 64 bits is refused before anything is allocated.
    a, calls = probe.written_array([3, 4])
    expected = np.zeros(12, complex)
    expected[::3] = np.arange(1, 13, 3)
    assert calls == 1 and a.shape == (3, 4) and a.flags.c_contiguous and a.flags.writeable
    assert a.flags.owndata is False and a.base is not None and np.array_equal(a.ravel(), expected)
    for shape in ([0, 4], [3, 0, 2]):
        empty, calls = probe.written_array(shape)
        assert calls == 0 and empty.shape == tuple(shape) and empty.dtype == np.complex128
    for shape in ([2**40, 2**40], [2**32, 2**32]):
        with pytest.raises(MemoryError, match=r"^cannot allocate more than 18446744073709551615 bytes$"):
            probe.written_array(shape)


def test_results_written_in_place_are_their_own(native):
    # T-matrices, rotations and propagation S-matrices are placed straight into their arrays: C order,
    # nothing off their blocks, and no memory shared with the context, whose state and derivatives
    # stay as recorded when the caller overwrites the array.
    e, o, z = np.array([4.0, 1.0], complex), np.ones(2, complex), np.array([0.1, 0.0], complex)
    t, tctx = native.sphere(2, 1.2, np.array([0.5]), e, o, z)
    c, cctx = native.cylinder(np.array([0.4, -0.4]), 1, 1.0, np.array([0.5]), e, o, z)
    assert np.array_equal(t[:2, :2], native.mie(1, np.array([0.6]), e, o, z)[0][::-1, ::-1])
    modes = [(0, l, m, p) for l in (1, 2) for m in range(-l, l + 1) for p in (0, 1)]
    r, rctx = native.rotation(modes, modes, [(0, 0, 0)], [(0, 0, 0)], [0.3, 0.4, -0.5])
    vectors, ones = np.array([[0.2, 0.1, 0.9 + 0.01j], [0.0, 0.3, 1.1]]), (np.ones((2, 3), complex), np.ones(3))
    s, sctx = native.propagation_matrix(vectors, [0.0, 0.1, 0.5])
    ds = sctx.pushforward(*ones)
    for a in (t, c):
        pairs = np.kron(np.eye(len(a) // 2, dtype=bool), np.ones((2, 2), bool))
        assert a.flags.c_contiguous and not a[~pairs].any() and a[pairs].all()
    for a in (s, ds):
        diagonal = np.zeros((2, 2, 2, 2), bool)
        diagonal[0, 0] = diagonal[1, 1] = np.eye(2, dtype=bool)
        assert a.flags.c_contiguous and not a[~diagonal].any() and a[diagonal].all()
    assert r.flags.c_contiguous and r.shape == (16, 16)
    recorded = lambda: [x._state() for x in (tctx, cctx, rctx, sctx)] + [
        tctx.pushforward(1.0, [0.1], o, o, o), rctx.pushforward([0.1, 0.2, 0.3]), sctx.pushforward(*ones)]
    before = recorded()
    for a in (t, c, r, s):
        a[...] = np.nan
    assert all(np.array_equal(x, y) for x, y in zip(before, recorded()))


@pytest.mark.parametrize("caller_bits", [0, 0x8000, 0x40, 0x8040])
def test_fp_guard(probe, caller_bits):
    probe.set_fp_bits(caller_bits)
    try:
        assert probe.fp_bits_inside() == 0
        assert probe.get_fp_bits() == caller_bits
        with pytest.raises(ValueError, match="inside bits 0"):
            probe.fp_bits_inside(True)
        assert probe.get_fp_bits() == caller_bits
        with pytest.raises(BaseException):
            probe.throw_cpp(0)
        assert probe.get_fp_bits() == caller_bits
    finally:
        probe.set_fp_bits(0)
