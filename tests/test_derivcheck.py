"""The shared derivative checks, on NumPy functions whose derivatives are
known in closed form: each estimate meets its stated accuracy, and a wrong
pullback or pushforward is caught."""
import numpy as np
import pytest

from derivcheck import assert_adjoint, assert_close, check_record, directional, reduce_to


def f(xs):
    x, z = xs  # x real, z complex, broadcast against each other
    return np.sin(x) * np.exp(z)


def push(x, z, tx, tz):
    return np.cos(x) * np.exp(z) * tx + np.sin(x) * np.exp(z) * tz


def pull(x, z, w):
    full_x = np.real(np.conj(w) * np.cos(x) * np.exp(z))
    full_z = w * np.conj(np.sin(x) * np.exp(z))
    return reduce_to(full_x, np.shape(x)), reduce_to(full_z, np.shape(z))


X = np.array([[0.3], [1.1], [-0.7]])
Z = np.array([0.2 + 0.5j, -0.4 - 0.1j])


@pytest.mark.parametrize("method, rtol", [("central", 1e-8), ("richardson", 1e-11), ("eight_point", 1e-12),
                                          ("holomorphic", 1e-12)])
def test_estimates_meet_their_accuracy(method, rtol):
    rng = np.random.default_rng(1)
    tx, tz = rng.standard_normal(X.shape), rng.standard_normal(Z.shape) + 1j * rng.standard_normal(Z.shape)
    assert_close(directional(f, [X, Z], [tx, tz], method=method), push(X, Z, tx, tz), rtol=rtol)


def test_complex_step_on_a_real_function():
    g = lambda xs: np.exp(xs[0]) * np.cos(xs[0])
    x, t = np.linspace(-1, 1, 5), np.ones(5)
    exact = np.exp(x) * (np.cos(x) - np.sin(x))
    assert_close(directional(g, [x], [t], method="complex_step"), exact, rtol=1e-15)


def test_check_record_passes_and_catches_faults():
    rng = np.random.default_rng(2)
    ok_push = lambda tx, tz: push(X, Z, tx, tz)
    ok_pull = lambda w: pull(X, Z, w)
    check_record(f, [X, Z], ok_push, ok_pull, rng)
    with pytest.raises(AssertionError, match="pushforward"):
        check_record(f, [X, Z], lambda tx, tz: ok_push(tx, 1.001 * tz), ok_pull, rng)
    # A pullback that forgets the conjugate, or the broadcast sum, breaks the identity.
    with pytest.raises(AssertionError, match="adjoint"):
        check_record(f, [X, Z], ok_push, lambda w: (ok_pull(w)[0], np.conj(ok_pull(w)[1])), rng)
    with pytest.raises(AssertionError):
        check_record(f, [X, Z], ok_push, lambda w: (ok_pull(w)[0], (w * np.conj(np.sin(X) * np.exp(Z)))[0]), rng)


@pytest.mark.parametrize("out, arg", [((2, 3), (2, 3)), ((2, 3), (3,)), ((2, 3), (2, 1)), ((2, 3), ()),
                                      ((2, 3), (1, 1)), ((3, 1), (3, 1)), ((0, 3), (1, 3)), ((4,), (1,))])
def test_reduce_to_inverts_broadcasting(out, arg):
    rng = np.random.default_rng(3)
    a = rng.standard_normal(out)
    t = rng.standard_normal(arg)
    # <a, broadcast(t)> == <reduce_to(a), t>: the defining property.
    got = reduce_to(a, arg)
    assert got.shape == arg
    assert np.isclose(np.sum(a * np.broadcast_to(t, out)), np.sum(got * t), rtol=1e-13, atol=1e-13)
