"""EBCM Q matrices of bodies of revolution (`ebcm_qmat`, `EbcmQmatContext`).

Conventions fixed once against `sphere`: destination waves are the regular
waves inside (ks row 0), source waves those outside (ks row 1), zs = (1 /
Z_outside, 1 / Z_inside) up to a common factor, Gauss-Legendre nodes in
cos(theta) with weights 2 pi w / sin(theta) and the radial area factor.
The T-matrix is T = -Q^-1 RgQ, not its transpose (a sphere cannot tell them
apart; the spheroids of pytmatrix can).
References: `sphere`; extinction of spheroids from pytmatrix (a stored table
and the script that made it, core/tests/data/make_ebcm_pytmatrix.py);
unitarity of S = I + 2T (the optical theorem of a lossless particle) and
reciprocity T[(l, m, p), (l', m', p')] = (-1)^(m + m') T[(l', -m', p'),
(l, -m, p)]; derivcheck for the derivatives.
"""

import numpy as np
import pytest

import derivcheck as dc
from reference_tables import table

SAMPLES = "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]"
STATE = "invalid native derivative state"


def modes_to(lmax):
    return [(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def spheroid(a, c, nodes):
    """Samples of r(theta) for semi-axes a (in the xy plane) and c (along z)."""
    x, w = np.polynomial.legendre.leggauss(nodes)
    th = np.arccos(x)
    st, ct = np.sin(th), np.cos(th)
    r = 1 / np.sqrt(st ** 2 / a ** 2 + ct ** 2 / c ** 2)
    dr = -r ** 3 * st * ct * (1 / a ** 2 - 1 / c ** 2)
    return np.stack([th, 2 * np.pi * w / st, r, dr], axis=1)


def tmatrix(native, samples, modes, eps, k0=1.0):
    kin = k0 * np.sqrt(eps)
    ks = np.array([[kin, kin], [k0, k0]], complex)
    zs = (1.0, np.sqrt(eps))
    q, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, True, True)
    rg, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, False, True)
    return -np.linalg.solve(q, rg)


def test_sphere_against_sphere(native):
    lmax = 4
    for eps, radius in [(4.0, 1.0), (2.25 + 0.3j, 0.7)]:
        t = tmatrix(native, spheroid(radius, radius, 40), modes_to(lmax), eps)
        ref, _ = native.sphere(lmax, 1.0, np.array([radius]), np.array([eps, 1], complex), np.ones(2, complex),
                               np.zeros(2, complex))
        dc.assert_close(t, ref, rtol=1e-10)


@pytest.mark.parametrize("eps, mu, kappa", [(-1.5 + 0.1j, -1.2 + 0.1j, 0.1), (-5 + 0.5j, 2 + 1j, 0.2),
                                             (2.25 + 0.1j, 1.2 + 0.05j, 0.2)])
def test_chiral_magnetic_sphere_from_refractive_indices(native, eps, mu, kappa):
    # Inside wavenumbers k0 refractive_indices(...) and impedance sqrt(mu / eps): the sphere of `sphere` with
    # those materials, chiral double-negative ones included.
    lmax, radius, modes = 3, 0.9, modes_to(3)
    ks = np.array([native.refractive_indices(eps, mu, kappa), [1, 1]], complex)
    zs = (np.sqrt(mu / eps), 1.0)
    samples = spheroid(radius, radius, 40)
    q, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, True, True)
    rg, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, False, True)
    ref, _ = native.sphere(lmax, 1.0, np.array([radius]), np.array([eps, 1], complex), np.array([mu, 1], complex),
                           np.array([kappa, 0], complex))
    dc.assert_close(-np.linalg.solve(q, rg), ref, rtol=1e-13)


def test_spheroid_extinction_against_pytmatrix(native):
    """Extinction -Re(a^H T a) / k^2 of a unit plane wave with amplitudes a
    (`pw_to_sw_h`), T solved order by order to degree 20 on 100 nodes:
    prolate and oblate spheroids lit along the axis and side-on, E along
    each transverse axis, against pytmatrix (converged there to 1e-7)."""
    # (direction, E) for the table's columns: axis h, axis v, side h, side v
    lights = [((0, 0, 1.0), (1, 0, 0)), ((0, 0, 1.0), (0, 1, 0)), ((1.0, 0, 0), (0, 1, 0)), ((1.0, 0, 0), (0, 0, 1))]
    lmax = 20
    for ratio, x, *want in table("ebcm_pytmatrix.txt"):
        samples = spheroid(x * ratio ** (1 / 3), x * ratio ** (-2 / 3), 100)
        got = np.zeros(len(lights))
        for m in range(-lmax, lmax + 1):
            modes = [(l, m, p) for l in range(max(1, abs(m)), lmax + 1) for p in (1, 0)]
            t = tmatrix(native, samples, modes, (1.5 + 0.01j) ** 2)
            l, mm, p = np.array(modes).T
            for i, (k, e) in enumerate(lights):
                # the helicity mix with field e at the origin
                c = np.linalg.lstsq(np.stack([native.vpw_A(*k, 0, 0, 0, h) for h in (0, 1)], axis=1), e,
                                    rcond=None)[0]
                a = sum(c[h] * native.pw_to_sw_h(l, mm, p, *k, h) for h in (0, 1))
                got[i] -= np.vdot(a, t @ a).real
        np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=f"axis ratio {ratio}, x {x}")


def test_structure(native):
    rng = np.random.default_rng(4)
    s = spheroid(1.0, 1.4, 24)
    dest = [(2, 1, 0), (1, -1, 1), (3, 1, 1), (2, 0, 0), (2, -2, 1)]
    src = [(1, 1, 1), (3, -1, 0), (2, 0, 1), (1, 0, 0), (3, 3, 1)]
    ks = np.array([[1.7 + 0.1j, 1.3], [1.0, 1.0]], complex)
    zs = (0.8 + 0.1j, 1.3)
    q, _ = native.ebcm_qmat(s, dest, src, ks, zs, True, True)
    # only equal orders couple (source (3, 3, 1) has no partner: a zero column)
    couple = np.array([[u[1] == j[1] for j in src] for u in dest])
    assert np.all(q[~couple] == 0) and np.all(q[couple] != 0)
    # linear in the weights
    s1, s2 = s.copy(), s.copy()
    s1[:, 1] = rng.standard_normal(len(s))
    s2[:, 1] = rng.standard_normal(len(s))
    s3 = s.copy()
    s3[:, 1] = 2 * s1[:, 1] - 3 * s2[:, 1]
    q1, q2, q3 = (native.ebcm_qmat(x, dest, src, ks, zs, True, True)[0] for x in (s1, s2, s3))
    dc.assert_close(q3, 2 * q1 - 3 * q2, rtol=1e-13)
    # swapping z0 and z1 negates the unequal-helicity entries exactly
    qs, _ = native.ebcm_qmat(s, dest, src, ks, zs[::-1], True, True)
    equal = np.array([[u[2] == j[2] for j in src] for u in dest])
    np.testing.assert_array_equal(qs[equal], q[equal])
    np.testing.assert_array_equal(qs[~equal], -q[~equal])
    # no order in common: all zero, no error
    q0, _ = native.ebcm_qmat(s, [(1, 1, 0)], [(1, -1, 0)], ks, zs, True, True)
    assert q0.tolist() == [[0j]]
    # a wavenumber no mode uses is never looked at
    native.ebcm_qmat(s, [(1, 0, 1)], [(1, 0, 1)], np.array([[0, 1], [0, 1]], complex), zs, True, True)
    with pytest.raises(ValueError, match="^medium wavenumbers must be finite and nonzero"):
        native.ebcm_qmat(s, [(1, 0, 0)], [(1, 0, 1)], np.array([[0, 1], [0, 1]], complex), zs, True, True)


def test_thread_counts(native):
    s = spheroid(1.0, 0.7, 64)
    modes = modes_to(5)
    ks = np.array([[1.6, 1.6], [1.0, 1.0]], complex)
    first = None
    try:
        for threads in (1, 2, 3, 8):
            native.set_num_threads(threads)
            q, ctx = native.ebcm_qmat(s, modes, modes, ks, (1.0, 1.6), True, True)
            g = ctx.pullback(q)
            out = [q, ctx.pushforward(s[:, 2], s[:, 3], ks, [1, 2])] + list(g)
            if first is None:
                first = out
            for a, b in zip(out, first):
                np.testing.assert_array_equal(a, b)
    finally:
        native.set_num_threads(None)


@pytest.mark.parametrize("a, c", [(1.0, 1.5), (1.2, 0.8)])
def test_spheroids(native, a, c):
    modes = modes_to(10)
    t = tmatrix(native, spheroid(a, c, 100), modes, 2.5)
    idx = {md: i for i, md in enumerate(modes)}
    low = [i for i, md in enumerate(modes) if md[0] <= 3]
    # lossless: S = I + 2T is unitary (converged for the low degrees)
    s = np.eye(len(modes)) + 2 * t
    u = s.conj().T @ s - np.eye(len(modes))
    assert np.abs(u[np.ix_(low, low)]).max() <= 1e-10
    # reciprocity
    for i in low:
        l, m, p = modes[i]
        for j in low:
            l2, m2, p2 = modes[j]
            assert abs(t[i, j] - (-1) ** (m + m2) * t[idx[(l2, -m2, p2)], idx[(l, -m, p)]]) <= 1e-10
    # not a sphere: degrees couple
    assert abs(t[idx[(1, 0, 1)], idx[(3, 0, 1)]]) > 1e-4


def test_derivatives(native):
    rng = np.random.default_rng(11)
    s = spheroid(1.0, 1.3, 12)
    dest = [(1, 0, 0), (2, 1, 1), (2, 0, 1), (3, 1, 0)]
    src = [(2, 0, 0), (1, 1, 1), (3, 0, 1)]
    ks = np.array([[1.7 + 0.1j, 1.4], [1.0, 1.1]], complex)
    zs = np.array([0.8 + 0.1j, 1.3])
    for singular in (True, False):
        for area in (True, False):
            _, ctx = native.ebcm_qmat(s, dest, src, ks, zs, singular, area)

            def f(xs):
                x = s.copy()
                x[:, 2], x[:, 3] = xs[0], xs[1]
                return native.ebcm_qmat(x, dest, src, xs[2], xs[3], singular, area)[0]

            xs = [s[:, 2], s[:, 3], ks, zs]
            ts = dc.random_tangents(rng, xs)
            jt = ctx.pushforward(*ts)
            dc.assert_close(jt, dc.directional(f, xs, ts, method="richardson", h=2e-4), rtol=1e-10)
            w = dc.random_array(rng, jt.shape)
            g = ctx.pullback(w)
            assert [a.shape for a in g] == [(12,), (12,), (2, 2), (2,)]
            dc.assert_adjoint(w, jt, ts, g, rtol=1e-12)
    # a wavenumber no mode uses gets exactly zero
    _, ctx = native.ebcm_qmat(s, [(1, 0, 1)], [(1, 0, 1)], ks, zs, True, True)
    g = ctx.pullback(np.ones((1, 1)))
    assert g[2][0, 0] == 0 and g[2][1, 0] == 0
    z = ctx.pullback(np.zeros((1, 1)))
    assert not any(a.any() for a in z)
    assert not ctx.pushforward(np.zeros(12), np.zeros(12), np.zeros((2, 2)), np.zeros(2)).any()
    for args in [(np.zeros(11), np.zeros(12), np.zeros((2, 2)), np.zeros(2)),
                 (np.zeros(12), np.zeros(12), np.zeros((2, 2)), [np.inf, 0])]:
        with pytest.raises(ValueError, match="^tangent must be finite with shape"):
            ctx.pushforward(*args)
    # cotangents that overflow are refused, not returned
    with pytest.raises(ValueError, match="^non-finite EBCM cotangent$"):
        ctx.pullback(np.full((1, 1), 1e308 * (1 + 1j)))
    for w in (np.zeros((1, 2)), np.full((1, 1), np.nan)):
        with pytest.raises(ValueError, match="^(cotangent must be finite with shape|invalid EBCM cotangent)"):
            ctx.pullback(w)


def test_validation(native):
    good = spheroid(1.0, 1.0, 4)
    ks = np.ones((2, 2), complex)
    m = [(1, 0, 0)]

    def call(samples=good, dest=m, src=m, k=ks, zs=(1, 1)):
        return native.ebcm_qmat(samples, dest, src, k, zs, False, True)

    def with_value(col, value, row=0):
        s = good.copy()
        s[row, col] = value
        return s

    for s in [with_value(0, 0.0), with_value(0, -0.0), with_value(0, 3.141592653589793), with_value(1, -2.0),
              with_value(2, 5e-324)]:
        call(s)
    call(dest=[(1, -1, 1), (128, 128, 0)])
    for s in [with_value(0, np.nextafter(np.pi, 4)), with_value(2, 0.0), with_value(2, -0.0), with_value(2, -1.0),
              with_value(1, np.nan), with_value(3, np.inf), good[:0]]:
        with pytest.raises(ValueError, match=f"(?m)^{SAMPLES.replace('[', '.').replace(']', '.')}$"):
            call(s)
    bad_k = ks.copy()
    bad_k[1, 0] = complex(0, np.inf)
    for kw in [dict(k=bad_k), dict(dest=[]), dict(src=[]), dict(zs=(np.nan, 1)),
               dict(samples=with_value(0, -1.0), dest=[(0, 0, 0)])]:
        with pytest.raises(ValueError, match=f"(?m)^{SAMPLES.replace('[', '.').replace(']', '.')}$"):
            call(**kw)
    for md in [(0, 0, 0), (2, 3, 1), (2, 1, 2), (-1, 0, 0)]:
        with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
            call(dest=[md])
    for kw in [dict(samples=np.ones((3, 3))), dict(k=np.ones((2, 3), complex))]:
        with pytest.raises(ValueError) as info:
            call(**kw)
        assert str(info.value) == "EBCM requires (N, 4) surface samples and (2, 2) wavenumbers"
    for kw in [dict(samples=good.astype(np.float32)), dict(k=ks.real), dict(dest=[(1, 0)]), dict(dest="ab"),
               dict(zs=(1, 1, 1))]:
        with pytest.raises((TypeError, ValueError)):
            call(**kw)


def test_states(native):
    cls = native.EbcmQmatContext
    assert cls._state_spec(3, 2, 1) == 245
    for args in [(0, 1, 1), (1, 0, 1), (1, 1, 0), (2 ** 59, 1, 1), (1, 2 ** 63, 2 ** 63)]:
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            cls._state_spec(*args)
    s = spheroid(1.0, 1.3, 3)
    ks = np.array([[1.7 + 0.1j, 1.4], [1.0, 1.1]], complex)
    _, ctx = native.ebcm_qmat(s, [(1, 0, 0), (2, 0, 1)], [(1, 0, 1)], ks, (0.8, 1.3), True, False)
    state = ctx._state()
    assert state.dtype == np.uint8 and len(state) == 245
    back = cls._from_state(state)
    np.testing.assert_array_equal(back._state(), state)
    w = np.array([[1.0 + 2j], [0.5]])
    for a, b in zip(back.pullback(w), ctx.pullback(w)):
        np.testing.assert_array_equal(a, b)
    radius0 = 26 + 27 + 16 * 3  # the first stored radius
    bad = {}
    bad["short"] = state[:23].copy()
    bad["one more"] = np.concatenate([state, [0]]).astype(np.uint8)
    bad["one less"] = state[:-1].copy()
    bad["singular 2"] = state.copy()
    bad["singular 2"][24] = 2
    bad["empty"] = np.zeros(0, np.uint8)
    for name, st in bad.items():
        with pytest.raises(ValueError, match=f"^{STATE}$"):
            cls._from_state(st)
    neg = state.copy()
    neg[radius0:radius0 + 8] = np.frombuffer(np.float64(-1.0).tobytes(), np.uint8)
    with pytest.raises(ValueError, match=f"^{SAMPLES.replace('[', '.').replace(']', '.')}$"):
        cls._from_state(neg)
    lzero = state.copy()
    lzero[26:30] = 0
    with pytest.raises(ValueError, match="(?m)^invalid spherical mode$"):
        cls._from_state(lzero)


def test_signatures(native):
    assert native.ebcm_qmat.__text_signature__ == \
        "(samples, destination, source, ks, zs, singular, radial_area_factor)"
    assert native.ebcm_qmat.__doc__ == "Record the EBCM Q matrix of an axisymmetric surface: `ebcm::qmat`."
    c = native.EbcmQmatContext
    assert c.pushforward.__text_signature__ == "($self, radii, slopes, ks, zs)"
    assert c.pushforward.__doc__ == "Directional derivative in `(radii, slopes, ks, zs)` input order."
    assert c._state_spec.__text_signature__ == "(samples, destinations, sources)"


def test_lane_widths_agree(native):
    """The tables run several samples or rows a SIMD lane; every width the
    processor may pick (NUVREL_RS_LANES narrows it, read once per process)
    gives the same bits, values and derivatives."""
    import os
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import hashlib, sys
        import numpy as np
        sys.path.insert(0, sys.argv[1])
        import test_ebcm as t
        import nuvrel_rs._native as native
        h = hashlib.sha256()
        s = t.spheroid(1.0, 1.4, 37)
        s[0, 0] = 0.0
        for modes in (t.modes_to(4), [(l, 2, p) for l in range(2, 9) for p in (1, 0)]):
            for singular in (True, False):
                ks = np.array([[1.7 + 0.1j, 1.3], [1.0, 1.1]], complex)
                q, ctx = native.ebcm_qmat(s, modes, modes[::-1], ks, (0.8, 1.3 + 0.1j), singular, True)
                h.update(q.tobytes())
                h.update(bytes(ctx._state()))
        print(h.hexdigest())
    """)
    here = os.path.dirname(os.path.abspath(__file__))
    out = set()
    for lanes in ("2", "4", None):
        env = dict(os.environ)
        env.pop("NUVREL_RS_LANES", None)
        if lanes:
            env["NUVREL_RS_LANES"] = lanes
        r = subprocess.run([sys.executable, "-P", "-c", code, here], env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        out.add(r.stdout.split()[-1])
    assert len(out) == 1


def test_radial_tables_kept_between_calls(native):
    """Each thread keeps the radial tables of its last few sample sets and
    wavenumbers, its last destination fields and the outgoing radial runs,
    whose values may depend on the lowest degree of a call: a call reuses
    them only where its own computation gives the same bits, so calls in any
    order and on any number of Python threads give the bits of a first call.
    The radii (|k r| from 2 to 3.5) put the lowest degree 7 of one call
    beyond the real-axis forms and the others within."""
    from concurrent.futures import ThreadPoolExecutor

    s1 = spheroid(2.0, 3.5, 40)
    s2 = s1.copy()
    s2[:, 2] = np.nextafter(s2[:, 2], np.inf)  # one ulp apart
    k1 = np.array([[1.6 + 0.02j, 1.6 + 0.02j], [1.0, 1.0]], complex)
    k2 = k1.copy()
    k2[0] = np.nextafter(k1[0].real, 2.0) + 0.02j
    calls = [(s, k, m, singular) for s in (s1, s2) for k in (k1, k2) for m in (0, 3, -2, 7)
             for singular in (True, False)]

    def run(c):
        s, k, m, singular = c
        modes = [(l, m, p) for l in range(max(1, abs(m)), 9) for p in (1, 0)]
        return native.ebcm_qmat(s, modes, modes, k, (1.0, 1.6), singular, True)[0]

    first = [run(c) for c in calls]
    assert not np.array_equal(first[0], first[8]) and not np.array_equal(first[0], first[16])
    again = [run(c) for c in calls[::-1]][::-1]
    with ThreadPoolExecutor(4) as ex:
        threaded = list(ex.map(run, calls * 3))
    for a, b in zip(first * 4, again + threaded):
        np.testing.assert_array_equal(a, b)


def test_outgoing_runs_reused_only_where_they_agree(native):
    """A short outgoing run (degrees 64 to 70 at |k r| near 1.3) takes other
    forms than the same degrees within a run from degree 1, and its values
    differ in the last bits: a run kept from a call at order 1 must not serve
    a later call at order 64."""
    s = spheroid(1.2, 1.4, 6)
    k = np.array([[1.6 + 0.02j] * 2, [1.0, 1.0]], complex)

    def q(m):
        modes = [(l, m, p) for l in range(max(1, m), 69) for p in (1, 0)]
        return native.ebcm_qmat(s, modes, modes, k, (1.0, 1.6), True, True)[0]

    cold = q(64)
    q(1)
    np.testing.assert_array_equal(q(64), cold)


# Calls before a target call on the same samples, and the target: (m, lmax,
# singular[, inner impedance factor, radial area factor, factor on the
# weights]) each. The target must have the bits it has in a fresh process.
WARM_CASES = {
    "higher degrees after lower ones": ([(2, 4, True), (2, 4, False)], (2, 9, True)),
    "order -m after m": ([(3, 9, True)], (-3, 9, True)),
    "orders rising, as a T-matrix takes them": ([(0, 9, True), (0, 9, False), (1, 9, True), (2, 9, True)], (3, 9, True)),
    "a lower order after a higher one": ([(6, 9, True), (7, 9, False)], (2, 9, True)),
    "regular sources after outgoing ones": ([(4, 9, True)], (4, 9, False)),
    "outgoing after regular at another top degree": ([(1, 6, False), (5, 11, False)], (1, 11, True)),
    "the same waves with other impedances": ([(2, 9, True)], (2, 9, False, 1.3 + 0.1j)),
    "the same waves without the radial area factor": ([(2, 9, True)], (2, 9, False, 1.6, False)),
    "the same points with other weights": ([(2, 9, True)], (2, 9, False, 1.6, True, 0.75)),
}


def _warm_call(native, samples, call):
    m, lmax, singular, z1, area, weight = call + (1.6, True, 1.0)[len(call) - 3:]
    samples = samples.copy()
    samples[:, 1] *= weight
    modes = [(l, m, p) for l in range(max(1, abs(m)), lmax + 1) for p in (1, 0)]
    ks = np.array([[1.6 + 0.02j, 1.6 + 0.02j], [1.0, 1.0]], complex)
    return native.ebcm_qmat(samples, modes, modes, ks, (1.0, z1), singular, area)[0]


def _warm_samples(i):
    # |k r| from about 1.5 to 6: low degrees within the real-axis forms, high ones beyond;
    # 45 samples leave a part-filled block of samples at every lane width
    return spheroid(2.0 + 0.13 * i, 3.7 - 0.11 * i, 45)


def test_kept_tables_give_first_call_bits(native):
    """Each thread keeps per sample set the geometry, the destination fields
    with their factors, the radial tables and the outgoing runs with the
    powers of the radii, each built on as later calls need more degrees or
    other orders: a call after any others on the same samples has the bits of
    the same call in a fresh process."""
    import os
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import test_ebcm as t
        import nuvrel_rs._native as native
        for i, (_, target) in enumerate(t.WARM_CASES.values()):
            print(t._warm_call(native, t._warm_samples(i), target).tobytes().hex())
    """)
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-P", "-c", code, here], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    cold = r.stdout.split()
    assert len(cold) == len(WARM_CASES)
    for i, (name, (warm, target)) in enumerate(WARM_CASES.items()):
        s = _warm_samples(i)
        for call in warm:
            _warm_call(native, s, call)
        assert _warm_call(native, s, target).tobytes().hex() == cold[i], name
