"""Derivative checks shared by every context test.

A recorded operation is a function f of its differentiable inputs x_1 ... x_k
(NumPy arrays, real or complex) with values y. Its context gives the
pushforward t -> J t and the pullback w -> J^H w (for a real input the real
part, as the contexts return it). The checks here use only f itself as the
reference:

    jt = directional(f, xs, ts)                        # central differences
    jt = directional(f, xs, ts, method="richardson")   # four-point, O(h^4)
    jt = directional(f, xs, ts, method="eight_point")  # eight-point, O(h^8)
    jt = directional(f, xs, ts, method="holomorphic")  # f analytic in the inputs
    jt = directional(f, xs, ts, method="complex_step") # real inputs, real values
    assert_close(ctx.pushforward(*ts), jt, rtol=1e-7)
    assert_adjoint(w, ctx.pushforward(*ts), ts, ctx.pullback(w))
    reduce_to(full_gradient, argument_shape)           # NumPy's broadcast reduction

`f` takes the list of inputs and returns an array or a tuple of arrays.
"""
import numpy as np


def random_array(rng, shape, complex_=True, scale=1.0):
    """Normal entries of the given shape; complex unless complex_ is false."""
    a = rng.standard_normal(shape)
    if complex_:
        a = a + 1j * rng.standard_normal(shape)
    return scale * np.asarray(a)


def random_tangents(rng, xs, real=None):
    """One tangent per input, of its shape; real where the input is real
    (or where real[i] says so)."""
    out = []
    for i, x in enumerate(xs):
        x = np.asarray(x)
        is_real = (not np.iscomplexobj(x)) if real is None else real[i]
        out.append(random_array(rng, x.shape, complex_=not is_real))
    return out


def _as_tuple(v):
    return tuple(np.asarray(a) for a in v) if isinstance(v, (tuple, list)) else (np.asarray(v),)


def _combine(weights, values):
    """sum_k weights[k] * values[k], component by component."""
    parts = None
    for w, v in zip(weights, values):
        v = _as_tuple(v)
        parts = [w * a for a in v] if parts is None else [p + w * a for p, a in zip(parts, v)]
    return tuple(parts)


def _unwrap(parts, like):
    return parts if isinstance(like, (tuple, list)) else parts[0]


def _step(xs, ts, s):
    return [np.asarray(x) + s * np.asarray(t) for x, t in zip(xs, ts)]


def directional(f, xs, ts, method="central", h=None, points=16):
    """An estimate of J t, the derivative of f at xs along the tangents ts.

    central: (f(x + h t) - f(x - h t)) / 2h, h = 1e-6 (relative error about
    1e-9 for smooth f of inputs of order one).
    richardson: the four-point O(h^4) stencil, h = 1e-3.
    eight_point: the eight-point O(h^8) stencil, h = 1e-3 (for a smooth f
    whose steps must stay short, e.g. within a regime of the values).
    holomorphic: the mean of f on a circle of radius h around x in the
    direction t, weighted by its phase (Lyness and Moler), h = 1e-2 and 16
    points: exact to about 1e-13 for f analytic in every input within the
    circle; complex steps are taken for real inputs too.
    complex_step: Im f(x + i h t) / h, h = 1e-30: exact to rounding for real
    inputs and real-valued f.
    """
    xs = [np.asarray(x) for x in xs]
    ts = [np.asarray(t) for t in ts]
    if method == "central":
        h = 1e-6 if h is None else h
        a, b = f(_step(xs, ts, h)), f(_step(xs, ts, -h))
        return _unwrap(_combine([0.5 / h, -0.5 / h], [a, b]), a)
    if method == "richardson":
        h = 1e-3 if h is None else h
        vals = [f(_step(xs, ts, s * h)) for s in (2, 1, -1, -2)]
        return _unwrap(_combine([-1 / (12 * h), 8 / (12 * h), -8 / (12 * h), 1 / (12 * h)], vals), vals[0])
    if method == "eight_point":
        h = 1e-3 if h is None else h
        weights = (4 / 5, -1 / 5, 4 / 105, -1 / 280)
        steps = [s * (i + 1) for i in range(4) for s in (1, -1)]
        vals = [f(_step(xs, ts, s * h)) for s in steps]
        return _unwrap(_combine([np.sign(s) * weights[abs(s) - 1] / h for s in steps], vals), vals[0])
    if method == "holomorphic":
        h = 1e-2 if h is None else h
        roots = np.exp(2j * np.pi * np.arange(points) / points)
        vals = [f([x.astype(complex) + h * w * t for x, t in zip(xs, ts)]) for w in roots]
        return _unwrap(_combine(list(1.0 / (points * h * roots)), vals), vals[0])
    if method == "complex_step":
        h = 1e-30 if h is None else h
        v = f([x + 1j * h * t for x, t in zip(xs, ts)])
        return _unwrap(tuple(np.imag(a) / h for a in _as_tuple(v)), v)
    raise ValueError(f"unknown method {method!r}")


def assert_close(actual, expected, rtol, atol=0.0, what=""):
    """|actual - expected| <= atol + rtol * max|expected|, component by
    component (arrays or tuples of arrays of equal shapes)."""
    for k, (a, e) in enumerate(zip(_as_tuple(actual), _as_tuple(expected))):
        assert a.shape == e.shape, f"{what}[{k}]: shape {a.shape} != {e.shape}"
        scale = float(np.max(np.abs(e))) if e.size else 0.0
        err = float(np.max(np.abs(a - e))) if e.size else 0.0
        assert err <= atol + rtol * scale, f"{what}[{k}]: error {err:.3e} against scale {scale:.3e} (rtol {rtol:g})"


def inner(a, b):
    """Re <a, b> = Re sum conj(a) b over arrays or tuples of arrays."""
    return float(sum(np.real(np.vdot(np.asarray(x).ravel(), np.asarray(y).ravel()))
                     for x, y in zip(_as_tuple(a), _as_tuple(b))))


def assert_adjoint(cotangent, jt, tangents, cotangents, rtol=1e-12):
    """Re <w, J t> == Re <J^H w, t> (summed over the inputs), to rtol times
    the size of the terms."""
    lhs = inner(cotangent, jt)
    cts = _as_tuple(cotangents)
    assert len(cts) == len(tangents), f"{len(cts)} cotangents for {len(tangents)} tangents"
    terms = [inner(c, t) for c, t in zip(cts, tangents)]
    rhs = sum(terms)
    scale = max([abs(lhs), _norm(cotangent) * _norm(jt)] + [abs(v) for v in terms])
    assert abs(lhs - rhs) <= rtol * max(scale, np.finfo(float).tiny), \
        f"adjoint identity: {lhs!r} != {rhs!r} (terms {terms})"


def _norm(v):
    return float(np.sqrt(sum(np.sum(np.abs(a) ** 2) for a in _as_tuple(v))))


def reduce_to(a, shape):
    """The sum of a over the axes along which an array of `shape` was
    broadcast to a.shape: NumPy's reference for cotangent reduction."""
    a = np.asarray(a)
    shape = tuple(shape)
    lead = a.ndim - len(shape)
    a = a.sum(axis=tuple(range(lead)))
    axes = tuple(i for i, n in enumerate(shape) if n == 1 and a.shape[i] != 1)
    return a.sum(axis=axes, keepdims=True).reshape(shape)


def check_record(f, xs, push, pull, rng, method="central", rtol=1e-7, adjoint_rtol=1e-12, real=None, h=None,
                 constrain=None, what="pushforward"):
    """The two checks every context test makes: pushforward against f along
    random tangents, and the adjoint identity with a random cotangent.
    push(*ts) and pull(w) are the context's methods; h is the step of the
    differences (their method's default when None); constrain(ts), when
    given, makes the random tangents admissible in place (equal wavenumber
    tangents where the record needs equal wavenumbers); what names the case
    in the pushforward's failure. Returns the tangents."""
    ts = random_tangents(rng, xs, real)
    if constrain is not None:
        constrain(ts)
    jt = push(*ts)
    assert_close(jt, directional(f, xs, ts, method=method, h=h), rtol=rtol, what=what)
    w = tuple(random_array(rng, np.shape(a)) for a in _as_tuple(jt))
    w = w if isinstance(jt, (tuple, list)) else w[0]
    assert_adjoint(w, jt, ts, pull(w), rtol=adjoint_rtol)
    return ts
