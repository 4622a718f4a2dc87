"""A script that ends while daemon threads are inside module calls exits
cleanly: return code 0, nothing on stderr and its output complete.

At interpreter exit CPython ends a daemon thread that asks for the
interpreter lock back; a thread coming out of core work (or out of a ufunc
loop's error path) must then neither abort the process nor return into
Python. Every context family of tests/contexts.py (its entry call, then its
pullback), the spherical field, a recorded Bessel function and two ufuncs
(one on the pool, one refused) run in a child of their own, all children in
parallel.
"""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import nuvrel_rs._native as native_module
from contexts import CONTEXTS

PKG_DIR = os.path.dirname(os.path.dirname(native_module.__file__))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import nuvrel_rs._native as n

    X = np.linspace(0.1, 40.0, 200000)
    MODES = [(0, l, m, p) for l in (1, 2) for m in range(-l, l + 1) for p in (0, 1)]

    def refused(call):
        def run():
            try:
                call()
            except ValueError:
                return
            raise AssertionError("not refused")
        return run

    def pulled(make):
        def run():
            ctx, forms = make(n)
            w = forms[0][2]
            getattr(ctx, forms[0][1])(*(w if isinstance(w, tuple) else (w,)))
        return run

    EXTRA = {
        "spherical_jn": lambda: n.spherical_jn(3, X),
        "lpmv-refused": refused(lambda: n.lpmv(0, 200, np.cos(X))),
        "field": lambda: n.field(MODES, [(0, 0, 0)], np.ones(len(MODES), complex), np.ones((500, 3)), (1.1, 1.1),
                                 False, True),
        "bessel_record": lambda: n.bessel_record(np.array([1.5]), np.linspace(1, 2, 4000) + 0.5j, "j", False, 0,
                                                 [4000], [4000])[1].pullback(np.ones(4000, complex)),
    }
    key = sys.argv[1]
    if key in EXTRA:
        call = EXTRA[key]
    else:
        from contexts import CONTEXTS
        call = pulled(CONTEXTS[key])
    call()  # it works before the threads start

    def loop():
        while True:
            call()

    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.2)
    print("ended", key)  # not flushed: lost if the process aborts
""")

EXTRA = ["spherical_jn", "lpmv-refused", "field", "bessel_record"]


def run_child(key):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PKG_DIR, TESTS_DIR]))
    r = subprocess.run([sys.executable, "-P", "-c", CHILD, key], env=env, cwd=PKG_DIR, capture_output=True,
                       text=True, timeout=120)
    return key, r.returncode, r.stdout, r.stderr


def test_daemon_threads_inside_calls_at_exit():
    keys = list(CONTEXTS) + EXTRA
    with ThreadPoolExecutor(max_workers=min(8, len(os.sched_getaffinity(0)))) as pool:
        results = list(pool.map(run_child, keys))
    failed = [(key, rc, out, err[-400:]) for key, rc, out, err in results
              if (rc, out, err) != (0, f"ended {key}\n", "")]
    assert not failed, failed
