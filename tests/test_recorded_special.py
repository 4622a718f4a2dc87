"""Recorded special functions: bessel_record, angular_record, wignerd_record,
incgamma_record, intkambe_record, their _context and _record_scalar forms and
their context classes."""
import inspect
import os
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

import derivcheck
from checks import raises_exactly, together
from reference_tables import named_rows

RNG_SEED = 20261215


def c128(a):
    return np.ascontiguousarray(a, dtype=np.complex128)


def bits(a):
    a = np.asarray(a)
    return a.dtype, a.shape, a.tobytes()


@dataclass
class Family:
    """One recorded family: how to build its inputs for an output of n
    elements (each input of length n or 1 as `full` says), the record and
    context calls, and the ufunc that gives the same values."""
    name: str
    cls: str
    labels: Callable        # (rng, n, full) -> list of label inputs
    complex_inputs: Callable  # (rng, n, full) -> list of complex inputs (the differentiated ones)
    call: Callable          # (native, fn_suffix, labels, complex_inputs, shape, argument_shapes) -> result
    ufunc: Callable         # (native, labels, complex_inputs) -> values of the flat batch
    many_shapes: bool       # argument_shapes (a sequence) rather than argument_shape


def _pick(rng, n, full, make):
    return make(n if full else 1)


def _bessel_call(native, suffix, labels, zs, shape, shapes):
    orders, kind, spherical, derivative = labels
    return getattr(native, "bessel" + suffix)(orders, zs[0], kind, spherical, derivative, shape, shapes[0])


def _bessel_ufunc(native, labels, zs):
    orders, kind, spherical, derivative = labels
    names = {"j": "jv", "y": "yv", "h1": "hankel1", "h2": "hankel2"}
    name = names[kind]
    if spherical:
        name = {"jv": "spherical_jn", "yv": "spherical_yn", "hankel1": "spherical_hankel1",
                "hankel2": "spherical_hankel2"}[name]
    if derivative:
        name += "_d"
    return getattr(native, name)(orders, zs[0])


def _angular_call(native, suffix, labels, zs, shape, shapes):
    degrees, orders, function = labels
    return getattr(native, "angular" + suffix)(degrees, orders, zs[0], function, shape, shapes[0])


def _angular_ufunc(native, labels, zs):
    degrees, orders, function = labels
    if function == "legendre":
        return native.lpmv(orders, degrees, zs[0])
    return {"pi": native.pi_fun, "tau": native.tau_fun}[function](degrees, orders, zs[0])


def _wigner_call(native, suffix, labels, zs, shape, shapes):
    return getattr(native, "wignerd" + suffix)(labels[0], *zs, shape, shapes)


def _wigner_ufunc(native, labels, zs):
    lmk = np.array(labels[0], dtype=float).reshape(-1, 3)
    return native.wignerd(lmk[:, 0], lmk[:, 1], lmk[:, 2], *zs)


def _incgamma_call(native, suffix, labels, zs, shape, shapes):
    return getattr(native, "incgamma" + suffix)(labels[0], zs[0], shape, shapes[0])


def _kambe_call(native, suffix, labels, zs, shape, shapes):
    return getattr(native, "intkambe" + suffix)(labels[0], *zs, shape, shapes)


def _angles(rng, m):
    return c128(rng.uniform(-2, 2, m) + 1j * rng.uniform(-0.3, 0.3, m))


def _wigner_labels(rng, m):
    out = []
    for _ in range(m):
        l = int(rng.integers(0, 8))
        out.append((l, int(rng.integers(-l, l + 1)), int(rng.integers(-l, l + 1))))
    return out


FAMILIES = [
    Family("bessel", "BesselContext",
           lambda rng, n, full: [rng.uniform(-3, 4, n if full else 1), "h1", False, 0],
           lambda rng, n, full: [c128(rng.uniform(0.5, 4, n) + 1j * rng.uniform(-1, 1, n))],
           _bessel_call, _bessel_ufunc, False),
    Family("angular", "AngularContext",
           lambda rng, n, full: [rng.integers(0, 7, n if full else 1).astype(float),
                                 rng.integers(-3, 4, n).astype(float), "tau"],
           lambda rng, n, full: [c128(rng.uniform(-0.9, 0.9, n) + 1j * rng.uniform(-0.5, 0.5, n))],
           _angular_call, _angular_ufunc, False),
    Family("wignerd", "WignerdContext",
           lambda rng, n, full: [_wigner_labels(rng, n if full else 1)],
           lambda rng, n, full: [_angles(rng, n), _angles(rng, n), _angles(rng, n)],
           _wigner_call, _wigner_ufunc, True),
    Family("incgamma", "IncgammaContext",
           lambda rng, n, full: [rng.integers(-6, 12, n if full else 1) / 2.0],
           lambda rng, n, full: [c128(rng.uniform(0.3, 5, n) + 1j * rng.uniform(-3, 3, n))],
           _incgamma_call, lambda native, labels, zs: native.incgamma(labels[0], zs[0]), False),
    Family("intkambe", "IntkambeContext",
           lambda rng, n, full: [rng.integers(-6, 6, n if full else 1).astype(np.int32)],
           lambda rng, n, full: [c128(rng.uniform(0.8, 1.6, n) + 1j * rng.uniform(-0.3, 0.3, n)),
                                 c128(rng.uniform(0.5, 1.0, n) + 1j * rng.uniform(-0.2, 0.2, n))],
           _kambe_call, lambda native, labels, zs: native.intkambe(labels[0].astype(float), *zs), True),
]
IDS = [f.name for f in FAMILIES]


def shapes_arg(family, shapes):
    return list(shapes) if family.many_shapes else [shapes[0]]


def record(native, family, labels, zs, shape, shapes):
    return family.call(native, "_record", labels, zs, list(shape), shapes_arg(family, shapes))


def context(native, family, labels, zs, shape, shapes):
    return family.call(native, "_context", labels, zs, list(shape), shapes_arg(family, shapes))


def batch(family, n, seed=RNG_SEED):
    rng = np.random.default_rng(seed)
    return family.labels(rng, n, True), family.complex_inputs(rng, n, True)


# ---- values, contexts and the scalar forms ---------------------------------------------------------------

@pytest.mark.parametrize("family", FAMILIES, ids=IDS)
@pytest.mark.parametrize("full", [True, False], ids=["full", "scalar-labels"])
def test_values_equal_ufuncs_and_context_equals_record(native, family, full):
    rng = np.random.default_rng(RNG_SEED)
    n = 40
    labels, zs = family.labels(rng, n, full), family.complex_inputs(rng, n, True)
    shapes = [[n]] * len(zs)
    values, ctx = record(native, family, labels, zs, [n], shapes)
    assert type(ctx).__name__ == family.cls
    want = family.ufunc(native, labels, zs)
    assert bits(values) == bits(np.broadcast_to(want, (n,)).astype(np.complex128))
    rebuilt = context(native, family, labels, zs, [n], shapes)
    assert type(rebuilt) is type(ctx)
    tangents = [c128(rng.standard_normal(n) + 1j * rng.standard_normal(n)) for _ in zs]
    cotangent = c128(rng.standard_normal(n) + 1j * rng.standard_normal(n))
    assert bits(ctx.pushforward(*tangents)) == bits(rebuilt.pushforward(*tangents))
    got, again = ctx.pullback(cotangent), rebuilt.pullback(cotangent)
    if len(zs) == 1:
        got, again = (got,), (again,)
    assert [bits(g) for g in got] == [bits(g) for g in again]


def scalar_cases(native):
    """(scalar call, the equal ufunc value, number of differentiated inputs)."""
    return [
        (lambda: native.bessel_record_scalar(2.5, 1.5 + 0.5j, "y", True, 1), native.spherical_yn_d(2.5, 1.5 + 0.5j), 1),
        (lambda: native.bessel_record_scalar(3, 2 + 0j, "j", False, 0), native.jv(3.0, 2 + 0j), 1),
        (lambda: native.angular_record_scalar(4.0, -2.0, 0.3 + 0.1j, "pi"), native.pi_fun(4.0, -2.0, 0.3 + 0.1j), 1),
        (lambda: native.angular_record_scalar(2.5, 1.0, 0.4, "legendre"), native.lpmv(1.0, 2.5, 0.4 + 0j), 1),
        (lambda: native.wignerd_record_scalar((5, 2, -3), (0.3, 1.2 - 0.1j, -0.4)),
         native.wignerd(5, 2, -3, 0.3, 1.2 - 0.1j, -0.4), 3),
        (lambda: native.incgamma_record_scalar(2, 1.0), native.incgamma(2.0, 1.0 + 0j), 1),
        (lambda: native.intkambe_record_scalar(3, 1.2 + 0.1j, 0.7), native.intkambe(3.0, 1.2 + 0.1j, 0.7 + 0j), 2),
        (lambda: native.intkambe_record_scalar(4, 1.2 + 0.1j, 0.7), native.intkambe(4.0, 1.2 + 0.1j, 0.7 + 0j), 2),
    ]


def test_scalar_forms(native):
    for call, want, k in scalar_cases(native):
        value, ctx = call()
        assert value.shape == () and value.dtype == np.complex128
        assert bits(value) == bits(np.complex128(want))
        forward = ctx.pushforward(*([1.0] * k))
        assert forward.shape == () and forward.dtype == np.complex128
        back = ctx.pullback(1.0)
        back = back if k > 1 else (back,)
        assert len(back) == k and all(b.shape == () and b.dtype == np.complex128 for b in back)
    # Gamma(2, 1) = 2/e; its z-derivative is -z e^-z = -1/e.
    value, ctx = native.incgamma_record_scalar(2, 1.0)
    assert abs(value - 2 / np.e) < 1e-15
    assert abs(ctx.pushforward(1.0) + 1 / np.e) < 1e-15
    assert abs(ctx.pullback(1j) - 1j * (-1 / np.e)) < 1e-15


def pairs(v):
    return [complex(v[i], v[i + 1]) for i in range(0, len(v), 2)]


BESSEL_KINDS = ["j", "y", "h1", "h2"]
ANGULAR_FUNCTIONS = ["legendre", "pi", "tau"]


def test_derivatives_match_mpmath(native):
    """Scalar records against the mpmath table: the value, and pushforward(1)
    and pullback(1), which are the derivative and its conjugate."""
    worst = {}
    for name, v in named_rows("recorded_derivatives.txt"):
        if name == "bessel":
            kind, spherical, derivative, nu, *rest = v
            z, value, *derivs = pairs(rest)
            got, ctx = native.bessel_record_scalar(nu, z, BESSEL_KINDS[int(kind)], bool(spherical), int(derivative))
        elif name == "angular":
            function, nu, mu, *rest = v
            z, value, *derivs = pairs(rest)
            got, ctx = native.angular_record_scalar(nu, mu, z, ANGULAR_FUNCTIONS[int(function)])
        elif name == "wigner":
            l, m, k, *rest = v
            phi, theta, psi, value, *derivs = pairs(rest)
            got, ctx = native.wignerd_record_scalar((int(l), int(m), int(k)), (phi, theta, psi))
        elif name == "incgamma":
            a, *rest = v
            z, value, *derivs = pairs(rest)
            got, ctx = native.incgamma_record_scalar(a, z)
        else:
            n, *rest = v
            z, eta, value, *derivs = pairs(rest)
            got, ctx = native.intkambe_record_scalar(int(n), z, eta)
        scale = max(abs(d) for d in derivs) or 1.0
        err = abs(complex(got) - value) / (abs(value) or 1.0)
        back = ctx.pullback(1.0)
        back = back if len(derivs) > 1 else (back,)
        for j, d in enumerate(derivs):
            unit = [0.0] * len(derivs)
            unit[j] = 1.0
            err = max(err, abs(complex(ctx.pushforward(*unit)) - d) / scale,
                      abs(complex(back[j]) - d.conjugate()) / scale)
        worst[name] = max(worst.get(name, 0.0), err)
    assert set(worst) == {"bessel", "angular", "wigner", "incgamma", "kambe"}
    assert all(e < 1e-11 for e in worst.values()), worst


# ---- argument errors ----------------------------------------------------------------------------------

F = np.array([1.0, 2.0, 3.0])
Z = c128([1.0 + 0.5j, 2.0, 0.5 - 1j])
I32 = np.array([0, 1, 2], dtype=np.int32)
LMK = [(2, 1, 0), (3, -1, 2), (1, 0, 0)]
SHAPE_TOO_LARGE = [2**32, 2**32]

ERRORS = [
    # Bessel: the selector before any shape; conversions name their argument.
    (lambda n: n.bessel_record(F, Z, "J", False, 0, [3], [3]), ValueError, "invalid Bessel function", None),
    (lambda n: n.bessel_record(F, Z, "h", False, 0, [4], [9]), ValueError, "invalid Bessel function", None),
    (lambda n: n.bessel_record_scalar(1.0, 1j, "H1", False, 0), ValueError, "invalid Bessel function", None),
    (lambda n: n.bessel_context(F, Z, "J", False, 0, [3], [3]), ValueError, "invalid Bessel function", None),
    (lambda n: n.bessel_context(F, Z, "J", False, 0, [4], [3]), ValueError,
     "output shape must match broadcast inputs", None),
    (lambda n: n.bessel_record(F, Z, "j", False, 2, [3], [3]), ValueError,
     "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1", None),
    (lambda n: n.bessel_record(F, Z, "j", False, 256, [3], [3]), OverflowError, None, "derivative"),
    (lambda n: n.bessel_record(F, Z, "j", False, -1, [3], [3]), OverflowError, None, "derivative"),
    (lambda n: n.bessel_record([1.0, 2.0, 3.0], Z, "j", False, 0, [3], [3]), TypeError, None, "orders"),
    (lambda n: n.bessel_record(F.astype(np.float32), Z, "j", False, 0, [3], [3]), TypeError, "expected a float64 array of rank 1, got float32 of rank 1",
     "orders"),
    (lambda n: n.bessel_record(F[:, None], Z, "j", False, 0, [3], [3]), TypeError, "expected a float64 array of rank 1, got float64 of rank 2",
     "orders"),
    (lambda n: n.bessel_record(F, Z.real.copy(), "j", False, 0, [3], [3]), TypeError, "expected a complex128 array of rank 1, got float64 of rank 1",
     "arguments"),
    (lambda n: n.bessel_record(F, Z, "j", 1, 0, [3], [3]), TypeError, None, "spherical"),
    (lambda n: n.bessel_record(F, Z, "j", False, 0, "3", [3]), TypeError, None, "shape"),
    (lambda n: n.bessel_record(F, Z, "j", False, 0, [-3], [3]), OverflowError, None, "shape"),
    (lambda n: n.bessel_record(F, Z, "j", False, 0, [3], [2, 3]), ValueError,
     "argument shapes must broadcast to output", None),
    (lambda n: n.bessel_record(F, Z, "j", False, 0, SHAPE_TOO_LARGE, [3]), ValueError,
     "broadcast shape is too large", None),
    (lambda n: n.bessel_record(F, Z[:2], "j", False, 0, [3], [3]), ValueError,
     "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1", None),
    (lambda n: n.bessel_record(F, c128([]), "j", False, 0, [0], [0]), ValueError,
     "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1", None),
    (lambda n: n.bessel_record(F, Z, "j", False, 0, [2], [2]), ValueError,
     "ShapeError/IncompatibleShape: incompatible shapes", None),
    # One dimension more than a NumPy array holds (64 are fine), refused as the shape is read.
    (lambda n: n.bessel_record(F[:1], Z[:1], "j", False, 0, [1] * 65, [1] * 65), ValueError,
     "expected a sequence of at most 64 items (got 65)", "shape"),
    (lambda n: n.incgamma_record(F[:1], Z, [1] * 65 + [3], [3]), ValueError,
     "expected a sequence of at most 64 items (got 66)", "shape"),
    (lambda n: n.bessel_record(F, c128([1, 0, 2]), "y", False, 0, [3], [3]), ValueError, None, None),
    # Angular.
    *[(lambda n, s=s: n.angular_record(F, F, Z, s, [3], [3]), ValueError, "invalid angular function", None)
      for s in ("Legendre", "PI", "lpmv")],
    (lambda n: n.angular_record(F[:2], F, Z, "pi", [3], [3]), ValueError,
     "angular arrays must have equal lengths or scalar inputs", None),
    (lambda n: n.angular_record(np.array([129.0]), F, Z, "legendre", [3], [3]), ValueError,
     "angular functions require 0 <= degree <= 128, integer order and finite argument", None),
    (lambda n: n.angular_record(np.array([2.5]), F, Z, "legendre", [3], [3]), ValueError,
     "noninteger degrees require real Legendre arguments", None),
    (lambda n: n.angular_context(np.array([2.0]), F, Z, "pi", [4], [3]), ValueError,
     "output shape must match broadcast inputs", None),
    (lambda n: n.angular_record_scalar(2.0, 0.5, 0.3, "tau"), ValueError,
     "angular functions require 0 <= degree <= 128, integer order and finite argument", None),
    # Wigner D.
    (lambda n: n.wignerd_record([(1, 0)], Z, Z, Z, [3], [[3], [3], [3]]), ValueError,
     "expected a sequence of length 3 (got 2)", "labels"),
    (lambda n: n.wignerd_record("abc", Z, Z, Z, [3], [[3], [3], [3]]), TypeError, None, "labels"),
    (lambda n: n.wignerd_record([(2**31, 0, 0)], Z, Z, Z, [3], [[3], [3], [3]]), OverflowError, None, "labels"),
    (lambda n: n.wignerd_record(LMK, Z, Z, Z, [3], [[3], [3]]), ValueError,
     "expected a sequence of length 3 (got 2)", "argument_shapes"),
    (lambda n: n.wignerd_record(LMK[:2], Z, Z, Z, [3], [[3], [3], [3]]), ValueError,
     "Wigner arrays must have equal lengths or scalar inputs", None),
    (lambda n: n.wignerd_record([(129, 0, 0)], Z, Z, Z, [3], [[3], [3], [3]]), ValueError,
     "require 0 <= l <= 128 and finite Wigner angle", None),
    (lambda n: n.wignerd_record_scalar((2, 0, 0), (0.0, 1.0)), ValueError,
     "expected a sequence of length 3 (got 2)", "angles"),
    (lambda n: n.wignerd_record_scalar((2, 0, 0), (0.0, float("nan"), 0.0)), ValueError,
     "Wigner angles must be finite", (None, "'angles' item 1 is nan: wanted finite numbers")),
    # Integrals.
    (lambda n: n.incgamma_record(np.array([0.25]), Z, [3], [3]), ValueError,
     "gamma degree must be an integer or half-integer in [-128, 128], and z finite", None),
    (lambda n: n.incgamma_record(F[:2], Z, [3], [3]), ValueError, "arrays must have equal lengths or scalar inputs",
     None),
    (lambda n: n.incgamma_context(F[:2], Z, [3], [3]), ValueError, "arrays must have equal lengths or scalar inputs",
     None),
    (lambda n: n.incgamma_record(F, list(Z), [3], [3]), TypeError, None, "arguments"),
    (lambda n: n.incgamma_record(F, Z, [3], [3, 1]), ValueError, "argument shapes must broadcast to output", None),
    (lambda n: n.incgamma_context(np.ones(6), c128(np.ones(6)), [4], [4]), ValueError,
     "output shape must match broadcast inputs", None),
    (lambda n: n.incgamma_record_scalar(0.3, 1.0), ValueError,
     "gamma degree must be an integer or half-integer in [-128, 128], and z finite", None),
    (lambda n: n.intkambe_record(np.array([261], dtype=np.int32), Z, Z, [3], [[3], [3]]), ValueError,
     "Kambe order must be in [-260, 260] and arguments finite", None),
    (lambda n: n.intkambe_record(I32, Z, Z, [3], [[3], [3], [3]]), ValueError,
     "expected a sequence of length 2 (got 3)", "argument_shapes"),
    (lambda n: n.intkambe_record(I32.astype(np.int64), Z, Z, [3], [[3], [3]]), TypeError, "expected an int32 array of rank 1, got int64 of rank 1",
     "orders"),
    (lambda n: n.intkambe_record_scalar(2.0, 1.0, 1.0), TypeError, None, "n"),
    (lambda n: n.intkambe_record_scalar(1, 1.0, float("nan")), ValueError,
     "Kambe order must be in [-260, 260] and arguments finite", (None, "'eta' is nan: wanted a finite number")),
]


@pytest.mark.parametrize("call, exc, text, note", ERRORS)
def test_argument_errors(native, call, exc, text, note):
    raises_exactly(exc, text, note, call, native)


def _bessel_ctx(native, shape=(2, 4), argument_shape=(2, 4)):
    n = int(np.prod(shape))
    return native.bessel_record(np.array([1.5]), c128(np.linspace(1, 2, n) + 0.5j), "j", False, 0,
                                list(shape), list(argument_shape))[1]


NAN = float("nan")

DERIVATIVE_ERRORS = [
    (lambda n: _bessel_ctx(n).pushforward(), "expected 1 argument tangents"),
    (lambda n: (lambda c: c.pushforward(np.ones((2, 4)), np.ones((2, 4))))(_bessel_ctx(n)),
     "expected 1 argument tangents"),
    (lambda n: _bessel_ctx(n).pushforward(np.ones((4, 2))), "tangent must be finite with shape [2, 4]"),
    (lambda n: _bessel_ctx(n).pushforward(np.full((2, 4), NAN)), "tangent must be finite with shape [2, 4]"),
    (lambda n: _bessel_ctx(n).pushforward(np.full((2, 4), np.inf * 1j)), "tangent must be finite with shape [2, 4]"),
    (lambda n: _bessel_ctx(n, (3,), (3,)).pushforward(1.0), "tangent must be finite with shape [3]"),
    (lambda n: _bessel_ctx(n, (3,), (3,)).pushforward(None), "tangent must be finite with shape [3]"),
    (lambda n: _bessel_ctx(n).pullback(np.ones((4, 2))), "cotangent must be finite with shape (2, 4)"),
    (lambda n: _bessel_ctx(n, (3,), (3,)).pullback(np.ones(2)), "cotangent must be finite with shape (3,)"),
    (lambda n: _bessel_ctx(n, (3,), (3,)).pullback([1, 2, NAN]), "cotangent must be finite with shape (3,)"),
    (lambda n: n.bessel_record_scalar(1.0, 1j, "j", False, 0)[1].pullback(np.ones(1)),
     "cotangent must be finite with shape ()"),
    (lambda n: n.wignerd_record_scalar((2, 1, 0), (0.1, 0.2, 0.3))[1].pushforward(1.0, 1.0),
     "expected 3 argument tangents"),
    (lambda n: n.wignerd_record(LMK, Z, Z, Z, [3], [[3], [3], [3]])[1].pushforward(Z, Z[:1], Z),
     "tangent must be finite with shape [3]"),
    (lambda n: n.incgamma_record_scalar(1, 1.0)[1].pushforward(1.0, 1.0), "expected 1 argument tangents"),
    (lambda n: n.intkambe_record_scalar(1, 1.0, 1.0)[1].pushforward(1.0), "expected 2 argument tangents"),
    (lambda n: n.intkambe_record(I32, Z, Z, [3], [[3], [3]])[1].pullback(np.ones(3)[None]),
     "cotangent must be finite with shape (3,)"),
    # An argument of length 1 recorded with shape (3,): the summed gradient fits
    # neither shape (the binding layer's array-shape error).
    (lambda n: n.incgamma_record(F, Z[:1], [3], [3])[1].pullback(np.ones(3)), "ShapeError/"),
]


@pytest.mark.parametrize("call, text", DERIVATIVE_ERRORS)
def test_derivative_argument_errors(native, call, text):
    with pytest.raises(ValueError) as info:
        call(native)
    message = str(info.value)
    assert type(info.value) is ValueError and (message.startswith(text) if text.endswith("/") else message == text)


def test_cotangent_conversion_failure_is_noted(native):
    ctx = _bessel_ctx(native)
    with pytest.raises(TypeError) as info:
        ctx.pullback(object())
    assert info.value.__notes__ == ["while processing 'cotangent'"]
    with pytest.raises(TypeError):
        ctx.pushforward(tangent=np.ones((2, 4)))


# ---- derivative edge cases and failures ---------------------------------------------------------------

def sf_text(text):
    return "special-function evaluation failed: " + text


GAMMA_SINGULAR = sf_text("gamma derivative is singular or overflowed")
KAMBE_SINGULAR = sf_text("Kambe derivative is singular or overflowed")
WIGNER_LABEL = "require 0 <= l <= 128 and finite Wigner angle"


def test_zero_tangents_and_cotangents_are_never_evaluated(native):
    # Gamma(a, z) at z = 0: dG/dz is -1 for a = 1, 0 for a > 1, singular for a <= 1/2.
    for a, want in [(1, -1.0), (2, 0.0), (1.5, 0.0)]:
        assert native.incgamma_record_scalar(a, 0.0)[1].pushforward(1.0) == want
    ctx = native.incgamma_context(np.array([0.5, 0.0]), c128([0.0]), [2], [])
    assert bits(ctx.pushforward(0.0)) == bits(np.zeros(2, complex))
    assert bits(ctx.pullback(np.zeros(2))) == bits(np.complex128(0))
    for call in (lambda: ctx.pushforward(1.0), lambda: ctx.pullback([0.0, 1.0])):
        with pytest.raises(ValueError, match="^" + GAMMA_SINGULAR + "$"):
            call()
    # A degree no record accepts still differentiates: -z^(a-1) e^-z.
    z = 1.3 + 0.4j
    got = native.incgamma_context(np.array([0.3]), c128([z]), [], []).pushforward(1.0)
    assert abs(got - (-(z ** -0.7) * np.exp(-z))) < 1e-15
    # Kambe at z = 0: the z-partial is 0 for n <= -3 and 0 * inf for n = -2.
    _, ctx3 = native.intkambe_record_scalar(-3, 0.0, 0.8)
    assert ctx3.pullback(1.0)[0] == 0
    _, ctx2 = native.intkambe_record_scalar(-2, 0.0, 0.8)
    with pytest.raises(ValueError, match="^" + KAMBE_SINGULAR + "$"):
        ctx2.pullback(1.0)
    eta_only = ctx2.pushforward(0.0, 1.0)
    assert eta_only == pytest.approx(-(0.8 ** -2) * np.exp(1 / (2 * 0.64)), rel=1e-15)


def test_angular_derivative_cases(native):
    def derivative(nu, mu, z, function="legendre"):
        return complex(native.angular_context(np.array([nu]), np.array([mu]), c128([z]), function, [], [])
                       .pushforward(1.0))
    # P^mu_2.5 at x = 1 from its leading terms.
    assert derivative(2.5, 0.0, 1.0) == 4.375
    assert derivative(2.5, -2.0, 1.0) == -0.25
    assert derivative(2.5, 2.0, 1.0) == pytest.approx(-(4.5 * 3.5 * 2.5 * 1.5) / 4, rel=1e-15)
    assert derivative(2.5, 3.0, 1.0) == 0 and derivative(3.5, 3.0, 1.0) == 0 and derivative(2.5, 3.0, 7.0) == 0
    # |order| > degree, pi of order 0, and tau of order 0 = dP^1/dz.
    assert derivative(2.0, 3.0, 0.3 + 0.2j) == 0 and derivative(4.0, 0.0, 0.3 + 0.2j, "pi") == 0
    assert derivative(4.0, 0.0, 0.3 + 0.2j, "tau") == derivative(4.0, 1.0, 0.3 + 0.2j)
    cases = [
        ((2.5, 1.0, 1.0), sf_text("non-finite real-degree Legendre result or derivative")),
        ((2.5, -1.0, 1.0), sf_text("non-finite real-degree Legendre result or derivative")),
        ((2.5, 0.0, -1.0), "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required"),
        ((2.5, 0.0, 1.5), "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required"),
        ((2.5, 0.0, 0.5, "pi"), "noninteger degrees require real Legendre arguments"),
        ((2.5, 0.0, 0.5 + 0.1j), "noninteger degrees require real Legendre arguments"),
        ((128.5, 0.0, 0.5), "angular functions require 0 <= degree <= 128, integer order and finite argument"),
        ((3.0, 0.5, 0.5), "angular functions require 0 <= degree <= 128, integer order and finite argument"),
        ((3.0, 1.0, 1.0), sf_text("angular argument derivative is undefined or non-finite")),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as info:
            derivative(*args)
        assert str(info.value) == text, args


def test_wigner_partials(native):
    phi, theta, psi = 0.7 - 0.1j, 1.1 + 0.2j, -0.4
    for l, m, k in [(4, 3, -2), (2, 0, 1), (6, -6, 6)]:
        value, ctx = native.wignerd_record_scalar((l, m, k), (phi, theta, psi))
        assert ctx.pushforward(0.3, 0.0, 0.0) == pytest.approx(-1j * m * value * 0.3, rel=1e-15, abs=1e-300)
        assert ctx.pushforward(0.0, 0.0, 0.3) == pytest.approx(-1j * k * value * 0.3, rel=1e-15, abs=1e-300)
    # Forbidden labels: zero derivatives, whatever the degree.
    ctx = native.wignerd_context([(2, 3, 0), (-1, 0, 2), (10**9, 0, 10**9 + 1)], c128([0.1]), c128([0.2] * 3),
                                 c128([0.3]), [3], [[], [3], []])
    assert bits(ctx.pushforward(1.0, np.ones(3), 1.0)) == bits(np.zeros(3, complex))
    assert all(not np.any(g) for g in ctx.pullback(np.ones(3)))


@pytest.mark.parametrize("labels", [(129, 0, 0), (-5, 1, 2), (10**9, 0, 0), (-2**31, 0, 0)])
def test_rebuilt_wigner_context_refuses_degrees_beyond_the_table(native, labels):
    ctx = native.wignerd_context([labels], c128([0.1]), c128([0.2]), c128([0.3]), [], [[], [], []])
    for call in (lambda: ctx.pushforward(0.0, 1.0, 0.0), lambda: ctx.pullback(1.0)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == WIGNER_LABEL
    assert ctx.pushforward(0.0, 0.0, 0.0) == 0


@pytest.mark.parametrize("order", [2**31 - 1, 2**31 - 2, -2**31, 261, -263])
def test_rebuilt_kambe_context_refuses_orders_beyond_the_table(native, order):
    ctx = native.intkambe_context(np.array([order], dtype=np.int32), c128([1.1 + 0.1j]), c128([0.7]), [],
                                  [[], []])
    for call in (lambda: ctx.pushforward(1.0, 0.0), lambda: ctx.pushforward(0.0, 1.0), lambda: ctx.pullback(1.0)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == KAMBE_SINGULAR
    assert ctx.pushforward(0.0, 0.0) == 0 and ctx.pullback(0.0) == (0, 0)


# Orders at the ends of the 32- and 64-bit ranges. An angular order (a double)
# is a signed 32-bit order beyond every degree, saturated: the value and both
# derivatives are zero. A Wigner order outside the signed 32-bit range is
# refused by the conversion of the labels; -2^31 is beyond every degree.
EXTREME_ORDERS = [2**31, -2**31, -2**31 - 1, 2**63, -2**63]


@pytest.mark.parametrize("order", EXTREME_ORDERS)
def test_orders_at_the_ends_of_the_integer_ranges(native, order):
    zero = np.zeros(2, complex)
    for function in ANGULAR_FUNCTIONS:
        for degree, z in [(0.0, 0.3 + 0.1j), (4.0, 0.3 + 0.1j), (128.0, -1.2 + 0j), (2.5, 0.4 + 0j)]:
            if degree == 2.5 and function != "legendre":
                continue
            args = (np.array([degree]), np.array([float(order)]), c128([z, 0.7 * z]), function, [2], [2])
            value, record = native.angular_record(*args)
            assert bits(value) == bits(zero)
            scalar_value, scalar = native.angular_record_scalar(degree, float(order), z, function)
            assert scalar_value == 0
            for ctx, n in [(record, 2), (native.angular_context(*args), 2), (scalar, 1)]:
                assert not np.any(ctx.pushforward(np.ones(n, complex) if n > 1 else 1.0 + 0j))
                assert not np.any(ctx.pullback(np.ones(n, complex) if n > 1 else 1.0 + 0j))
    a = c128([0.3 + 0.1j])
    for labels in [(4, order, 0), (4, 0, order), (4, order, order)]:
        calls = [(lambda: native.wignerd_record([labels], a, a, a, [1], [[1], [1], [1]]), a),
                 (lambda: native.wignerd_record_scalar(labels, (0.3, 0.2 - 0.1j, -0.4)), 1.0 + 0j),
                 (lambda: (0j, native.wignerd_context([labels], a, a, a, [1], [[1], [1], [1]])), a)]
        for call, t in calls:
            if order != -2**31:
                raises_exactly(OverflowError, None, "labels", call)
                continue
            value, ctx = call()
            assert not np.any(value)
            assert not np.any(ctx.pushforward(t, t, t))
            assert not any(np.any(g) for g in ctx.pullback(t))


def test_overflowing_derivatives_fail(native):
    # J_0'(1.84) = -0.58: eight cotangents of 1e308 summed onto one argument overflow.
    ctx = native.bessel_record(np.zeros(8), c128([1.84]), "j", False, 0, [8], [])[1]
    assert np.isfinite(ctx.pullback(np.full(8, 1e307)))
    overflow = sf_text("Bessel derivative is singular or overflowed")
    # Y_0'(0.01) = 63.7: a single product overflows.
    y = native.bessel_record_scalar(0.0, 0.01, "y", False, 0)[1]
    for call in (lambda: ctx.pullback(np.full(8, 1e308)), lambda: y.pushforward(1e308), lambda: y.pullback(1e308)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == overflow
    # The same for a family of several inputs: the sum over one z.
    kambe = native.intkambe_record(np.zeros(4, dtype=np.int32), c128([1.0]), c128(np.full(4, 0.9)), [4],
                                   [[], [4]])[1]
    with pytest.raises(ValueError, match="^" + KAMBE_SINGULAR + "$"):
        kambe.pullback(np.full(4, 1.5e308))


# ---- the context classes ------------------------------------------------------------------------------

CLASSES = ["IncgammaContext", "IntkambeContext", "AngularContext", "BesselContext", "WignerdContext"]


@pytest.mark.parametrize("name", CLASSES)
def test_context_classes(native, name):
    cls = getattr(native, name)
    assert cls.__module__ == "nuvrel_rs._native" and cls.__qualname__ == name and cls.__name__ == name
    assert not cls.__doc__
    assert [m for m in vars(cls) if not m.startswith("__")] == ["pushforward", "pullback"]
    assert str(inspect.signature(cls.pushforward)) == "(self, /, *tangents)"
    assert str(inspect.signature(cls.pullback)) == "(self, /, cotangent)"
    assert cls.pushforward.__text_signature__ == "($self, *tangents)" and not cls.pushforward.__doc__
    assert cls.pullback.__text_signature__ == "($self, cotangent)" and not cls.pullback.__doc__
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_contexts_are_immutable(native):
    _, ctx = native.bessel_record_scalar(1.0, 1.0, "j", False, 0)
    for attr in ("shape", "pushforward", "x"):
        with pytest.raises((AttributeError, TypeError)):
            setattr(ctx, attr, 1)
    assert not hasattr(ctx, "__dict__")


def test_functions_and_all_order(native):
    expected = ["IncgammaContext", "IntkambeContext", "incgamma_context", "incgamma_record", "incgamma_record_scalar",
                "intkambe_context", "intkambe_record", "intkambe_record_scalar",
                "AngularContext", "BesselContext", "WignerdContext", "angular_context", "angular_record",
                "angular_record_scalar", "bessel_context", "bessel_record", "bessel_record_scalar",
                "wignerd_context", "wignerd_record", "wignerd_record_scalar"]
    names = list(native.__all__)
    at = names.index("IncgammaContext")
    assert names.index("thread_info") < at < names.index("build_profile")
    assert names[at:at + len(expected)] == expected
    signatures = {
        "bessel_record": "(orders, arguments, function, spherical, derivative, shape, argument_shape)",
        "bessel_context": "(orders, arguments, function, spherical, derivative, shape, argument_shape)",
        "bessel_record_scalar": "(order, z, function, spherical, derivative)",
        "angular_record": "(degrees, orders, arguments, function, shape, argument_shape)",
        "angular_context": "(degrees, orders, arguments, function, shape, argument_shape)",
        "angular_record_scalar": "(degree, order, z, function)",
        "wignerd_record": "(labels, phi, theta, psi, shape, argument_shapes)",
        "wignerd_context": "(labels, phi, theta, psi, shape, argument_shapes)",
        "wignerd_record_scalar": "(labels, angles)",
        "incgamma_record": "(degrees, arguments, shape, argument_shape)",
        "incgamma_context": "(degrees, arguments, shape, argument_shape)",
        "incgamma_record_scalar": "(n, z)",
        "intkambe_record": "(orders, z, eta, shape, argument_shapes)",
        "intkambe_context": "(orders, z, eta, shape, argument_shapes)",
        "intkambe_record_scalar": "(n, z, eta)",
    }
    for name, sig in signatures.items():
        fn = getattr(native, name)
        assert str(inspect.signature(fn)) == sig and fn.__text_signature__ == sig
        assert fn.__doc__.endswith(".") and "\n" not in fn.__doc__
    assert native.bessel_record.__doc__.endswith(
        "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`.")
    assert native.intkambe_context.__doc__.endswith("Reconstruct the Kambe derivative context from its broadcast inputs.")


# ---- derivatives: finite differences, the adjoint identity, broadcast reduction ------------------------

SHAPE = (3, 4)
# The recorded shape of each differentiated input (the others broadcast to SHAPE).
ARGUMENT_SHAPES = {"bessel": [(3, 1)], "angular": [(1, 4)], "wignerd": [(3, 1), (4,), ()],
                   "incgamma": [()], "intkambe": [(1, 4), (3, 4)]}


def flat_input(x, shape):
    """The caller's broadcast: length 1 stays length 1, anything else is
    broadcast to the output and flattened."""
    x = np.asarray(x, dtype=complex)
    return c128(x.reshape(1) if x.size == 1 and x.ndim == 0 else np.broadcast_to(x, shape).ravel())


def derivative_setup(native, family, seed=RNG_SEED):
    rng = np.random.default_rng(seed)
    n = int(np.prod(SHAPE))
    labels = family.labels(rng, n, True)
    shapes = ARGUMENT_SHAPES[family.name]
    xs = [family.complex_inputs(rng, int(np.prod(s)), True)[k].reshape(s) for k, s in enumerate(shapes)]

    def f(inputs):
        zs = [flat_input(x, SHAPE) for x in inputs]
        values, _ = record(native, family, labels, zs, SHAPE, shapes)
        return values

    values, ctx = record(native, family, labels, [flat_input(x, SHAPE) for x in xs], SHAPE, shapes)
    return rng, labels, shapes, xs, f, values, ctx


def pull(ctx, w, k):
    g = ctx.pullback(w)
    return g if k > 1 else (g,)


@pytest.mark.parametrize("family", FAMILIES, ids=IDS)
@pytest.mark.parametrize("method, rtol", [("central", 1e-7), ("holomorphic", 1e-10)])
def test_pushforward_matches_differences(native, family, method, rtol):
    rng, _, shapes, xs, f, values, ctx = derivative_setup(native, family)
    assert values.shape == SHAPE
    ts = derivcheck.random_tangents(rng, xs)
    derivcheck.assert_close(ctx.pushforward(*ts), derivcheck.directional(f, xs, ts, method=method), rtol=rtol,
                            what=family.name)


@pytest.mark.parametrize("family", FAMILIES, ids=IDS)
@pytest.mark.parametrize("real", [False, True], ids=["complex-tangents", "real-tangents"])
def test_adjoint_identity_and_reduction(native, family, real):
    rng, labels, shapes, xs, _, values, ctx = derivative_setup(native, family)
    k = len(shapes)
    for _ in range(3):
        ts = derivcheck.random_tangents(rng, xs, real=[real] * k)
        w = derivcheck.random_array(rng, SHAPE)
        cts = pull(ctx, w, k)
        assert [c.shape for c in cts] == [tuple(s) for s in shapes]
        assert all(c.dtype == np.complex128 for c in cts)
        derivcheck.assert_adjoint(w, ctx.pushforward(*ts), ts, cts, rtol=1e-12)
    # Cotangents of broadcast inputs are the sums of the per-element ones.
    full = context(native, family, labels, [c128(np.broadcast_to(x, SHAPE).ravel()) for x in xs], SHAPE,
                   [SHAPE] * k)
    w = derivcheck.random_array(rng, SHAPE)
    for c, g, s in zip(pull(ctx, w, k), pull(full, w, k), shapes):
        assert g.shape == SHAPE
        derivcheck.assert_close(c, derivcheck.reduce_to(g, s), rtol=1e-14, what=f"{family.name} reduction")


# ---- threads ----------------------------------------------------------------------------------------

@pytest.fixture
def restore_threads(native):
    yield
    native.set_num_threads(None)


def all_results(native, family, labels, zs, n, shapes, rng_seed=7):
    rng = np.random.default_rng(rng_seed)
    values, ctx = record(native, family, labels, zs, [n], shapes)
    k = len(zs)
    ts = [c128(rng.standard_normal(n) + 1j * rng.standard_normal(n)) for _ in range(k)]
    w = c128(rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return [bits(values), bits(ctx.pushforward(*[t if s else t[:1].reshape(()) for t, s in zip(ts, shapes)])),
            [bits(g) for g in pull(ctx, w, k)]]


@pytest.mark.parametrize("family", FAMILIES, ids=IDS)
def test_serial_and_parallel_results_are_identical(native, family, restore_threads):
    # Above every family's serial threshold; the first input of length 1 so
    # that its cotangent is a sum over all elements.
    n = 3000
    labels, zs = batch(family, n)
    zs[0] = zs[0][:1]
    shapes = [[]] + [[n]] * (len(zs) - 1)
    native.set_num_threads(1)
    serial = all_results(native, family, labels, zs, n, shapes)
    native.set_num_threads(max(4, len(os.sched_getaffinity(0))))
    assert all_results(native, family, labels, zs, n, shapes) == serial


def test_parallel_failure_is_the_lowest_failing_element(native, restore_threads):
    z = c128(np.linspace(1, 2, 5000))
    z[4321] = 0.0  # Y is singular at 0
    z[1234] = np.nan
    for threads in (1, 4):
        native.set_num_threads(threads)
        with pytest.raises(ValueError) as info:
            native.bessel_record(np.array([1.0]), z, "y", False, 0, [5000], [5000])
        assert str(info.value) == "finite order/argument and derivative 0, 1 or 2 required"
    # A singular derivative fails only where its cotangent is nonzero.
    ctx = native.incgamma_context(np.full(5000, 0.5), c128(np.r_[np.zeros(10), np.ones(4990)]), [5000], [5000])
    w = np.r_[np.zeros(10), np.ones(4990)]
    for threads in (1, 4):
        native.set_num_threads(threads)
        assert np.all(ctx.pullback(w)[:10] == 0)
        with pytest.raises(ValueError, match="^" + GAMMA_SINGULAR + "$"):
            ctx.pullback(np.ones(5000))


@pytest.mark.parametrize("family", FAMILIES, ids=IDS)
def test_one_context_serves_eight_threads(native, family):
    n = 2000
    labels, zs = batch(family, n)
    shapes = [[n]] * len(zs)
    _, ctx = record(native, family, labels, zs, [n], shapes)
    rng = np.random.default_rng(3)
    ts = [c128(rng.standard_normal(n) + 1j * rng.standard_normal(n)) for _ in zs]
    w = c128(rng.standard_normal(n))
    want = (bits(ctx.pushforward(*ts)), [bits(g) for g in pull(ctx, w, len(zs))])
    results = together(lambda: [(bits(ctx.pushforward(*ts)), [bits(g) for g in pull(ctx, w, len(zs))])
                                for _ in range(5)])
    assert all(r == [want] * 5 for r in results)


def test_broadcast_lengths_and_empty_outputs(native):
    # Orders of length 1 serve every argument; lengths 1 and 0 give no values.
    z = c128([0.5 + 0.1j, 1.0, 2.0 - 1j, 3.0, 4.5j])
    values, _ = native.bessel_record(np.array([2.0]), z, "h2", True, 1, [5], [5])
    assert bits(values) == bits(native.spherical_hankel2_d(2.0, z))
    for zs in (c128([]), c128([1.0])):
        values, ctx = native.bessel_record(np.array([1.0]) if zs.size == 0 else np.array([]), zs, "j", False, 0,
                                           [0], [zs.size])
        assert values.shape == (0,)
        assert ctx.pushforward(np.ones(zs.size)).shape == (0,)
        back = ctx.pullback(np.zeros(0))
        assert back.shape == (zs.size,) and not np.any(back)
    # An output of NumPy's largest rank.
    values, _ = native.bessel_record(np.array([1.5]), c128([2.0]), "j", False, 0, [1] * 64, [1] * 64)
    assert values.shape == (1,) * 64 and bits(values.ravel()) == bits(native.jv(1.5, c128([2.0])))
    # Gamma(1, z) = exp(-z) on a (2, 3) output from one degree.
    z = c128(np.linspace(0.5, 3.0, 6) + 0.25j)
    values, _ = native.incgamma_record(np.array([1.0]), z, [2, 3], [2, 3])
    np.testing.assert_allclose(values, np.exp(-z).reshape(2, 3), rtol=1e-15)
    # The order bounds of the Kambe record.
    values, _ = native.intkambe_record(np.array([-260, 260], dtype=np.int32), c128([1.3 + 0.2j]), c128([0.9]), [2],
                                       [[], []])
    assert np.all(np.isfinite(values))
    # Lists and real arrays are tangents and cotangents too.
    _, ctx = native.bessel_record(np.array([1.5]), c128([1.0, 2.0]), "j", False, 0, [2], [2])
    assert bits(ctx.pushforward([1, 2])) == bits(ctx.pushforward(c128([1, 2])))
    assert bits(ctx.pullback(np.array([1.0, 2.0]))) == bits(ctx.pullback([1 + 0j, 2 + 0j]))
