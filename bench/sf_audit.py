"""Random audit of the special-function ufuncs over their whole domains
against mpmath (and sympy for the 3j symbols).

Seeded samples, spread log-uniformly, per family:
  bessel_hard - the same functions at orders 200 to 5000 with 0.5 |v| <= |z| <= 2 |v|,
             and orders 20 to 300 at |z| from 1e4 to 1e6;
  bessel   - jv, yv, hankel1, hankel2, their _d forms, spherical_* and their
             _d forms: orders 0 to 5000 (integer, half-integer, general,
             within 1e-12..1e-3 of an integer; negative cylindrical orders),
             |z| from 1e-300 to 1e6 at all phases and on the four half-axes,
             |z| near the order, and |Im z| near the overflow limit;
  angular  - lpmv, pi_fun, tau_fun of integer degree to 128 next to and far
             from z = +-1 (real and complex), lpmv of real degree on [-1, 1];
  wigner   - wigner3j to j = 260, wignersmalld (l <= 128) down to values at
             the bottom of the double range, real and complex angles;
  integral - incgamma (|l| <= 128, |z| from 1e-300 to 1e6) and intkambe
             (|n| <= 260, real and complex z, eta);
  sequence - the order sequences of the other modules (bessel::sequence,
             spherical_hankel_sequence, spherical_radial_sequence) through
             the C++ probe bench/sf_sequence_probe.cpp (built with g++ against
             --core-lib), first, middle and last entry against the Bessel
             references.
Each reference is computed at two precisions that must agree to 1e-20 (the
precision doubles until they do). Where mpmath's Bessel forms run past
--timeout (orders in the thousands with |Im z| in the hundreds, orders above
2000 at |z| above 1e4), the reference comes from a fallback route: the
recurrence in the order in its stable direction, or for |z| well past the
order the large-argument expansion with its remainder bounded; --check-routes
compares both with the first route where that finishes. A result passes if it is finite and within
1e-13 of the scale (the value, or the local envelope where the function is at
a zero; the largest neighbour in j3 for 3j), or the overflow error where the
true value leaves double range; a value below the subnormals may be 0.
Never an error where the value is finite, never inf or NaN.

The Bessel envelope is max(|f|, |z f'| / (|v| + |z| + 1)): at a zero of f it
is the size of the oscillation (or of the cancelling terms), elsewhere it
stays at or below |f|. Integral rows also report the error allowed by the
arguments' conditioning kappa (|d log f / d log z|): 1e-13 (1 + kappa / 400).

References are cached (pickle, --cache, by default under build/) so that a second run only calls
the module (--retry-timeouts recomputes the ones that timed out). mpmath is several
times faster with gmpy2 importable (pip install --target build/pylib gmpy2, then
add build/pylib to PYTHONPATH). Run:
  PYTHONPATH=build/release/pkg python3 bench/sf_audit.py [--n 3000] [--families bessel,angular,...]
Prints per family and function: samples, failures, the worst error over the
tolerance and where.
"""
import argparse
import math
import multiprocessing as mproc
import os
import pickle
import random
import signal
import sys

import mpmath as mp
import numpy as np

BIG = 1.7976931348623157e308
SUB = 5e-324
RTOL = 1e-13
KW = dict(maxterms=10**7, maxprec=200000)
TIMEOUT = 60
FALLBACK_TIMEOUT = 300


class Timeout(Exception):
    pass


def _alarm(*_):
    raise Timeout()


def converge(fn, task, dps=25):
    """fn(task, dps) -> (value, scale) at two precisions agreeing to 1e-20 of the scale."""
    a = fn(task, dps)
    while True:
        b = fn(task, dps + 15)
        if abs(a[0] - b[0]) <= mp.mpf(10) ** -20 * max(abs(b[0]), b[1]):
            return b
        dps *= 2
        if dps > 4000:
            raise RuntimeError("no agreement")
        a = fn(task, dps)


def pack(x):
    with mp.workdps(30):  # not the default 15 digits: the route check compares to 1e-20
        x = mp.mpc(x)
        return (mp.nstr(mp.re(x), 25), mp.nstr(mp.im(x), 25))


def worker(args):
    fam, task = args
    signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(TIMEOUT)
    try:
        v, s = converge(REF[fam], task)
        out = (pack(v), mp.nstr(mp.mpf(s), 25))
    except Timeout:
        out = fallback(fam, task)
    except Exception as e:  # noqa: BLE001 - recorded and reported
        out = "ref-error " + type(e).__name__ + ": " + str(e)[:80]
    finally:
        signal.alarm(0)
    return args, out


def fallback(fam, task):
    """Where mpmath's first route runs out of time: the Bessel routes by other means
    (each cross-checked against the first where that finishes: --check-routes)."""
    if not fam.startswith("bessel"):
        return "timeout"
    signal.alarm(FALLBACK_TIMEOUT)
    for route in fallback_routes(task):
        try:
            v, s = converge(FALLBACKS[route], task)
            return (pack(v), mp.nstr(mp.mpf(s), 25), route)
        except Timeout:
            return "timeout"
        except Exception:  # noqa: BLE001 - the next route
            continue
    return "timeout"


# ---------------------------------------------------------------- Bessel

BNAMES = {(0, 0): "jv", (1, 0): "yv", (2, 0): "hankel1", (3, 0): "hankel2",
          (0, 1): "spherical_jn", (1, 1): "spherical_yn", (2, 1): "spherical_hankel1", (3, 1): "spherical_hankel2"}


def bname(kind, sph, deriv):
    return BNAMES[(kind, sph)] + ("_d" if deriv else "")


def hankel_k(kind, v, z, kw=KW):
    """H1/H2 from K (DLMF 10.27.8), free of the cancellation of J +- iY."""
    s = -1 if kind == 2 else 1
    return -s * 2 / (1j * mp.pi) * mp.exp(s * 1j * v * mp.pi / 2) * mp.besselk(v, s * 1j * z, **kw)


def cyl(kind, v, z, kw=KW):
    a = mp.arg(z)
    big = abs(mp.im(z)) > 30
    if kind == 0:
        return mp.besselj(v, z, **kw)
    if kind == 1:
        if big and -mp.pi / 2 < a <= mp.pi / 2:
            return (hankel_k(2, v, z, kw) - hankel_k(3, v, z, kw)) / 2j
        return mp.bessely(v, z, **kw)
    if big and (-mp.pi / 2 < a if kind == 2 else a <= mp.pi / 2):
        return hankel_k(kind, v, z, kw)
    j, y = mp.besselj(v, z, **kw), mp.bessely(v, z, **kw)
    return j + 1j * y if kind == 2 else j - 1j * y


def cyl_small(kind, u, z):
    """cyl() at an order below 2, with mpmath's own term and precision limits first:
    its besselk with the raised limits of KW can run for minutes (at u = 0.426,
    z = 12.06 + 35.32j, say) where the defaults take milliseconds."""
    try:
        return cyl(kind, u, z, {})
    except mp.libmp.NoConvergence:
        return cyl(kind, u, z)


def cyl_k(kind, v, z):
    """F_v(z) by a second route: negative orders by reflection (DLMF 10.4.6-8),
    Y from the Hankel functions through K in the right half plane and by
    the continuation (DLMF 10.11.2) in the left, J of order v >= 0 from its
    series. mpmath's J of large negative non-integer order stops its series
    early where the later terms dominate (next to the imaginary axis for
    0.66 |v| < |z| < |v|); this route does not take that series."""
    if v < 0:
        u = -v
        c, s = mp.cospi(u), mp.sinpi(u)
        if kind >= 2:
            return cyl_k(kind, u, z) * mp.expjpi(u if kind == 2 else -u)
        j, y = cyl_k(0, u, z), cyl_k(1, u, z)
        return c * j - s * y if kind == 0 else s * j + c * y
    if kind == 0:
        return mp.besselj(v, z, **KW)
    a = mp.arg(z)
    if kind >= 2 and (-mp.pi / 2 < a if kind == 2 else a <= mp.pi / 2):
        return hankel_k(kind, v, z)
    if kind >= 2:
        j, y = cyl_k(0, v, z), cyl_k(1, v, z)
        return j + 1j * y if kind == 2 else j - 1j * y
    if -mp.pi / 2 < a <= mp.pi / 2:
        return (hankel_k(2, v, z) - hankel_k(3, v, z)) / 2j
    m = 1 if mp.im(z) >= 0 else -1
    w = -z
    return mp.expjpi(-m * v) * cyl_k(1, v, w) + 2j * m * mp.cospi(v) * mp.besselj(v, w, **KW)


def bessel_ref_k(task, dps):
    return bessel_ref(task, dps, cyl_k)


def _upwards(kind, v, z):
    """F_v(z), v >= 0, by F_(u+1) = (2u / z) F_u - F_(u-1) from the orders v - floor(v) and one above,
    whose values come from the small-order forms of cyl() (fast at any |z|)."""
    n = int(mp.floor(v))
    u = v - n
    a = cyl_small(kind, u, z)
    if n == 0:
        return a
    b = cyl_small(kind, u + 1, z)
    for k in range(1, n):
        a, b = b, 2 * (u + k) / z * b - a
    return b


def _reflect(fn, kind, v, z):
    """Negative orders from positive ones (DLMF 10.4.6-8)."""
    u = -v
    if kind >= 2:
        return fn(kind, u, z) * mp.expjpi(u if kind == 2 else -u)
    c, s = mp.cospi(u), mp.sinpi(u)
    j, y = fn(0, u, z), fn(1, u, z)
    return c * j - s * y if kind == 0 else s * j + c * y


def cyl_rec(kind, v, z):
    """F_v(z) by the recurrence in the order, each function in the direction in which
    it does not lose its digits: off the real axis the Hankel function that is small at
    small orders (H1 above the axis, H2 below) grows towards its partner as the order
    rises, so upwards is stable; the other one is 2 J - that one, with J upwards where
    |z| >= v and from its series below. What digits are still lost, converge()'s two
    precisions see. mpmath's own forms at orders in the thousands take minutes next to
    the turning point with |Im z| in the hundreds, and past it at |z| > 1e4."""
    if v < 0:
        return _reflect(cyl_rec, kind, v, z)
    if kind == 0:
        return _upwards(0, v, z) if abs(z) >= v else mp.besselj(v, z, **KW)
    im = mp.im(z)
    if im == 0:
        return _upwards(kind, v, z)
    small = 2 if im > 0 else 3
    hs = _upwards(small, v, z)
    if kind == small:
        return hs
    hb = 2 * cyl_rec(0, v, z) - hs
    if kind != 1:
        return hb
    h1, h2 = (hs, hb) if small == 2 else (hb, hs)
    return (h1 - h2) / 2j


def _chi(l):
    return mp.sqrt(mp.pi) * mp.gamma(mp.mpf(l) / 2 + 1) / mp.gamma(mp.mpf(l) / 2 + mp.mpf(0.5))


def hankel_asym(kind, v, z):
    """H1 (kind 2, -pi/2 <= ph z <= pi) or H2 (kind 3, -pi <= ph z <= pi/2), v >= 0, from the
    large-argument expansion (DLMF 10.17.5-6) summed past k = v until the remainder bound
    2 chi(l) exp(|v^2 - 1/4| chi(1) / |z|) |a_l(v)| / |z|^l (DLMF 10.17.14-15, with the larger
    variation of the two sectors) is below the working precision. The early terms grow to about
    exp(v^2 / (2 |z|)): the precision is raised by that much."""
    s = 1 if kind == 2 else -1
    target = mp.mpf(10) ** (-mp.mp.dps - 5)
    extra = int(float(v * v / (2 * abs(z))) / 2.3) + 20
    with mp.extradps(extra):
        mu = 4 * v * v
        grow = 2 * mp.exp(abs(v * v - mp.mpf(0.25)) * _chi(1) / abs(z))
        term, tot, k = mp.mpc(1), mp.mpc(1), 0
        while True:
            k += 1
            term *= (mu - (2 * k - 1) ** 2) * (s * 1j) / (8 * k * z)
            if term == 0:  # half-integer order: the series ends
                break
            tot += term
            if k > v:
                nxt = abs(term) * abs(mu - (2 * k + 1) ** 2) / (8 * (k + 1) * abs(z))
                if grow * _chi(k + 1) * nxt <= target * abs(tot):
                    break
                if nxt > abs(term):
                    raise RuntimeError("asymptotic series too short")
        # 1 / sqrt(z), not sqrt(1 / z): on the negative axis ph z = pi
        pre = mp.sqrt(2 / mp.pi) / mp.sqrt(z) * mp.exp(s * 1j * (z - v * mp.pi / 2 - mp.pi / 4))
        return pre * tot


def cyl_asym(kind, v, z):
    """F_v(z) for |z| well past the order: the Hankel functions from their large-argument
    expansion where it holds, J and Y from them in the right half plane and by the
    continuation (DLMF 10.11.1-2) in the left, the remaining Hankel function as J +- i Y
    (it is the dominant one there: no cancellation)."""
    if v < 0:
        return _reflect(cyl_asym, kind, v, z)
    a = mp.arg(z)
    if kind == 2 and a >= -mp.pi / 2 or kind == 3 and a <= mp.pi / 2:
        return hankel_asym(kind, v, z)
    if kind >= 2:
        j, y = cyl_asym(0, v, z), cyl_asym(1, v, z)
        return j + 1j * y if kind == 2 else j - 1j * y
    if mp.re(z) >= 0:
        h1, h2 = hankel_asym(2, v, z), hankel_asym(3, v, z)
        return (h1 + h2) / 2 if kind == 0 else (h1 - h2) / 2j
    m = 1 if mp.im(z) >= 0 else -1
    w = -z
    j = cyl_asym(0, v, w)
    if kind == 0:
        return mp.expjpi(m * v) * j
    return mp.expjpi(-m * v) * cyl_asym(1, v, w) + 2j * m * mp.cospi(v) * j


def bessel_ref_rec(task, dps):
    return bessel_ref(task, dps, cyl_rec)


def bessel_ref_asym(task, dps):
    return bessel_ref(task, dps, cyl_asym)


FALLBACKS = {"recurrence": bessel_ref_rec, "asymptotic": bessel_ref_asym}


def fallback_routes(task):
    _, sph, _, nu, zr, zi = task
    far = abs(complex(zr, zi)) >= max(1000, 2 * (abs(nu) + sph + 1))
    return ["asymptotic", "recurrence"] if far else ["recurrence"]


def bessel_ref(task, dps, cyl=cyl):
    kind, sph, deriv, nu, zr, zi = task
    with mp.workdps(dps):
        v, z = mp.mpf(nu), mp.mpc(zr, zi)
        if sph:
            w = mp.sqrt(mp.pi / (2 * z))
            if zi == 0 and zr < 0:
                w = -w  # the continuous branch of f_n on the negative axis
            f0, f1 = w * cyl(kind, v + 0.5, z), w * cyl(kind, v + 1.5, z)
            d1 = v / z * f0 - f1
            d2 = -2 / z * d1 - (1 - v * (v + 1) / z**2) * f0
        else:
            f0, f1 = cyl(kind, v, z), cyl(kind, v + 1, z)
            d1 = v / z * f0 - f1
            d2 = -d1 / z - (1 - v**2 / z**2) * f0
        val, der = (f0, d1) if deriv == 0 else (d1, d2)
        env = max(abs(val), abs(z * der) / (abs(v) + abs(z) + 1))
        return +val, +env


def log_uniform(rng, lo, hi):
    return 10.0 ** rng.uniform(math.log10(lo), math.log10(hi))


def bessel_order(rng, sph):
    mag = log_uniform(rng, 1e-3, 5000)
    if sph:
        return float(min(5000, int(mag)))
    c = rng.random()
    if c < 0.3:
        nu = float(round(mag))
    elif c < 0.45:
        nu = math.floor(mag) + 0.5
    elif c < 0.6:
        nu = round(mag) + rng.choice([1, -1]) * 10.0 ** rng.uniform(-12, -3)
    else:
        nu = mag
    if rng.random() < 0.3:
        nu = -nu
    return nu


def phase_point(rng, r):
    c = rng.random()
    if c < 0.1:
        return complex(r, 0.0)
    if c < 0.2:
        return complex(-r, 0.0)
    if c < 0.25:
        return complex(0.0, r)
    if c < 0.3:
        return complex(0.0, -r)
    ph = rng.uniform(-math.pi, math.pi)
    if rng.random() < 0.3:  # near the real axis
        ph = rng.choice([0.0, math.pi]) + rng.choice([1, -1]) * 10.0 ** rng.uniform(-8, -1)
    return complex(r * math.cos(ph), r * math.sin(ph))


def bessel_tasks(rng, n):
    out = []
    for i in range(n):
        kind = i % 4
        sph = 1 if rng.random() < 0.4 else 0
        deriv = 1 if rng.random() < 0.5 else 0
        nu = bessel_order(rng, sph)
        c = rng.random()
        if c < 0.35:
            z = phase_point(rng, log_uniform(rng, 1e-300, 1e6))
        elif c < 0.75:  # near the order: transition and turning regions
            z = phase_point(rng, max(abs(nu), 0.5) * 10.0 ** rng.uniform(-1, 1))
        elif c < 0.9:  # large |z|
            z = phase_point(rng, log_uniform(rng, 1e3, 1e6))
        else:  # the overflow edge in Im z
            y = rng.uniform(600, 760) * rng.choice([1, -1])
            x = rng.choice([0.0, rng.uniform(-50, 50), log_uniform(rng, 1, 2e3) * rng.choice([1, -1])])
            z = complex(x, y)
        if z == 0:
            continue
        out.append((kind, sph, deriv, nu, z.real, z.imag))
    return out


def bessel_hard_tasks(rng, n):
    """Large orders next to their turning point, and large |z| at moderate orders."""
    out = []
    for i in range(n):
        kind, sph, deriv = i % 4, 1 if rng.random() < 0.4 else 0, 1 if rng.random() < 0.5 else 0
        if rng.random() < 0.6:
            nu = log_uniform(rng, 200, 5000)
            r = nu * rng.uniform(0.5, 2.0)
        else:
            nu = log_uniform(rng, 20, 300)
            r = log_uniform(rng, 1e4, 1e6)
        if sph:
            nu = float(int(nu))
        elif rng.random() < 0.4:
            nu = float(round(nu))
        elif rng.random() < 0.2:
            nu = -nu
        z = phase_point(rng, r)
        out.append((kind, sph, deriv, nu, z.real, z.imag))
    return out


def scipy_value(task):
    """SciPy's value, printed beside a failure as a second opinion on the reference."""
    import scipy.special as sc
    kind, sph, deriv, nu, zr, zi = task
    z = complex(zr, zi)
    with np.errstate(all="ignore"):
        if sph:
            j = lambda: sc.spherical_jn(int(nu), z, derivative=bool(deriv))
            y = lambda: sc.spherical_yn(int(nu), z, derivative=bool(deriv))
            return [j, y, lambda: j() + 1j * y(), lambda: j() - 1j * y()][kind]()
        f = [sc.jv, sc.yv, sc.hankel1, sc.hankel2][kind]
        return f(nu, z) if not deriv else 0.5 * (f(nu - 1, z) - f(nu + 1, z))


def bessel_call(native, task):
    kind, sph, deriv, nu, zr, zi = task
    return getattr(native, bname(kind, sph, deriv))(nu, complex(zr, zi))


# ---------------------------------------------------------------- order sequences

SEQ_LABEL = {"seq0": "sequence J", "seq1": "sequence Y", "seq2": "sequence H1", "seq3": "sequence H2",
             "hseq": "spherical_hankel_sequence", "rad0": "radial_sequence j", "rad1": "radial_sequence h"}


def sequence_tasks(rng, n):
    """The order sequences of the other modules (mie, translations, fields): bessel::sequence
    of orders -5000..5000, spherical_hankel_sequence from degrees to 5000, and
    spherical_radial_sequence to degree 255, at the arguments of bessel_tasks about their
    middle order."""
    out = []
    for i in range(n):
        c = i % 4
        if c <= 1:
            what = f"seq{rng.randrange(4)}"
            order, cnt = bessel_order(rng, 0), rng.randint(2, 64)
        elif c == 2:
            what = "hseq"
            order, cnt = float(int(log_uniform(rng, 1, 5001)) - 1), rng.randint(1, 64)
        else:
            what = rng.choice(["rad0", "rad1"])
            order, cnt = 0.0, min(255, int(log_uniform(rng, 1, 256)))
        mid = abs(order + cnt / 2)
        c = rng.random()
        if c < 0.3:
            z = phase_point(rng, log_uniform(rng, 1e-300, 1e6))
        elif c < 0.75:
            z = phase_point(rng, max(mid, 0.5) * 10.0 ** rng.uniform(-1, 1))
        elif c < 0.9:
            z = phase_point(rng, log_uniform(rng, 1e3, 1e6))
        else:
            z = complex(rng.choice([0.0, rng.uniform(-50, 50), log_uniform(rng, 1, 2e3) * rng.choice([1, -1])]),
                        rng.uniform(600, 760) * rng.choice([1, -1]))
        if z != 0:
            out.append((what, order, cnt, z.real, z.imag))
    return out


def sequence_probes(task):
    """[(index in the probe's output, Bessel reference task)] for the first, middle and last entry."""
    what, order, cnt, zr, zi = task
    picks = sorted({0, cnt // 2, cnt - 1})
    if what.startswith("seq"):
        return [(j, (int(what[3]), 0, 0, float(order + j), zr, zi)) for j in picks]
    if what == "hseq":
        return [(j, (2, 1, 0, float(order + j), zr, zi)) for j in picks]
    kind = 0 if what == "rad0" else 2
    return [(2 * j + d, (kind, 1, d, float(j + 1), zr, zi)) for j in picks for d in (0, 1)]


PROBE = {}


def run_probe(tasks, lib, out_dir):
    """Build bench/sf_sequence_probe.cpp against the core library and run it over the tasks."""
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    exe = os.path.join(out_dir, "sf_sequence_probe")
    src = os.path.join(here, "sf_sequence_probe.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < max(os.path.getmtime(src), os.path.getmtime(lib)):
        subprocess.run(["g++", "-std=c++20", "-O2", "-I", os.path.join(here, "..", "core", "include"), src, lib,
                        "-o", exe, "-lpthread"], check=True)
    text = "".join(f"{t[0]} {t[1]!r} {t[2]} {t[3]!r} {t[4]!r}\n" for t in tasks)
    lines = subprocess.run([exe], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    it = iter(lines)
    for t in tasks:
        vals = []
        for ln in it:
            if ln == "end":
                break
            vals.append(ln)
        PROBE[t] = vals


def sequence_call(native, task):
    seq, idx = task[0], task[1]
    ln = PROBE[seq][idx]
    if ln.startswith("err "):
        raise ValueError(ln[4:])
    _, re_s, im_s = ln.split()
    return complex(float(re_s), float(im_s))


# ---------------------------------------------------------------- angular

_POLY = {}


def legendre_coeffs(n, k):
    import sympy
    if (n, k) not in _POLY:
        z = sympy.Symbol("z")
        p = sympy.Poly(sympy.legendre(n, z), z).diff((z, k))
        q = p.diff(z)
        _POLY[(n, k)] = ([int(sympy.Rational(c).p) * mp.mpf(1) / int(sympy.Rational(c).q) for c in p.all_coeffs()],
                         [int(sympy.Rational(c).p) * mp.mpf(1) / int(sympy.Rational(c).q) for c in q.all_coeffs()])
    return _POLY[(n, k)]


def angular_ref(task, dps):
    """P_n^m, pi, tau from the exact derivative polynomial (principal sqrt(1 - z^2))."""
    what, n, m, zr, zi = task
    with mp.workdps(dps * 4 + 150):  # the monomial form cancels about 80 digits at n = 128
        k = abs(m)
        c0, c1 = legendre_coeffs(n, k)
        z = mp.mpc(zr, zi)
        s = mp.sqrt(1 - z * z)
        Q = (-1) ** k * mp.polyval(c0, z)
        dQ = (-1) ** k * mp.polyval(c1, z) if c1 else mp.mpf(0)
        f = (-1) ** k * mp.factorial(n - k) / mp.factorial(n + k) if m < 0 else 1
        P = f * s**k * Q
        tau = f * (k * z * s ** (k - 1) * Q - s ** (k + 1) * dQ if k > 0 else -s * dQ)
        # At a zero in theta the envelope is the size of the oscillation, |tau| / (n + 1/2); near the ends,
        # where P ~ sin(theta)^|m|, the denominator's |m| / |sin| keeps it at |P|.
        den = n + mp.mpf(0.5) + k / max(abs(s), mp.mpf(10) ** -300)
        d2 = -(z / s) * tau - (n * (n + 1) - k * k / s**2) * P if abs(s) > 0 else mp.mpf(0)
        envP = max(abs(P), abs(tau) / den)
        if what == "lpmv":
            return P, envP
        if what == "tau_fun":
            return tau, max(abs(tau), abs(d2) / (den + 1))
        pi = f * m * s ** (k - 1) * Q if k > 0 else mp.mpf(0)
        return pi, envP * abs(m) / max(abs(s), mp.mpf(10) ** -300)


def ferrers_ref(task, dps):
    _, v, m, x, _ = task
    with mp.workdps(dps + 40):
        mv, a = mp.mpf(v), abs(m)

        def p(mx):
            q = (1 - mx * mx) ** (mp.mpf(a) / 2) / (2**a * mp.factorial(a)) * mp.hyp2f1(a - mv, a + mv + 1, a + 1, (1 - mx) / 2)
            return q if m <= 0 else (-1) ** a * mp.gamma(mv + a + 1) / mp.gamma(mv - a + 1) * q

        mx = mp.mpf(x)
        val = p(mx)
        s = mp.sqrt(1 - mx * mx)
        with mp.workdps(30):  # only for the envelope: |dP/dtheta| / (v + 1/2 + |m| / sin)
            dth = s * mp.diff(p, mx)
        return val, max(abs(val), abs(dth) / (abs(mv) + 0.5 + a / s))


def near_one(rng):
    c = rng.random()
    sgn = rng.choice([1.0, -1.0])
    d = 10.0 ** rng.uniform(-16, -0.3)
    if c < 0.55:
        return sgn * (1 - d), 0.0
    if c < 0.7:
        return sgn * (1 + d), 0.0
    if c < 0.85:
        ph = rng.uniform(-math.pi, math.pi)
        return sgn + d * math.cos(ph), d * math.sin(ph)
    if c < 0.93:
        return rng.uniform(-1, 1), 0.0
    r, ph = log_uniform(rng, 1e-3, 1e4), rng.uniform(-math.pi, math.pi)
    return r * math.cos(ph), r * math.sin(ph)


def angular_tasks(rng, n):
    out = []
    for i in range(n):
        what = ("lpmv", "pi_fun", "tau_fun", "ferrers")[i % 4]
        if what == "ferrers":
            v = rng.uniform(0, 128)
            t = int(v)
            m = rng.choice([rng.randint(-t, t), t, -t, t - rng.randint(0, 3)])
            m = max(m, -t)  # lpmv is 0 by definition for |m| > v at a noninteger degree v
            d = 10.0 ** rng.uniform(-15, -0.3)
            x = rng.choice([1.0, -1.0]) * (1 - d)
            out.append((what, v, m, x, 0.0))
            continue
        deg = min(128, int(log_uniform(rng, 1, 129)))
        m = rng.choice([rng.randint(-deg, deg), deg, -deg, deg - rng.randint(0, min(deg, 12)), -(deg - rng.randint(0, min(deg, 12)))])
        xr, xi = near_one(rng)
        out.append((what, deg, m, xr, xi))
    return out


def angular_call(native, task):
    what, n, m, zr, zi = task
    if what == "ferrers":
        return native.lpmv(m, n, zr)
    if what == "lpmv":
        return native.lpmv(m, n, complex(zr, zi))
    return getattr(native, what)(n, m, complex(zr, zi))


# ---------------------------------------------------------------- Wigner


def threej_exact(j1, j2, j3, m1, m2, m3):
    from sympy.physics.wigner import wigner_3j
    if j3 < abs(j1 - j2) or j3 > j1 + j2 or abs(m3) > j3 or abs(m1) > j1 or abs(m2) > j2 or m1 + m2 + m3:
        return 0
    return wigner_3j(j1, j2, j3, m1, m2, m3)


def small_d(l, m, k, th):
    c, s = mp.cos(th / 2), mp.sin(th / 2)
    tot = mp.mpf(0)
    for q in range(max(0, k - m), min(l + k, l - m) + 1):
        tot += ((-1) ** (m - k + q) * c ** (2 * l + k - m - 2 * q) * s ** (m - k + 2 * q)
                / (mp.factorial(l + k - q) * mp.factorial(q) * mp.factorial(m - k + q) * mp.factorial(l - m - q)))
    return tot * mp.sqrt(mp.factorial(l + m) * mp.factorial(l - m) * mp.factorial(l + k) * mp.factorial(l - k))


def wigner_ref(task, dps):
    import sympy
    if task[0] == "wigner3j":
        c = task[1:]
        with mp.workdps(dps):
            j1, j2, j3, m1, m2, m3 = c
            v = mp.mpf(sympy.N(threej_exact(*c), dps))
            near = [abs(mp.mpf(sympy.N(threej_exact(j1, j2, j3 + d, m1, m2, m3), dps))) for d in (-1, 1) if j3 + d >= 0]
            return v, max([abs(v)] + near)
    _, l, m, k, tr, ti = task
    with mp.workdps(dps + 2 * l):  # the alternating sum cancels up to about 0.6 l digits
        th = mp.mpc(tr, ti)
        v = small_d(l, m, k, th)
        # the envelope where d passes a zero: |d'| / (l + 1/2 + (|m| + |k|) / |sin|), at most |d| elsewhere
        dv = mp.diff(lambda t: small_d(l, m, k, t), th)
        sn = max(abs(mp.sin(th)), mp.mpf(10) ** -300)
        return v, max(abs(v), abs(dv) / (l + 0.5 + (abs(m) + abs(k)) / sn))


def wigner_tasks(rng, n):
    out = []
    for i in range(n):
        if i % 2 == 0:
            j1, j2 = int(log_uniform(rng, 1, 261)), int(log_uniform(rng, 1, 261))
            j3 = rng.randint(abs(j1 - j2), min(j1 + j2, 260))
            m1 = rng.choice([rng.randint(-j1, j1), 0, j1, -j1])
            m2 = rng.choice([rng.randint(-j2, j2), 0, -m1 if abs(m1) <= j2 else 0])
            if abs(m1 + m2) > j3:
                m2 = 0 if abs(m1) <= j3 else m2
            if abs(m1 + m2) > j3:
                continue
            out.append(("wigner3j", j1, j2, j3, m1, m2, -m1 - m2))
        else:
            l = min(128, int(log_uniform(rng, 1, 129)))
            m, k = rng.randint(-l, l), rng.randint(-l, l)
            if rng.random() < 0.3:
                m = rng.choice([l, -l])
            c = rng.random()
            a = max(abs(m - k), 1)
            if c < 0.35:  # small theta: d ~ theta^|m - k|, down past the subnormals
                th = 10.0 ** rng.uniform(-300 / a, 0)
            elif c < 0.7:
                th = math.pi - 10.0 ** rng.uniform(-300 / max(abs(m + k), 1), 0)
            else:
                th = rng.uniform(0, math.pi)
            ti = 0.0 if rng.random() < 0.7 else rng.choice([1, -1]) * log_uniform(rng, 1e-6, 3)
            out.append(("wignersmalld", l, m, k, th, ti))
    return out


def wigner_call(native, task):
    if task[0] == "wigner3j":
        return native.wigner3j(*map(float, task[1:]))
    _, l, m, k, tr, ti = task
    return native.wignersmalld(l, m, k, complex(tr, ti))


# ---------------------------------------------------------------- integrals


def kambe_series(n, z, eta):
    x = 1 / (2 * eta**2)
    w = z**2 * eta**2 / 2
    s0 = mp.mpf(n + 1) / 2
    total, c, j = mp.mpf(0), mp.mpf(1), 0
    eps = mp.mpf(2) ** (-mp.mp.prec)
    while True:
        s = s0 - j
        t = c * mp.gammainc(s, w) / w**s
        total += t
        if j > abs(x) + 20 and abs(t) < eps * abs(total):
            break
        j += 1
        c = c * x / j
    return eta ** (n + 1) / 2 * total


def integral_ref(task, dps):
    if task[0] == "incgamma":
        _, a, zr, zi = task
        with mp.workdps(dps):
            z = mp.mpc(zr, zi)
            g = mp.gammainc(mp.mpf(a), z)
            kappa = abs(z**a * mp.exp(-z) / g) if g != 0 else mp.inf
            return g, abs(g) * (1 + kappa / 400)
    _, n, zr, zi, er, ei = task
    with mp.workdps(dps):
        z, eta = mp.mpc(zr, zi), mp.mpc(er, ei)
        v = kambe_series(n, z, eta)
        v2 = kambe_series(n + 2, z, eta)
        e = mp.exp(1 / (2 * eta**2) - z**2 * eta**2 / 2)
        kappa = abs(eta ** (n + 1) * e / v) + abs(z**2 * v2 / v)
        return v, abs(v) * (1 + kappa / 400)


def integral_tasks(rng, n):
    out = []
    for i in range(n):
        if i % 2 == 0:
            a = rng.randint(-256, 256) / 2
            r = log_uniform(rng, 1e-300, 1e6) if rng.random() < 0.6 else log_uniform(rng, 1e-3, 1e3)
            ph = rng.choice([0.0, math.pi, rng.uniform(-math.pi, math.pi), rng.uniform(-math.pi, math.pi)])
            z = complex(r * math.cos(ph), r * math.sin(ph)) if ph != math.pi else complex(-r, 0.0)
            if z == 0:
                continue
            out.append(("incgamma", a, z.real, z.imag))
        else:
            k = rng.randint(-260, 260)
            eta = log_uniform(rng, 0.025, 40)
            ei = 0.0 if rng.random() < 0.8 else eta * rng.uniform(-0.3, 0.3)
            r = log_uniform(rng, 0.01, 50)
            ph = 0.0 if rng.random() < 0.5 else rng.uniform(-0.7, 0.7)
            out.append(("intkambe", k, r * math.cos(ph), r * math.sin(ph), eta, ei))
    return out


def integral_call(native, task):
    if task[0] == "incgamma":
        return native.incgamma(task[1], complex(task[2], task[3]))
    _, n, zr, zi, er, ei = task
    return native.intkambe(n, complex(zr, zi), complex(er, ei))


REF = {"bessel": bessel_ref, "bessel_hard": bessel_ref, "angular": None, "wigner": wigner_ref, "integral": integral_ref}


def angular_any(task, dps):
    return (ferrers_ref if task[0] == "ferrers" else angular_ref)(task, dps)


REF["angular"] = angular_any
TASKS = {"sequence": sequence_tasks, "bessel": bessel_tasks, "bessel_hard": bessel_hard_tasks, "angular": angular_tasks, "wigner": wigner_tasks, "integral": integral_tasks}
CALLS = {"sequence": sequence_call, "bessel": bessel_call, "bessel_hard": bessel_call, "angular": angular_call, "wigner": wigner_call, "integral": integral_call}


def refkey(fam, task):
    """The cache key of a task's reference: sequence entries share the Bessel family's."""
    return ("bessel", task[2]) if fam == "sequence" else (fam, task)


def btask(fam, task):
    return task[2] if fam == "sequence" else task


def sibling_overflows(cache, task, items):
    """A whole sequence fails with the overflow error when one of its values leaves double range
    (the radial sequences per degree): is one of the probed ones out of range?"""
    seq, idx, _ = task
    rad = seq[0].startswith("rad")
    for q, i, b in items:
        if q == seq and (not rad or i // 2 == idx // 2):
            ref = cache[("bessel", b)]
            if not isinstance(ref, str) and max(abs(mp.mpf(ref[0][0])), abs(mp.mpf(ref[0][1]))) > BIG * (1 - 1e-12):
                return True
    return False


def label(fam, task):
    if fam == "sequence":
        return SEQ_LABEL[task[0][0]]
    if fam.startswith("bessel"):
        return bname(*task[:3])
    return task[0]


OVERFLOW = {"special-function evaluation failed: overflow: result magnitude exceeds representable range",
            "special-function evaluation failed: non-finite angular result",
            "special-function evaluation failed: non-finite real-degree Legendre result or derivative",
            "special-function evaluation failed: radial function or derivative overflow"}


def judge(native, fam, task, ref):
    """(status, ratio): status ok / bad value / wrong error / inf-nan / missed overflow."""
    (re_s, im_s), scale_s = ref[0], ref[1]
    vr, vi, scale = mp.mpf(re_s), mp.mpf(im_s), mp.mpf(scale_s)
    over = abs(vr) > BIG or abs(vi) > BIG
    edge = not over and max(abs(vr), abs(vi)) > BIG * (1 - 1e-12)
    try:
        ours = complex(CALLS[fam](native, task))
    except ValueError as e:
        if (over or edge) and str(e) in OVERFLOW:
            return "ok", 0.0, "", 0.0
        return ("wrong error" if over else "error on finite"), math.inf, str(e), 0.0
    if not (math.isfinite(ours.real) and math.isfinite(ours.imag)):
        return "inf-nan", math.inf, repr(ours), 0.0
    if over:
        return "missed overflow", math.inf, repr(ours), 0.0
    err = abs(mp.mpc(ours) - mp.mpc(vr, vi))
    tol = RTOL * scale + 2 * SUB
    strict = float(err / abs(mp.mpc(vr, vi))) if abs(mp.mpc(vr, vi)) > 1e-300 else 0.0
    return ("ok" if err <= tol else "bad value"), float(err / tol), repr(ours), strict


def second_opinion(task):
    """The reference by the fallback routes, then by cyl_k(), each within FALLBACK_TIMEOUT."""
    signal.signal(signal.SIGALRM, _alarm)
    for fn in [FALLBACKS[r] for r in fallback_routes(task)] + [bessel_ref_k]:
        signal.alarm(FALLBACK_TIMEOUT)
        try:
            v, sc = converge(fn, task)
            return pack(v), mp.nstr(mp.mpf(sc), 25)
        except Exception:  # noqa: BLE001 - Timeout included: the next route
            continue
        finally:
            signal.alarm(0)
    return None


def hardness(task):
    """How far a Bessel task is into the regions where mpmath's first route is slow."""
    kind, sph, _, nu, zr, zi = task
    v, r = abs(nu) + sph, abs(complex(zr, zi))
    return (kind > 0) * v * min(abs(zi), 750) + (r > 1e4) * v * 100


def _diff(v, ref):
    with mp.workdps(30):
        return float(abs(mp.mpc(v) - mp.mpc(*map(mp.mpf, ref[0]))) / mp.mpf(ref[1]))


def _check_one(args):
    """The fallback routes against the first; where one differs by more than 1e-20 of the
    scale, cyl_k() as a third vote: which of the two does it side with?"""
    task, ref = args
    signal.signal(signal.SIGALRM, _alarm)
    out = []
    for route in FALLBACKS:
        if route == "asymptotic" and route not in fallback_routes(task):
            continue
        signal.alarm(FALLBACK_TIMEOUT)
        try:
            v, sc = converge(FALLBACKS[route], task)
            d, vote = _diff(v, ref), ""
            if d > 1e-20:
                signal.alarm(60)
                k, _ = converge(bessel_ref_k, task)
                mine = (pack(v), mp.nstr(mp.mpf(sc), 25))
                vote = "fallback" if _diff(k, mine) <= 1e-20 else "first" if _diff(k, ref) <= 1e-20 else "neither"
            out.append((route, d, vote))
        except Exception as e:  # noqa: BLE001 - reported
            out.append((route, type(e).__name__, ""))
        finally:
            signal.alarm(0)
    return task, out


def check_routes(cache, keys, n):
    pairs = [(t, cache[(f, t)]) for f, t in keys if (f, t) in cache and not isinstance(cache[(f, t)], str)
             and len(cache[(f, t)]) == 2]
    pairs = sorted(pairs, key=lambda p: -hardness(p[0]))[:n]
    worst = {}
    with mproc.Pool(4) as pool:
        for task, out in pool.imap_unordered(_check_one, pairs, chunksize=1):
            for route, d, vote in out:
                w = worst.setdefault(route, {"n": 0, "failed": 0, "agree": 0.0, "at": None, "votes": {}})
                w["n"] += 1
                if isinstance(d, str):
                    w["failed"] += 1
                    print(f"  {route}: {d} at {task}")
                elif not vote:
                    if d >= w["agree"]:
                        w["agree"], w["at"] = d, task
                else:
                    w["votes"][vote] = w["votes"].get(vote, 0) + 1
                    print(f"  {route} differs by {d:.2e} of the scale at {task}; cyl_k sides with the {vote} route")
    for route, w in worst.items():
        print(f"route {route:11s} checked {w['n']:4d} against the first route (failed {w['failed']}): "
              f"agreeing to {w['agree']:.2e} of the scale (largest at {w['at']}); differing: {w['votes']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=3000)
    ap.add_argument("--families", default="bessel,angular,wigner,integral")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--cache", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "sf_audit_cache.pkl"))
    ap.add_argument("--show", type=int, default=12)
    ap.add_argument("--timeout", type=int, default=TIMEOUT, help="seconds for mpmath's first route")
    ap.add_argument("--check-routes", type=int, default=0, metavar="N",
                    help="recompute N cached Bessel references of the first route by the fallback routes, "
                         "slowest regions first, and print the largest difference")
    ap.add_argument("--retry-timeouts", action="store_true", help="recompute cached references that timed out")
    ap.add_argument("--core-lib", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release",
                                                        "core", "libnuvrel_core.a"), help="for --families sequence")
    opts = ap.parse_args()
    globals()["TIMEOUT"] = opts.timeout
    import nuvrel_rs._native as native

    cache = {}
    if os.path.exists(opts.cache):
        with open(opts.cache, "rb") as fh:
            cache = pickle.load(fh)
    fams = opts.families.split(",")
    todo, tasks = [], {}
    for fam in fams:
        tasks[fam] = TASKS[fam](random.Random(f"{opts.seed}-{fam}"), opts.n)
        if fam == "sequence":
            seqs = tasks[fam]
            tasks[fam] = [(q, i, b) for q in seqs for i, b in sequence_probes(q)]
        todo += [k for k in dict.fromkeys(refkey(fam, t) for t in tasks[fam])
                 if k not in cache or opts.retry_timeouts and cache[k] == "timeout"]
    if todo:
        with mproc.Pool(4) as pool:
            for i, (key, out) in enumerate(pool.imap_unordered(worker, todo, chunksize=1)):
                cache[key] = out
                if i % 200 == 199:
                    print(f"  {i + 1}/{len(todo)} references", file=sys.stderr, flush=True)
                    with open(opts.cache, "wb") as fh:
                        pickle.dump(cache, fh)
        with open(opts.cache, "wb") as fh:
            pickle.dump(cache, fh)
    if opts.check_routes:
        check_routes(cache, [(f, t) for f in fams if f.startswith("bessel") for t in tasks[f]], opts.check_routes)
    if "sequence" in fams:
        run_probe(seqs, opts.core_lib, os.path.dirname(os.path.abspath(opts.cache)))
    for fam in fams:
        stats = {}
        for t in tasks[fam]:
            ref = cache[refkey(fam, t)]
            name = label(fam, t)
            st = stats.setdefault(name, {"n": 0, "skip": 0, "over": 0, "fail": [], "worst": (0.0, None), "strict": (0.0, None)})
            if isinstance(ref, str):
                st["skip"] += 1
                continue
            st["n"] += 1
            if len(ref) > 2:
                st["fallback"] = st.get("fallback", 0) + 1
            status, ratio, got, strict = judge(native, fam, t, ref)
            if fam == "sequence" and status == "error on finite" and got in OVERFLOW and sibling_overflows(cache, t, tasks[fam]):
                status, ratio, strict = "ok", 0.0, 0.0
            if abs(mp.mpf(ref[0][0])) > BIG or abs(mp.mpf(ref[0][1])) > BIG:
                st["over"] += 1
            if status != "ok" and (fam.startswith("bessel") or fam == "sequence") and status == "bad value":
                # a second reference by another route: where it agrees with us, mpmath's first was off
                second = second_opinion(btask(fam, t))
                again = judge(native, fam, t, second) if second is not None else ("no second",)
                if again[0] == "ok":
                    st["mpmath"] = st.get("mpmath", 0) + 1
                    status, ratio, got, strict = again
            if status == "ok" and strict >= st["strict"][0]:
                st["strict"] = (strict, t)
            if status != "ok":
                st["fail"].append((ratio, status, t, ref, got))
            elif ratio >= st["worst"][0]:
                st["worst"] = (ratio, t)
        print(f"== {fam}")
        for name, st in sorted(stats.items()):
            w = st["worst"]
            print(f"{name:22s} n={st['n']:5d} (overflow {st['over']:4d}, no reference {st['skip']:3d}) "
                  f"failures {len(st['fail']):4d} (first reference off {st.get('mpmath', 0)}, "
                  f"reference by a fallback route {st.get('fallback', 0)}); worst passing {w[0] * RTOL:.2e} of the scale at {w[1]}")
            print(f"{'':22s} worst passing {st['strict'][0]:.2e} of the value at {st['strict'][1]}")
            for ratio, status, t, ref, got in sorted(st["fail"], key=lambda f: -f[0])[:opts.show]:
                print(f"    {status:16s} {ratio * RTOL:9.2e} {t} ref {ref[0][0]} {ref[0][1]} scale {ref[1][:10]} got {got}"
                      + (f" scipy {scipy_value(btask(fam, t))!r}" if fam.startswith("bessel") or fam == "sequence" else ""))


if __name__ == "__main__":
    main()
