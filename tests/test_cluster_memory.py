"""The clusters count their translation plans (or coupling tables), with the
dense matrices a route keeps beside them, before anything is built. Beyond
the machine's memory a route raises MemoryError "cannot allocate N bytes", N
the count; a plan that the heap refuses part way (under an address-space
limit) raises the same text with the plan's count. Never an empty
MemoryError, never a killed process.

The count of the plan of the modes up to lmax into themselves is
    B = 8 (M^2 + 1) + 96 sum_{l, q = 1..lmax} (2l + 1) (2q + 1) (2 min(l, q) + 1),
M = 2 lmax (lmax + 2), and a dense cluster of N modes counts five complex
N x N matrices beside it. Every case runs in a fresh interpreter under
RLIMIT_AS (not under AddressSanitizer, whose shadow memory takes the address
space: there only the counted refusals run, which allocate nothing).
"""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
# Room for the interpreter, the worker threads and the inputs, not for a plan
# of lmax 36 (4.6 GB).
LIMIT = 3 << 30
SPHERE_ROUTES = ["IterativeSphereCluster", "sphere_cluster", "sphere_cluster_factor", "particle_cluster"]
# particle_cluster counts its group records too (four here).
SLACK = {"particle_cluster": 1024}

CHILD = """
import json, resource, sys
import numpy as np
route, lmax, count, limit = json.loads(sys.argv[1])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import nuvrel_rs._native as native

def local_blocks(n):
    blocks = [np.zeros((n, n), complex) for _ in range(count)]
    for b in blocks:
        np.fill_diagonal(b, 0.1)
    return blocks

positions = np.array([[3.0 * i, 0.0, 0.0] for i in range(count)])
try:
    if route == "cylindrical_particle_cluster":
        out = native.cylindrical_particle_cluster(local_blocks(1), [(j, 0.0, 0, 1) for j in range(count)], positions,
                                                  (1.0, 1.0), True)[0]
    elif route == "particle_cluster":
        modes = [(j, l, m, p) for j in range(count) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
        out = native.particle_cluster(local_blocks(len(modes) // count), modes, positions, (1.0, 1.0), True)[0]
    else:
        out = getattr(native, route)(lmax, 1.0, np.full(count, 0.5), np.full(count, 2.0 + 0.1j), positions)
        out = out[0] if route == "sphere_cluster" else out
    print(json.dumps({"rows": len(out) if isinstance(out, np.ndarray) else out.dimension}))
except MemoryError as e:
    print(json.dumps({"memory": str(e)}))
"""


def plan_bytes(lmax):
    m = 2 * lmax * (lmax + 2)
    return 8 * (m * m + 1) + 96 * sum((2 * l + 1) * (2 * q + 1) * (2 * min(l, q) + 1)
                                      for l in range(1, lmax + 1) for q in range(1, lmax + 1))


def counted(route, lmax, spheres=2):
    """The plan, and the five dense matrices of the routes that form C."""
    n = spheres * 2 * lmax * (lmax + 2)
    return plan_bytes(lmax) + (0 if route == "IterativeSphereCluster" else 80 * n * n)


def run(route, lmax, count=2, limit=LIMIT):
    """The child's report; it must end by itself, with no signal."""
    r = subprocess.run([sys.executable, "-P", "-c", CHILD, json.dumps([route, lmax, count, limit])],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def refused_bytes(report):
    text = report.get("memory")
    assert text is not None and re.fullmatch(r"cannot allocate \d+ bytes", text), report
    return int(text.split()[2])


def assert_counted(route, n, expected):
    assert expected <= n <= expected + SLACK.get(route, 0), (n, expected)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's shadow memory does not fit an address-space limit")
@pytest.mark.parametrize("route, count, rows", [(r, 2, 60) for r in SPHERE_ROUTES] +
                         [("cylindrical_particle_cluster", 3, 3)])
def test_small_clusters_build_under_the_limit(route, count, rows):
    assert run(route, 3, count) == {"rows": rows}


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's shadow memory does not fit an address-space limit")
@pytest.mark.parametrize("route", SPHERE_ROUTES)
def test_plan_beyond_the_address_space_is_refused_with_its_count(route):
    # lmax 36: counted at 7.2 GB (with the matrices of two spheres 9.6 GB),
    # built in about 4.6 GB: the heap refuses it under the limit.
    n = refused_bytes(run(route, 36))
    expected = counted(route, 36)
    assert_counted(route, n, expected if expected > PHYSICAL else plan_bytes(36))


@pytest.mark.parametrize("route", SPHERE_ROUTES)
def test_plan_beyond_physical_memory_is_refused_before_building(route):
    lmax = next((l for l in range(1, 129) if counted(route, l) > PHYSICAL + (1 << 20)), None)
    if lmax is None:
        pytest.skip("this machine holds the plan of lmax 128")
    inputs = 16 * (2 * lmax * (lmax + 2)) ** 2 * 4  # the local blocks and their copies
    n = refused_bytes(run(route, lmax, limit=0 if UNDER_ASAN else LIMIT + inputs))
    assert_counted(route, n, counted(route, lmax))


def test_cylinder_coupling_table_beyond_physical_memory_is_refused():
    # One mode per cylinder: a distinct coupling for every pair, which the
    # table counts beside its pair numbers (4 bytes a pair) and the five
    # dense matrices (80 bytes a pair).
    p = int((PHYSICAL / 84) ** 0.5) + 1
    n = refused_bytes(run("cylindrical_particle_cluster", 0, p, limit=0 if UNDER_ASAN else LIMIT))
    assert n > 84 * p * p
