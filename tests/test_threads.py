"""Thread budget, worker pools, fork generations and the runtime functions.

The budget's default is computed once per process, and pools live for the
process, so every case that depends on them runs in a fresh interpreter.
Parallel work comes from the test-only module ``_threads_probe``, which runs
elements as the ufunc loops do; it has its own copy of the pool state and
its own thread-control functions (the module's rows).
"""
import ctypes
import importlib.machinery
import inspect
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import nuvrel_rs._native as native_module

PKG_DIR = os.path.dirname(os.path.dirname(native_module.__file__))
AVAILABLE = len(os.sched_getaffinity(0))
N, P, O = "NUVREL_RS_NUM_THREADS", "NUVREL_RS_POOL_THREADS", "OMP_NUM_THREADS"
KEYS = ["threads", "source", "available", "pool_threads", "forked", "diagnostics", "environment"]


def run_python(code, env=None, timeout=60):
    """Runs code in a fresh interpreter (no thread variables inherited) and
    returns the JSON value of its last output line."""
    full_env = {k: v for k, v in os.environ.items() if k not in (N, P, O)}
    full_env.update(env or {})
    full_env["PYTHONPATH"] = PKG_DIR
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, cwd=PKG_DIR,
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def oversubscribed(who, threads):
    return (f"{who} requests {threads} threads but this process may use {AVAILABLE} CPUs; "
            "oversubscription slows dense linear algebra")


def ignored(var, literal):
    return f"ignored {var}={literal}: expected a positive integer"


def from_variable(var, threads):
    """Diagnostics of a budget that a variable supplied."""
    if threads > AVAILABLE:
        return [oversubscribed(var, threads)]
    if var == O and threads < AVAILABLE:
        return [f"OMP_NUM_THREADS limits nuvrel-rs to {threads} of {AVAILABLE} CPUs; "
                "set NUVREL_RS_NUM_THREADS or call set_num_threads to override"]
    return []


DEFAULT = (AVAILABLE, "available_parallelism", [])

# (environment, threads, source, diagnostics)
ENV_CASES = [
    ({}, *DEFAULT),
    ({N: " +8 "}, 8, N, from_variable(N, 8)),
    ({N: "0", P: "3"}, 3, P, from_variable(P, 3)),
    ({N: "", O: "4,2"}, 4, O, from_variable(O, 4)),
    ({N: "  ", P: "2"}, 2, P, from_variable(P, 2)),
    ({N: "-4"}, AVAILABLE, "available_parallelism", [ignored(N, '"-4"')]),
    ({N: "+"}, AVAILABLE, "available_parallelism", [ignored(N, '"+"')]),
    ({N: "8.0", O: "2"}, 2, O, [ignored(N, '"8.0"')] + from_variable(O, 2)),
    ({N: "18446744073709551616"}, AVAILABLE, "available_parallelism", [ignored(N, '"18446744073709551616"')]),
    ({N: "4\t2"}, AVAILABLE, "available_parallelism", [ignored(N, '"4\\t2"')]),
    ({O: "4,2"}, 4, O, from_variable(O, 4)),
    ({O: ",4"}, *DEFAULT),
    ({P: "70000"}, 65535, P, [oversubscribed(P, 65535)]),
    ({N: "\udcff", P: "5"}, 5, P, from_variable(P, 5)),  # not UTF-8: skipped silently
]

REPORT = """
    import ctypes, json, os
    import nuvrel_rs._native as m
    export = ctypes.CDLL(m.__file__).nuvrel_rs_num_threads
    export.restype, export.argtypes = ctypes.c_uint64, []
    info = m.thread_info()
    workers = [t for t in os.listdir("/proc/self/task")
               if open(f"/proc/self/task/{t}/comm").read().startswith("nuvrel-")]
    print(json.dumps({"info": info, "keys": list(info), "export": export(), "workers": len(workers)}))
"""


def test_environment_table():
    with ThreadPoolExecutor(max_workers=8) as ex:
        reports = list(ex.map(lambda case: run_python(REPORT, case[0]), ENV_CASES))
    for (env, threads, source, diagnostics), rep in zip(ENV_CASES, reports):
        info = rep["info"]
        assert rep["keys"] == KEYS, env
        assert (info["threads"], info["source"], info["diagnostics"]) == (threads, source, diagnostics), env
        assert info["available"] == AVAILABLE
        assert info["environment"] == [N, P, O]
        # A fresh process: no pool yet, and asking does not start one.
        assert info["pool_threads"] is None and info["forked"] is False and rep["workers"] == 0
        assert rep["export"] == threads, env


@pytest.fixture
def native(native):
    yield native
    native.set_num_threads(None)


def test_set_num_threads(native):
    export = ctypes.CDLL(native.__file__).nuvrel_rs_num_threads
    export.restype, export.argtypes = ctypes.c_uint64, []
    default = native.thread_info()
    for value, threads in [(70000, 65535), (2, 2), (True, 1), (3, 3)]:
        native.set_num_threads(value)
        info = native.thread_info()
        assert (info["threads"], info["source"]) == (threads, "set_num_threads")
        extra = [oversubscribed("set_num_threads", threads)] if threads > AVAILABLE else []
        assert info["diagnostics"] == default["diagnostics"] + extra
        assert export() == threads
    for restore in (None, 0, False):
        native.set_num_threads(5)
        native.set_num_threads(restore)
        assert native.thread_info() == default
    native.set_num_threads(threads=4)
    assert native.thread_info()["threads"] == 4


@pytest.mark.parametrize("bad, exc", [(-1, OverflowError), (2**64, OverflowError), (2.0, TypeError),
                                      ("3", TypeError), (object(), TypeError)])
def test_set_num_threads_rejects(native, bad, exc):
    native.set_num_threads(6)
    with pytest.raises(exc) as info:
        native.set_num_threads(bad)
    assert info.value.__notes__ == ["while processing 'threads'"]
    assert native.thread_info()["threads"] == 6


def test_runtime_rows(native):
    names = native.__all__
    assert names[names.index("after_fork"):][:3] == ["after_fork", "set_num_threads", "thread_info"]
    tail = ["build_profile", "_fallback_pool_unused_for_tests", "_run_flushing_for_tests"]
    assert [n for n in names if n in tail] == tail
    for name, params in [("set_num_threads", "(threads)"), ("thread_info", "()"), ("after_fork", "()"),
                         ("build_profile", "()"), ("_fallback_pool_unused_for_tests", "()"),
                         ("_run_flushing_for_tests", "(work)")]:
        assert str(inspect.signature(getattr(native, name))) == params
    for name in ("thread_info", "after_fork", "build_profile"):
        with pytest.raises(TypeError):
            getattr(native, name)(1)
    with pytest.raises(TypeError):
        native.set_num_threads()
    # `make` builds the release profile.
    assert native.build_profile() == "release"


def test_run_flushing_for_tests(native):
    x = 5e-324
    assert native._run_flushing_for_tests(lambda: x * 1.0) == 0.0
    assert x * 1.0 == 5e-324
    # A native call inside keeps subnormals (DAZ would read kappa as 0).
    inside = native._run_flushing_for_tests(lambda: native.refractive_indices(0.0, 0.0, x))
    assert list(inside) == [-5e-324, 5e-324]
    assert native._run_flushing_for_tests(lambda: "result") == "result"

    def fail():
        raise KeyError("from work")

    with pytest.raises(KeyError, match="from work"):
        native._run_flushing_for_tests(fail)
    assert x * 1.0 == 5e-324


def test_fallback_pool_probe_and_after_fork():
    rep = run_python("""
        import json, os
        import nuvrel_rs._native as m
        probes = [m._fallback_pool_unused_for_tests() for _ in range(3)]
        before = m.thread_info()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the package registered after_fork for the child
            os.write(w, json.dumps(m.thread_info()).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        child = json.loads(os.read(r, 65536))
        m.after_fork()
        print(json.dumps({"probes": probes, "before": before, "child": child, "after": m.thread_info()}))
    """)
    assert rep["probes"] == [True, False, False]
    assert rep["before"]["forked"] is False
    for key in ("child", "after"):
        assert rep[key]["forked"] is True and rep[key]["pool_threads"] is None


# ---- Parallel work through the probe module ----------------------------------

PROBE_HELPERS = """
    import json, os, sys, threading
    import _threads_probe as p

    def workers():
        names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
        return sorted(n for n in names if n.startswith("nuvrel-"))

    def check_work(n=20000, spin=20, value=1.5):
        values, idx = p.work([value] * n, spin)
        assert values == [value * 1.0] * n
        return sorted(set(idx))

    # Runs work until a pool worker, not only the caller, took a chunk: on
    # one CPU the caller may finish alone before a worker wakes.
    def workers_join_in():
        for _ in range(50):
            used = check_work(20000, 200)
            if max(used) >= 0:
                return used
        return used
"""


def run_probe(code, timeout=60):
    if importlib.machinery.PathFinder.find_spec("_threads_probe", [PKG_DIR]) is None:
        pytest.skip("_threads_probe is a test-only module of the build tree (make test), absent from an installed wheel")
    return run_python(textwrap.dedent(PROBE_HELPERS) + textwrap.dedent(code), timeout=timeout)


def test_pool_before_and_after_parallel_work():
    rep = run_probe("""
        p.set_num_threads(4)
        before = (p.thread_info()["pool_threads"], workers())
        used = workers_join_in()
        try:
            p.work([1.0] * 5000 + [-1.0] + [1.0] * 30000 + [-2.0])
            error = None
        except ValueError as e:
            error = str(e)
        print(json.dumps({"before": before, "used": used, "after": p.thread_info()["pool_threads"],
                          "names": workers(), "error": error}))
    """)
    assert rep["before"] == [None, []]
    assert rep["after"] == 4
    assert rep["names"] == ["nuvrel-0", "nuvrel-1", "nuvrel-2", "nuvrel-3"]
    # Elements ran on the calling thread (-1) and on named workers.
    assert set(rep["used"]) <= {-1, 0, 1, 2, 3} and max(rep["used"]) >= 0
    assert rep["error"] == "negative value at index 5000"


def test_two_budgets_share_two_pools_and_a_third_releases_the_oldest():
    rep = run_probe("""
        steps = []
        for budget in (4, 2, 4, 2, 3):
            p.set_num_threads(budget)
            check_work(2000, 0)
            steps.append([p.thread_info()["pool_threads"], workers()])
        print(json.dumps(steps))
    """)
    pools = [s[0] for s in rep]
    counts = [len(s[1]) for s in rep]
    assert pools == [4, 2, 4, 2, 3]
    assert counts == [4, 6, 6, 6, 5]
    assert rep[-1][1] == ["nuvrel-0", "nuvrel-0", "nuvrel-1", "nuvrel-1", "nuvrel-2"]


def test_workers_keep_subnormals_while_the_caller_flushes():
    rep = run_probe("""
        p.set_num_threads(4)
        x = 5e-324
        for _ in range(50):
            values, idx = p._run_flushing_for_tests(lambda: p.work([x] * 20000, 200))
            if max(idx) >= 0:
                break
        print(json.dumps({"kept": all(v == 5e-324 for v in values), "workers": max(idx) >= 0,
                          "caller_flushes_again": p._run_flushing_for_tests(lambda: x * 1.0)}))
    """)
    assert rep == {"kept": True, "workers": True, "caller_flushes_again": 0.0}


@pytest.mark.parametrize("register", [False, True])
def test_forked_child_builds_its_own_pool(register):
    rep = run_probe(f"""
        p.set_num_threads(3)
        check_work()
        if {register}:
            os.register_at_fork(after_in_child=p.after_fork)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            first = p.thread_info()
            used = workers_join_in()
            os.write(w, json.dumps([first, p.thread_info(), workers(), used]).encode())
            sys.exit(0)  # a normal exit: nothing of the parent's pool may be joined
        _, status = os.waitpid(pid, 0)
        print(json.dumps({{"status": status, "child": json.loads(os.read(r, 65536)),
                          "parent": p.thread_info()}}))
    """)
    assert rep["status"] == 0
    first, after, names, used = rep["child"]
    assert first["forked"] is True and first["pool_threads"] is None
    assert after["forked"] is True and after["pool_threads"] == 3
    assert names == ["nuvrel-0", "nuvrel-1", "nuvrel-2"] and max(used) >= 0
    assert rep["parent"]["forked"] is False and rep["parent"]["pool_threads"] == 3


# gcc 12's AddressSanitizer keeps its allocator's locks across fork: a child's
# first allocation can wait forever on a lock that a parent thread held.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's allocator is not fork-safe while other threads allocate")
def test_fork_while_other_threads_run_parallel_work():
    # The parent's pools and their locks are busy at the moment of fork; each
    # child must neither wait on them nor use their threads.
    rep = run_probe("""
        p.set_num_threads(3)
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                check_work(20000, 5)

        threads = [threading.Thread(target=busy) for _ in range(3)]
        for t in threads:
            t.start()
        statuses = []
        for k in range(12):
            pid = os.fork()
            if pid == 0:
                p.set_num_threads(2 + k % 2)
                check_work(5000, 0)
                os._exit(0 if p.thread_info()["pool_threads"] == 2 + k % 2 else 3)
            statuses.append(os.waitpid(pid, 0)[1])
        stop.set()
        for t in threads:
            t.join(30)
        print(json.dumps(statuses))
    """, timeout=60)
    assert rep == [0] * 12


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's allocator is not fork-safe while other threads allocate")
def test_fork_while_other_threads_run_dense_kernels():
    # OpenBLAS hands out its work buffers under a lock of its own: a child
    # forked while a parent thread held it would wait on it in its first
    # solve. Each child here must finish its solve while the parent's threads
    # keep the kernels busy (solve at n = 700, eig) through every fork.
    rep = run_python("""
        import json, os, signal, threading, time
        import numpy as np
        import nuvrel_rs._native as native

        rng = np.random.default_rng(7)
        def matrix(n, k):
            return rng.standard_normal((n, k)) + 1j * rng.standard_normal((n, k))
        big, rhs, square, small = matrix(700, 700), matrix(700, 3), matrix(200, 200), matrix(500, 500)
        stop = threading.Event()

        def busy(k):
            while not stop.is_set():
                native.eig(square) if k == 2 else native.solve(big, rhs)

        threads = [threading.Thread(target=busy, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        outcomes = {"done": 0, "failed": 0, "hung": 0}
        for _ in range(200):
            pid = os.fork()
            if pid == 0:
                native.set_num_threads(1)
                x = native.solve(small, rhs[:500])[0]
                os._exit(0 if np.allclose(small @ x, rhs[:500], rtol=0, atol=1e-9) else 3)
            deadline = time.monotonic() + 30
            while not (done := os.waitpid(pid, os.WNOHANG))[0]:
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    outcomes["hung"] += 1
                    break
                time.sleep(0.0005)
            else:
                outcomes["done" if done[1] == 0 else "failed"] += 1
        stop.set()
        for t in threads:
            t.join(60)
        print(json.dumps(outcomes))
    """, timeout=600)
    assert rep == {"done": 200, "failed": 0, "hung": 0}


def test_sixty_four_generations_of_forks():
    rep = run_probe("""
        import tempfile
        p.set_num_threads(2)
        os.register_at_fork(after_in_child=p.after_fork)
        log = tempfile.mktemp()
        top = os.getpid()
        for depth in range(66):  # each level forks the next
            before = p.thread_info()
            check_work(2000, 0)
            row = [depth, before["forked"], before["pool_threads"], p.thread_info()["pool_threads"], len(workers())]
            with open(log, "a") as f:
                f.write(json.dumps(row) + "\\n")
            if depth == 65:
                os._exit(0)
            pid = os.fork()
            if pid:
                _, status = os.waitpid(pid, 0)
                if os.getpid() != top:
                    os._exit(0 if status == 0 else 1)
                rows = [json.loads(line) for line in open(log)]
                os.unlink(log)
                print(json.dumps({"status": status, "rows": rows}))
                break
    """, timeout=120)
    assert rep["status"] == 0
    assert [r[0] for r in rep["rows"]] == list(range(66))
    for depth, forked, before, after, count in rep["rows"]:
        assert forked is (depth > 0)
        assert before is None
        # From generation 64 on, pools are built per region and not kept.
        assert after == (2 if depth < 64 else None), depth
        assert count == (2 if depth < 64 else 0), depth


def test_many_python_threads_submit_while_the_budget_changes():
    rep = run_probe("""
        stop = threading.Event()
        failures = []

        def change():
            k = 0
            while not stop.is_set():
                p.set_num_threads(1 + k % 6)
                k += 1
                stop.wait(0.0005)

        def submit(t):
            try:
                for r in range(30):
                    n = 3000 + 101 * t + r
                    data = [float(i % 97) for i in range(n)]
                    if r % 4 == 0:
                        bad = n // 2 + t
                        data[bad] = data[n - 1] = -1.0
                        try:
                            p.work(data)
                            failures.append("no error")
                        except ValueError as e:
                            if str(e) != f"negative value at index {bad}":
                                failures.append(str(e))
                    elif p.work(data)[0] != data:
                        failures.append("wrong values")
            except BaseException as e:
                failures.append(repr(e))

        changer = threading.Thread(target=change)
        changer.start()
        subs = [threading.Thread(target=submit, args=(t,)) for t in range(8)]
        for s in subs:
            s.start()
        for s in subs:
            s.join(60)
        stop.set()
        changer.join(10)
        print(json.dumps({"hung": any(s.is_alive() for s in subs), "failures": failures}))
    """, timeout=90)
    assert rep == {"hung": False, "failures": []}


def test_a_refused_pool_is_remembered_until_the_budget_is_set_again():
    # As the system's thread limits do for set_num_threads(10**6): threads
    # are refused after 5 more, so neither the pool of 1000 nor the fallback
    # pool can be built, and the work runs on the calling thread.
    rep = run_probe("""
        p.set_num_threads(1000)
        p.limit_threads(5)
        used = check_work(20000, 0)
        p.limit_threads(100)
        for _ in range(3):
            used += check_work(20000, 0)
        untouched = p.limit_threads(100)
        refused, during = p.thread_info(), workers()
        p.set_num_threads(4)
        check_work(20000, 0)
        print(json.dumps({"used": sorted(set(used)), "untouched": untouched, "refused": refused, "during": during,
                          "after": p.thread_info(), "left": p.limit_threads(-1)}))
    """)
    refused, after = rep["refused"], rep["after"]
    assert rep["used"] == [-1] and rep["during"] == []
    # Not tried again once threads are allowed, until the budget is set again.
    assert rep["untouched"] == 100 and rep["left"] == 96
    assert refused["pool_threads"] is None and refused["threads"] == 1000
    assert refused["diagnostics"] == [oversubscribed("set_num_threads", 1000),
                                      "the system refused a thread for a pool of 1000 threads; parallel work "
                                      "runs on fewer threads until the thread budget is set again"]
    assert after["pool_threads"] == 4
    assert after["diagnostics"] == ([oversubscribed("set_num_threads", 4)] if AVAILABLE < 4 else [])


def test_after_fork_without_a_fork_releases_earlier_pools():
    # Each after_fork moves to a new slot; the pools of the slots left behind
    # stop once no region uses them, also while other threads keep working.
    rep = run_probe("""
        p.set_num_threads(2)
        stop = threading.Event()
        failures = []

        def busy():
            while not stop.is_set():
                try:
                    check_work(5000, 0)
                except BaseException as e:
                    failures.append(repr(e))

        t = threading.Thread(target=busy)
        t.start()
        counts = []
        for _ in range(40):
            p.after_fork()
            check_work(2000, 0)
        stop.set()
        t.join(30)
        for _ in range(30):
            p.after_fork()
            check_work(2000, 0)
            counts.append(len(workers()))
        print(json.dumps({"counts": counts, "failures": failures, "info": p.thread_info()}))
    """, timeout=120)
    assert rep["failures"] == []
    # Generations 41 to 63 keep exactly their own pool; from 64 on no pool is kept.
    assert rep["counts"] == [2] * 23 + [0] * 7
    assert rep["info"]["forked"] is True and rep["info"]["pool_threads"] is None
