"""The class template, on the module's classes and on the test-only
ProbeContext of the probe module: type objects, method signatures, immutable
instances shared by threads, and saved states with every truncation."""
import inspect
import weakref

import numpy as np
import pytest

from checks import raises_exactly, together


def module_classes(native):
    return [getattr(native, n) for n in native.__all__ if isinstance(getattr(native, n), type)]


@pytest.fixture(scope="module")
def classes(native, probe):
    return module_classes(native) + [probe.ProbeContext, probe.SquareProbeContext]


CONSTRUCTIBLE = ("InteractionFactor", "IterativeSphereCluster")


def test_type_objects(classes):
    for cls in classes:
        assert cls.__module__ == "nuvrel_rs._native"
        assert cls.__qualname__ == cls.__name__
        assert repr(cls) == f"<class 'nuvrel_rs._native.{cls.__name__}'>"
        # Only the two solver classes have constructors (their arguments are required).
        text = (r"missing \d+ required positional arguments" if cls.__name__ in CONSTRUCTIBLE
                else f"cannot create 'nuvrel_rs._native.{cls.__name__}' instances")
        with pytest.raises(TypeError, match=text):
            cls()
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (cls,), {})
        for name, member in vars(cls).items():
            if callable(member) or isinstance(member, (staticmethod, classmethod)):
                fn = getattr(cls, name)
                if getattr(fn, "__text_signature__", None) is not None:
                    inspect.signature(fn)  # parses


def test_probe_class_surface(probe):
    C = probe.ProbeContext
    assert C.__doc__ == "A test-only context:\nits docstring has two lines."
    methods = [n for n in vars(C) if not n.startswith("__")]
    assert methods == ["_state_spec", "_state", "_from_state", "weighted", "wavenumber"]
    sigs = {n: str(inspect.signature(getattr(C, n))) for n in methods}
    assert sigs == {"_state_spec": "(modes, positions, weights, cylindrical=False)", "_state": "(self, /)",
                    "_from_state": "(state)", "weighted": "(self, /, *extra, scale=1.0)", "wavenumber": "(self, /)"}
    assert C._state.__doc__ is None and C.weighted.__doc__ == "Weighted sums of the values per mode."
    C.extra_attribute = 1  # the type objects are not frozen
    del C.extra_attribute


def test_instances_are_immutable(probe):
    c = probe.probe_record(2, np.array([1.0, 2.0]))
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(AttributeError):
        c.__dict__
    with pytest.raises(TypeError):
        weakref.ref(c)
    assert c.weighted() == c.weighted()
    # No way round the constructor to an instance without contents.
    import copy
    for make in (lambda: object.__new__(type(c)), lambda: type(c).__new__(type(c)), lambda: copy.copy(c),
                 lambda: object.__new__(probe.ProbeSolver)):
        with pytest.raises(TypeError):
            make()


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda C, c: c.weighted(scale="x"), TypeError, None, "scale"),
    (lambda C, c: c.weighted(1, 2, scale=1.0, other=3), TypeError,
     "weighted() got an unexpected keyword argument 'other'", None),
    (lambda C, c: c.wavenumber(1), TypeError, None, None),
    (lambda C, c: C._state_spec(1, 1), TypeError,
     "_state_spec() missing 1 required positional argument: 'weights'", None),
    (lambda C, c: C._state_spec(1, 1, 1, False, 5), TypeError,
     "_state_spec() takes from 3 to 4 positional arguments but 5 were given", None),
    (lambda C, c: C._state_spec(1, 1, 1, cylindrical=1), TypeError, None, "cylindrical"),
    (lambda C, c: C._state_spec(-1, 1, 1), OverflowError, None, "modes"),
    (lambda C, c: C._state_spec(2**62, 2**62, 2**62), ValueError, "invalid native derivative state", None),
    (lambda C, c: C._from_state([1, 2]), TypeError, "'list' object is not an instance of 'ndarray'", "state"),
    (lambda C, c: C._from_state(np.zeros((2, 2), np.uint8)), TypeError,
     "expected a uint8 array of rank 1, got uint8 of rank 2",
     "state"),
    (lambda C, c: C._from_state(np.zeros(3)), TypeError, "expected a uint8 array of rank 1, got float64 of rank 1",
     "state"),
    (lambda C, c: C._from_state(c._state()[::2]), TypeError, "The given array is not contiguous or is misaligned.",
     None),
    (lambda C, c: C._from_state(np.zeros(0, np.uint8)), ValueError, "invalid native derivative state", None),
])
def test_method_argument_errors(probe, call, exc, text, note):
    C = probe.ProbeContext
    c = probe.probe_record(2, np.array([1.0, 2.0]))
    raises_exactly(exc, text, note, call, C, c)


@pytest.mark.parametrize("modes, weights, cylindrical", [(3, [1.0, 2.0], False), (2, [0.5, -1.0, 3.0], True),
                                                          (1, [], False)])
def test_state_round_trip_and_every_truncation(probe, modes, weights, cylindrical):
    C = probe.ProbeContext
    c = probe.probe_record(modes, np.array(weights), cylindrical, 1 + 2j)
    s = c._state()
    assert s.dtype == np.uint8 and s.ndim == 1 and s.flags.c_contiguous and s.flags.owndata is False
    assert C._state_spec(modes, 1, len(weights), cylindrical) == len(s)
    # The layout: the weight count, then the tag byte of the basis.
    assert int.from_bytes(s[:8].tobytes(), "little") == len(weights) and s[8] == int(cylindrical)
    d = C._from_state(s)
    assert type(d) is C and d.weighted() == c.weighted() and d.wavenumber() == 1 + 2j
    assert np.array_equal(d._state(), s)
    for n in range(len(s)):
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            C._from_state(s[:n].copy())
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        C._from_state(np.concatenate([s, np.zeros(1, np.uint8)]))


def test_state_content_checks(probe):
    C = probe.ProbeContext
    s = probe.probe_record(2, np.array([1.0, 2.0]))._state().copy()
    bad_tag = s.copy()
    bad_tag[8] = 2
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        C._from_state(bad_tag)
    # A count that claims more than the bytes hold is refused before anything is allocated.
    huge = s.copy()
    huge[:8] = np.frombuffer((2**61).to_bytes(8, "little"), np.uint8)
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        C._from_state(huge)
    # A bad mode label keeps the basis check's own text.
    bad_l = s.copy()
    bad_l[8 + 1 + 8 + 8:8 + 1 + 8 + 8 + 4] = np.frombuffer((129).to_bytes(4, "little"), np.uint8)
    with pytest.raises(ValueError) as info:
        C._from_state(bad_l)
    assert str(info.value) != "invalid native derivative state"
    # The weights are checked after decoding, with their own text.
    nan_weight = s.copy()
    offset = 8 + 1 + (16 + 2 * 17 + 24) + 16 + 1
    nan_weight[offset:offset + 8] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8)
    with pytest.raises(ValueError, match="^probe weights must be finite$"):
        C._from_state(nan_weight)


def test_instances_shared_by_threads(probe):
    c = probe.probe_record(4, np.linspace(0, 1, 50), True)
    want = (c.weighted(scale=2.0), c._state().tobytes())
    results = together(lambda: [(c.weighted(scale=2.0), c._state().tobytes()) for _ in range(200)])
    assert all(r == want for got in results for r in got)


def test_constructor_and_property(probe):
    S = probe.ProbeSolver
    assert S.__text_signature__ == "(n, scale=1.0)" and S.__doc__ == "A test-only solver."
    assert str(inspect.signature(S.solve)) == "(self, /, x, *, rtol=1e-10, restart=30)"
    s = S(3)
    assert s.dimension == 3 and S.dimension.__doc__ == "The number of rows of `I - T C`."
    assert S(2, scale=3.0).solve(1.0, rtol=0.0) == 3.0
    with pytest.raises(AttributeError):
        s.dimension = 4
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        s.solve(1.0, 1e-8)  # the options are keyword-only
    with pytest.raises(ValueError, match="^the dimension must be positive$"):
        S(0)
    with pytest.raises(TypeError) as info:
        S(n="x")
    assert info.value.__notes__ == ["while processing 'n'"]
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (S,), {})


# The registration order of the module: each group's classes, then its
# functions. Names not built yet are absent; the rest keep this order.
ORDER = """
EigContext EigvalsContext SolveContext SvdvalsContext eig eigvals solve svdvals
after_fork set_num_threads thread_info
CoordinatesContext VectorCoordinatesContext coordinates_context coordinates_record vector_coordinates_context
vector_coordinates_record
IncgammaContext IntkambeContext incgamma_context incgamma_record incgamma_record_scalar intkambe_context
intkambe_record intkambe_record_scalar
AngularContext BesselContext WignerdContext angular_context angular_record angular_record_scalar bessel_context
bessel_record bessel_record_scalar wignerd_context wignerd_record wignerd_record_scalar
LatticeExpansionContext LatticeExpansionFromTableContext LatticeSumContext cylindrical_lattice_expansion
diffraction_orders first_brillouin lattice_cube lattice_expansion lattice_expansion_from_table lattice_sum_context
lattice_sum_record
CylindricalChannelsContext SphericalChannelsContext cylindrical_channels spherical_channels
ExpansionContext PeriodicToCwContext cw_to_sw cylindrical_expansion expansion periodic_to_cw
FieldContext FieldOperatorContext cylindrical_field cylindrical_field_operator field field_operator
PlaneExpansionContext PlaneFieldContext PlanePermutationContext PlanePhasesContext cylindrical_plane_expansion
plane_expansion plane_field plane_permutation plane_phases plane_polarization
RotationContext cylindrical_rotation rotation
CylindricalTranslationContext SphericalTranslationContext cylindrical_translation_context
cylindrical_translation_record spherical_translation_context spherical_translation_record
VectorWaveContext vector_wave_context vector_wave_record
IlluminateContext InteractionContext InteractionFactor ParticleClusterContext SphereClusterContext
cylindrical_particle_cluster interaction particle_cluster sphere_cluster sphere_cluster_factor
MieContext MieCylContext mie mie_cyl
EbcmQmatContext ebcm_qmat
IterativeContext IterativeSphereCluster
CylinderContext SphereContext TMatrixMetricContext cylinder sphere tmatrix_metric
BandsContext ChiralityDensityContext FresnelContext InterfaceCoefficientsContext LayerStackContext
OrientedChiralityContext PropagationMatrixContext SMatrixAddContext SMatrixFromArrayContext
SMatrixIlluminateContext SMatrixPeriodicContext SMatrixTrContext bands chirality_density fresnel
interface_coefficients layer_stack oriented_chirality propagation_matrix smatrix_add smatrix_from_array
smatrix_illuminate smatrix_illuminate_value smatrix_periodic smatrix_tr smatrix_tr_value
build_profile cartesian_translation_jet cylindrical_cartesian_translation_jet cylindrical_radial_jet
_fallback_pool_unused_for_tests _run_flushing_for_tests spherical_wave_jet
angular_scalar car2cyl car2pol car2sph cw_rotate_scalar cw_translate_scalar cyl2car cyl2sph dsumcw1d_scalar
dsumcw1d_shift_scalar dsumcw2d_scalar hankel_scalar incgamma_scalar intkambe_scalar lpmv_real_scalar pol2car
pw_permute_xyz_scalar sph2car sph2cyl tl_vcw_scalar vcar2cyl vcar2pol vcar2sph vcyl2car vcyl2sph vpol2car vpw_A
vpw_M vpw_N vsph2car vsph2cyl wigner3j_scalar
""".split()


def test_registration_order(native):
    assert len(ORDER) == 175 and len(set(ORDER)) == 175
    head = [n for n in native.__all__ if n in set(ORDER)]
    assert head == [n for n in ORDER if hasattr(native, n)]
    # The exec order puts them before every ufunc.
    assert native.__all__[:len(head)] == head
    for name in head:
        obj = getattr(native, name)
        assert isinstance(obj, type) == name[0].isupper()


# What the ufunc registration appends after them: the table ufuncs, the
# lattice-sum gufuncs, then three front ends under their published names.
UFUNC_ORDER = """
jv yv hankel1 hankel2 jv_d yv_d hankel1_d hankel2_d spherical_jn spherical_yn spherical_hankel1 spherical_hankel2
spherical_jn_d spherical_yn_d spherical_hankel1_d spherical_hankel2_d lpmv pi_fun tau_fun wignersmalld wignerd
wigner3j incgamma intkambe refractive_indices wave_vector_z first_brillouin_1d sph_harm
vsh_X vsh_Y vsh_Z vsw_M vsw_N vsw_A vsw_rM vsw_rN vsw_rA vcw_M vcw_N vcw_A vcw_rM vcw_rN vcw_rA tl_vcw tl_vcw_r
sw_rotate cw_rotate sw_periodic_to_pw_h sw_periodic_to_pw_p cw_periodic_to_pw sw_periodic_to_cw_h sw_periodic_to_cw_p
sw_translate_sh sw_translate_rh sw_translate_sp sw_translate_rp cw_translate_s cw_translate_r
pw_to_sw_h pw_to_sw_p pw_to_cw cw_to_sw_h cw_to_sw_p
pw_permute_xyz_h pw_permute_xyz_p pw_permute_xyz_inverse_h pw_permute_xyz_inverse_p
tl_vsw_A tl_vsw_B tl_vsw_rA tl_vsw_rB
lsumsw1d lsumsw1d_shift lsumsw2d lsumsw2d_shift lsumsw3d lsumcw1d lsumcw1d_shift lsumcw2d
realsumsw1d realsumsw1d_shift realsumsw2d realsumsw2d_shift realsumsw3d realsumcw1d realsumcw1d_shift realsumcw2d
recsumsw1d recsumsw1d_shift recsumsw2d recsumsw2d_shift recsumsw3d recsumcw1d recsumcw1d_shift recsumcw2d
dsumsw1d dsumsw1d_shift dsumsw2d dsumsw2d_shift dsumsw3d dsumcw1d dsumcw1d_shift dsumcw2d
pw_translate cell_volume cell_reciprocal
""".split()
# Everything else is named by its attribute.
RENAMED = {"first_brillouin_1d": "firstbrillouin1d", "cw_periodic_to_pw": "periodic_to_pw", "pw_to_cw": "to_cw",
           "pw_translate": "translate", "cell_volume": "volume", "cell_reciprocal": "reciprocal"}


def test_all_is_the_whole_registration(native):
    assert len(UFUNC_ORDER) == 71 + 32 + 3
    assert native.__all__ == ORDER + UFUNC_ORDER
    assert [n for n in dir(native) if not n.startswith("__")] == sorted(native.__all__)
    for name in native.__all__:
        assert getattr(native, name).__name__ == RENAMED.get(name, name), name
    assert all(isinstance(getattr(native, n), np.ufunc) for n in UFUNC_ORDER[:-3])
    assert not any(isinstance(getattr(native, n), np.ufunc) for n in ORDER + UFUNC_ORDER[-3:])


def test_result_containers(probe):
    three, arrays, conv, pair = probe.containers(3)
    assert three == [1 + 2j, complex(-0.0, 0.0), 3 - 4j] and all(type(z) is complex for z in three)
    assert [a.shape for a in arrays] == [(0,), (1,), (2,)]
    assert conv == [(0, 0.0, -0.0), (1, 0.5, -1.0), (2, 1.0, -2.0)]
    assert all(type(c) is int and type(a) is float and type(b) is float for c, a, b in conv)
    assert pair == (None, conv)


def test_mutated_states_fail_cleanly(probe):
    # Random byte changes either decode to a state that saves back to the same
    # bytes or fail with ValueError; nothing else, and nothing is read past
    # the end (the reader bounds every count by the bytes left).
    C = probe.ProbeContext
    rng = np.random.default_rng(5)
    for cylindrical in (False, True):
        s = probe.probe_record(3, np.array([0.5, 1.5]), cylindrical, 2j)._state()
        for _ in range(1500):
            m = s.copy()
            for i in rng.integers(0, len(m), rng.integers(1, 4)):
                m[i] = rng.integers(0, 256)
            try:
                back = C._from_state(m)
            except ValueError:
                continue
            assert np.array_equal(back._state(), m)


def test_a_second_module_object_shares_the_class_objects(probe):
    import importlib.util
    spec = importlib.util.find_spec(probe.__name__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not probe
    assert second.ProbeContext is probe.ProbeContext and second.ProbeSolver is probe.ProbeSolver
    assert second.probe_record is not probe.probe_record
    assert type(second.probe_record(1, np.ones(1))) is probe.ProbeContext
