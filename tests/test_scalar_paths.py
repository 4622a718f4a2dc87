"""The one-element scalar functions equal their ufunc's element and keep the
argument conversion rules."""
import numpy as np
import pytest

from checks import raises_exactly


def test_scalars_equal_ufunc_elements(native):
    assert native.hankel_scalar(0.5, 1j, True) == native.hankel1(0.5, 1j)
    assert native.hankel_scalar(-2.3, 3 - 1j, np.True_) == complex(native.hankel1(-2.3, 3 - 1j))
    assert native.hankel_scalar(1.0, 2.0, False) == native.hankel2(1.0, 2.0)
    for name, ufunc in [("legendre", native.lpmv), ("pi", native.pi_fun), ("tau", native.tau_fun)]:
        got = native.angular_scalar(3.0, 1.0, 0.25 + 0.5j, name)
        want = ufunc(1.0, 3.0, 0.25 + 0.5j) if name == "legendre" else ufunc(3.0, 1.0, 0.25 + 0.5j)
        assert type(got) is complex and got == want
    assert native.lpmv_real_scalar(2.5, 1.0, np.float64(0.3)) == native.lpmv(1.0, 2.5, 0.3)
    v = native.wigner3j_scalar(30, 25, 12, -7, 3, np.int64(4))
    assert type(v) is float and v == native.wigner3j(30, 25, 12, -7, 3, 4)
    assert native.wigner3j_scalar(1, 1, 1, 1, 1, 1) == 0.0
    assert native.wigner3j_scalar(260, 0, 260, -260, 0, 260) == native.wigner3j(260, 0, 260, -260, 0, 260)


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda n: n.hankel_scalar(0.5, 1j, 1), TypeError, None, "first"),
    (lambda n: n.hankel_scalar("x", 1j, True), TypeError, None, "order"),
    (lambda n: n.wigner3j_scalar(1.0, 1, 0, 0, 0, 0), TypeError, None, "j1"),
    (lambda n: n.wigner3j_scalar(0, 0, 0, 0, 0, 2**31), OverflowError, None, "m3"),
    (lambda n: n.wigner3j_scalar(261, 0, 261, 0, 0, 0), ValueError, "Wigner labels must be integers in [-260, 260]", None),
    (lambda n: n.angular_scalar(1.0, 0.0, 0.5, "Legendre"), ValueError, "invalid angular function", None),
    (lambda n: n.lpmv_real_scalar(2.0, 1.0, 2.0), ValueError,
     "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation", None),
    (lambda n: n.hankel_scalar(1.0, 0.0, True), ValueError, None, None),
])
def test_scalar_errors(native, call, exc, text, note):
    raises_exactly(exc, text, note, call, native)
