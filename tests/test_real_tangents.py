"""The tangent of every real input of every context: a complex value with a
nonzero or NaN imaginary part is refused with "tangent of a real input must
be real" and the argument's note, nothing is cast with NumPy's warning, and
a complex value whose imaginary parts are zero (+0.0 or -0.0) gives the
float64 tangent's result bit for bit."""
import numpy as np
import pytest

from checks import raises_exactly
from contexts import CONTEXTS, class_name, is_real, parameters, tangents

# (class, pushforward form, argument): every real input of every form.
ROWS = [
    ("CoordinatesContext", "pushforward", ["points_tangent"]),
    ("VectorCoordinatesContext", "pushforward", ["points_tangent"]),
    ("LatticeExpansionContext", "pushforward", ["destination", "source", "kpar", "vectors"]),
    ("LatticeExpansionContext", "pushforward_axial", ["destination", "source", "kpar", "vectors", "axial"]),
    ("LatticeSumContext", "pushforward", ["kpar", "a", "r"]),
    ("SphericalChannelsContext", "pushforward", ["positions", "q", "measure"]),
    ("CylindricalChannelsContext", "pushforward", ["positions", "q", "measure"]),
    ("ExpansionContext", "pushforward", ["destination_positions", "source_positions"]),
    ("ExpansionContext", "pushforward_axial", ["destination_positions", "source_positions", "kz"]),
    ("PeriodicToCwContext", "pushforward", ["destination_positions", "source_positions", "kz", "period"]),
    ("FieldContext", "pushforward", ["points", "positions"]),
    ("FieldContext", "pushforward_axial", ["points", "positions", "kz"]),
    ("FieldOperatorContext", "pushforward", ["points", "positions"]),
    ("FieldOperatorContext", "pushforward_axial", ["points", "positions", "kz"]),
    ("PlaneExpansionContext", "pushforward", ["positions"]),
    ("PlaneFieldContext", "pushforward", ["points"]),
    ("PlanePhasesContext", "pushforward", ["points"]),
    ("RotationContext", "pushforward", ["angles"]),
    ("ParticleClusterContext", "pushforward", ["positions"]),
    ("SphereClusterContext", "pushforward", ["k0", "radii", "positions"]),
    ("MieContext", "pushforward", ["sizes"]),
    ("MieCylContext", "pushforward", ["kz", "k0", "radii"]),
    ("EbcmQmatContext", "pushforward", ["radii", "slopes"]),
    ("IterativeContext", "pushforward", ["k0", "radii", "positions"]),
    ("CylinderContext", "pushforward", ["kzs", "k0", "radii"]),
    ("SphereContext", "pushforward", ["k0", "radii"]),
    ("TMatrixMetricContext", "pushforward", ["ks"]),
    ("BandsContext", "pushforward", ["period"]),
    ("ChiralityDensityContext", "pushforward", ["interval"]),
    ("InterfaceCoefficientsContext", "pushforward", ["q"]),
    ("LayerStackContext", "pushforward", ["q", "thickness"]),
    ("OrientedChiralityContext", "pushforward", ["transverse", "interval"]),
    ("PropagationMatrixContext", "pushforward", ["distance"]),
    ("SMatrixTrContext", "pushforward", ["q"]),
]
CASES = [(cls, form, name) for cls, form, names in ROWS for name in names]
# Broadcast families: every tangent is converted to complex, real inputs too.
STAR_TANGENTS = {"IncgammaContext", "IntkambeContext", "AngularContext", "BesselContext", "WignerdContext",
                 "CylindricalTranslationContext", "SphericalTranslationContext", "VectorWaveContext"}


@pytest.fixture(scope="module")
def made(native):
    return {key: make(native) for key, make in CONTEXTS.items()}


def prepared(made, cls, form, name):
    """The pushforward, its real tangents, and the place and float64 value of `name`'s."""
    ctx, forms = made[cls]
    push, pull, w = next(f for f in forms if f[0] == form)
    ts = tangents(ctx, push, pull, w)
    i = parameters(getattr(ctx, push)).index(name)
    return getattr(ctx, push), ts, i, np.asarray(ts[i], float)


def flat(v):
    """The numbers of a result (arrays, tuples, certificate lists) in one array."""
    if isinstance(v, (tuple, list)):
        return np.concatenate([flat(x) for x in v]) if v else np.zeros(0)
    return np.ravel(np.asarray(v, complex))


def test_the_table_holds_every_real_input(native, made):
    # Each form's real inputs are those whose pullback cotangent is real.
    found = set()
    for key, (ctx, forms) in made.items():
        for push, pull, w in forms:
            names = parameters(getattr(ctx, push))
            found |= {(class_name(key), push, n) for n, t in zip(names, tangents(ctx, push, pull, w)) if is_real(t)}
    assert found == set(CASES)
    # Every context class with a pushforward is made here, or converts all its tangents to complex.
    pushing = {n for n in native.__all__ if isinstance(getattr(native, n), type) and hasattr(getattr(native, n),
                                                                                              "pushforward")}
    assert pushing - STAR_TANGENTS == {class_name(k) for k in made}
    assert all(getattr(native, n).pushforward.__text_signature__ == "($self, *tangents)" for n in STAR_TANGENTS)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("cls, form, name", CASES, ids=[f"{c}.{f}-{n}" for c, f, n in CASES])
def test_complex_tangent_of_a_real_input_is_refused(made, cls, form, name):
    push, ts, i, x = prepared(made, cls, form, name)
    nan_part = x.astype(complex)
    nan_part.imag = np.nan
    for bad in (x + 0.1j, nan_part, (x - 0.1j).tolist()):
        # The note names the first element that has an imaginary part.
        first = complex(np.ravel(np.asarray(bad))[0])
        place = f"'{name}'" + ("" if x.ndim == 0 else f" item {0 if x.ndim == 1 else (0,) * x.ndim}")
        raises_exactly(ValueError, "tangent of a real input must be real",
                       (name, f"{place} is {first!r}: wanted a real number"), push, *ts[:i], bad, *ts[i + 1:])


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("cls, form, name", CASES, ids=[f"{c}.{f}-{n}" for c, f, n in CASES])
def test_zero_imaginary_parts_give_the_real_result(made, cls, form, name):
    push, ts, i, x = prepared(made, cls, form, name)
    want = flat(push(*ts))
    assert want.size and np.all(np.isfinite(want))
    negative_zero = x.astype(complex)
    negative_zero.imag = -0.0
    for same in (x.astype(complex), negative_zero, negative_zero.tolist()):
        got = flat(push(*ts[:i], same, *ts[i + 1:]))
        assert got.tobytes() == want.tobytes()
