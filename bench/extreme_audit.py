"""Audit of every name of the module at arguments of extreme scale.

Two steps:
  harvest - runs the test suite with every function, ufunc and constructible
            class of the module wrapped, and keeps up to --per-name distinct
            calls of each, with the pushforward and pullback calls made on
            the contexts they return (pickled, --calls, by default under
            build/);
  hash    - runs each harvested call whose arguments lie within [1e-150,
            1e150] (or are 0) as it stands, with its harvested derivative
            calls, and prints one digest of every number (and error text)
            each name returns, to show that a change leaves ordinary inputs
            bit for bit as they were;
  run     - replays each harvested call with every floating argument scaled
            by 1e300, 1e-300, 1e154 or 1e-154 at once, and with one floating
            argument (a scalar, a whole array or one entry of a small array)
            moved to an extreme:
            multiplied by 1e300, 1e-300, 1e154, 1e-154, set to +-1e308,
            1e-310 or 5e-324 (a zero is replaced by the same magnitudes).
A replay passes if it raises (any exception) or returns only finite numbers;
a finite input that returns NaN or inf as success is a failure. The outputs
looked at are the numbers in what the call returns (arrays, scalars, nested
tuples and lists) and, for a record, what its context's harvested
pushforward or pullback returns at the moved arguments (with the harvested
tangent or cotangent). Each name runs in a worker process under a time
limit (a crash or a hang is reported as such).
Run:
  PYTHONPATH=build/release/pkg python3 bench/extreme_audit.py harvest
  PYTHONPATH=build/release/pkg python3 bench/extreme_audit.py hash > before.txt
  PYTHONPATH=build/release/pkg python3 bench/extreme_audit.py run [--names a,b] [--show 3]
Prints per name: replays, failures, and the first failing calls.
"""
import argparse
import cmath
import hashlib
import math
import multiprocessing as mproc
import os
import pickle
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
DEFAULT_CALLS = os.path.join(ROOT, "build", "extreme_audit_calls.pkl")
SCALES = (1e300, 1e-300, 1e154, 1e-154)
VALUES = (1e308, -1e308, 1e-310, 5e-324)
SMALL_ARRAY = 12


# ---------------------------------------------------------------- harvest

def _unwrap(obj):
    if isinstance(obj, _ContextProxy):
        return obj._target
    if isinstance(obj, tuple):
        return tuple(_unwrap(v) for v in obj)
    if isinstance(obj, list):
        return [_unwrap(v) for v in obj]
    return obj


def _is_context(obj):
    return type(obj).__name__.endswith("Context") and hasattr(obj, "pushforward")


class _ContextProxy:
    """A context returned by a harvested call: keeps its derivative calls."""

    def __init__(self, target, name, blob, store, limit):
        self._target, self._name, self._blob, self._store, self._limit = target, name, blob, store, limit

    def __getattr__(self, attr):
        method = getattr(self._target, attr)
        if attr not in ("pushforward", "pullback"):
            return method

        def record(*args):
            calls = self._store.setdefault("derivatives", {}).setdefault(self._name, [])
            if len(calls) < self._limit:
                try:
                    calls.append((self._blob, attr, pickle.dumps(args)))
                except Exception:
                    pass
            return method(*args)
        return record


class _Recorder:
    """Wraps one callable of the module; keeps distinct picklable calls."""

    def __init__(self, name, target, store, limit):
        self._name, self._target, self._store, self._limit = name, target, store, limit
        self._seen = set()

    def __getattr__(self, attr):
        return getattr(self._target, attr)

    def __call__(self, *args, **kwargs):
        args, kwargs = _unwrap(args), {k: _unwrap(v) for k, v in kwargs.items()}
        calls = self._store.setdefault(self._name, [])
        blob = None
        if "where" not in kwargs and "out" not in kwargs:
            try:
                blob = pickle.dumps((args, kwargs))
            except Exception:
                blob = None
            if blob is not None and len(blob) >= 200_000:
                blob = None
        if blob is not None and len(calls) < self._limit:
            key = hashlib.sha1(blob).digest()
            if key not in self._seen:
                self._seen.add(key)
                calls.append(blob)
        out = self._target(*args, **kwargs)
        if blob is not None and isinstance(out, tuple) and any(_is_context(v) for v in out):
            out = tuple(_ContextProxy(v, self._name, blob, self._store, self._limit) if _is_context(v) else v
                        for v in out)
        return out


class HarvestPlugin:
    def __init__(self, limit):
        self.limit, self.store = limit, {}

    def pytest_configure(self, config):
        import nuvrel_rs._native as native
        for name in native.__all__:
            obj = getattr(native, name)
            if isinstance(obj, type):
                flags = getattr(obj, "__flags__", 0)
                if flags & (1 << 7):  # Py_TPFLAGS_DISALLOW_INSTANTIATION
                    continue
            if callable(obj):
                setattr(native, name, _Recorder(name, obj, self.store, self.limit))


def harvest(args):
    import pytest
    plugin = HarvestPlugin(args.per_name)
    pytest.main(["-q", "-p", "no:cacheprovider", "--no-header", "-o", "addopts=",
                 os.path.join(ROOT, "tests")], plugins=[plugin])
    with open(args.calls, "wb") as f:
        pickle.dump(plugin.store, f)
    import nuvrel_rs._native as native
    missing = [n for n in native.__all__ if n not in plugin.store]
    derivatives = plugin.store.get("derivatives", {})
    print(f"harvested {sum(len(v) for k, v in plugin.store.items() if k != 'derivatives')} calls of "
          f"{len(plugin.store) - 1} names and {sum(map(len, derivatives.values()))} derivative calls of "
          f"{len(derivatives)} records into {args.calls}")
    print("without a call:", " ".join(missing))


# ---------------------------------------------------------------- replay

def _moves(x):
    """Extreme replacements of one floating or complex number x."""
    out = []
    mag = max(abs(x.real), abs(x.imag)) if isinstance(x, complex) else abs(x)
    for s in SCALES:
        out.append(x * s if mag else type(x)(s))
    for v in VALUES:
        if mag:
            out.append(type(x)(v * (x / mag)) if isinstance(x, complex) else math.copysign(v, x) * (1 if v > 0 else -1))
        else:
            out.append(type(x)(v))
    return out


def _leaves(obj, path=()):
    """Paths to the floating leaves of a nested argument (arrays count whole and per entry)."""
    if isinstance(obj, bool) or obj is None:
        return
    if isinstance(obj, (float, complex)) or (isinstance(obj, np.generic) and np.issubdtype(obj.dtype, np.inexact)):
        yield path, "scalar"
    elif isinstance(obj, np.ndarray) and np.issubdtype(obj.dtype, np.inexact) and obj.size:
        yield path, "array"
        if obj.size <= SMALL_ARRAY:
            for idx in np.ndindex(obj.shape):
                yield path + (idx,), "entry"
        else:
            yield path + (np.unravel_index(0, obj.shape),), "entry"
    elif isinstance(obj, (list, tuple)):
        if obj and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in obj) \
                and any(isinstance(v, float) for v in obj):
            yield path, "list"
        for i, v in enumerate(obj):
            if isinstance(v, (list, tuple, np.ndarray, float, complex, np.generic)):
                yield from _leaves(v, path + (i,))
    elif isinstance(obj, dict):
        for k, v in obj.items():
            yield from _leaves(v, path + (k,))


def _get(obj, path):
    for p in path:
        obj = obj[p]
    return obj


def _set(obj, path, value):
    """A copy of obj with the leaf at path replaced (tuples rebuilt, arrays copied)."""
    if not path:
        return value
    head, rest = path[0], path[1:]
    if isinstance(obj, np.ndarray) and isinstance(head, tuple):
        a = obj.copy()
        a[head] = value
        return a
    if isinstance(obj, tuple):
        items = list(obj)
        items[head] = _set(obj[head], rest, value)
        return tuple(items)
    if isinstance(obj, list):
        items = list(obj)
        items[head] = _set(obj[head], rest, value)
        return items
    if isinstance(obj, dict):
        d = dict(obj)
        d[head] = _set(obj[head], rest, value)
        return d
    raise TypeError(type(obj))


def _scale_all(obj, s):
    """obj with every floating number in it multiplied by s."""
    if isinstance(obj, bool) or obj is None:
        return obj
    if isinstance(obj, (float, complex)) or (isinstance(obj, np.generic) and np.issubdtype(obj.dtype, np.inexact)):
        return obj * s
    if isinstance(obj, np.ndarray) and np.issubdtype(obj.dtype, np.inexact):
        return obj * s
    if isinstance(obj, tuple):
        return tuple(_scale_all(v, s) for v in obj)
    if isinstance(obj, list):
        return [_scale_all(v, s) for v in obj]
    if isinstance(obj, dict):
        return {k: _scale_all(v, s) for k, v in obj.items()}
    return obj


def variants(args, kwargs):
    root = (args, kwargs)
    # Every floating argument at once (wavenumber and position together, say).
    for s in SCALES:
        yield ("all",), f"*{s:g}", _scale_all(root, s)
    for path, kind in _leaves(root):
        leaf = _get(root, path)
        if kind == "array":
            for s in SCALES:
                yield path, f"*{s:g}", _set(root, path, leaf * s)
            for v in (1e308, 5e-324):
                yield path, f"={v:g}", _set(root, path, np.where(leaf == 0, v, np.sign(leaf) * v).astype(leaf.dtype)
                                                  if not np.iscomplexobj(leaf)
                                                  else np.where(leaf == 0, v, v * (leaf / np.where(leaf == 0, 1, abs(leaf)))))
        elif kind == "list":
            for s in SCALES:
                yield path, f"*{s:g}", _set(root, path, [v * s if isinstance(v, float) else v for v in leaf])
        else:
            x = leaf.item() if isinstance(leaf, np.generic) else leaf
            for m in _moves(x):
                yield path, f"={m!r}", _set(root, path, m)


def _numbers(obj, depth=0):
    """Every number in a result (arrays, scalars, nested tuples and lists)."""
    if depth > 6:
        return
    if isinstance(obj, bool):
        return
    if isinstance(obj, (int, float, complex)):
        yield obj
    elif isinstance(obj, np.ndarray):
        if np.issubdtype(obj.dtype, np.number):
            yield obj
    elif isinstance(obj, np.generic):
        yield obj
    elif isinstance(obj, (list, tuple)):
        for v in obj:
            yield from _numbers(v, depth + 1)
    elif isinstance(obj, dict):
        for v in obj.values():
            yield from _numbers(v, depth + 1)


def _finite(obj):
    """Whether every number in a result (or in the arguments of a call) is finite."""
    for x in _numbers(obj):
        try:
            if not np.all(np.isfinite(x)):
                return False
        except TypeError:
            pass
    return True


def _short(x, width=160):
    r = np.array2string(x, threshold=6, edgeitems=2) if isinstance(x, np.ndarray) else repr(x)
    r = " ".join(r.split())
    return r if len(r) <= width else r[:width] + "..."


def _replays(fn, blob, floating):
    """(path, move, args, kwargs) of a harvested call as it stands and of each of its variants."""
    args, kwargs = pickle.loads(blob)
    args = tuple(float(a) if i < len(floating) and floating[i] and type(a) is int else a
                 for i, a in enumerate(args))
    if not _finite((args, kwargs)):
        return
    yield (), "as harvested", args, kwargs
    for path, move, (a, k) in variants(args, kwargs):
        if _finite((a, k)):
            yield path, move, a, k


def audit_name(name, blobs, derivatives, show, queue):
    import warnings
    warnings.simplefilter("ignore")
    np.seterr(all="ignore")
    import nuvrel_rs._native as native
    fn = getattr(native, name)
    # a ufunc casts integers to its floating inputs: move those too
    floating = [t in "dD" for t in fn.types[0].split("->")[0]] if isinstance(fn, np.ufunc) else []
    count, failures = 0, []
    for blob in blobs:
        for path, move, a, k in _replays(fn, blob, floating):
            count += 1
            try:
                out = fn(*a, **k)
            except Exception:
                continue
            if not _finite(out):
                failures.append((name, path, move, a, k, out))
    # The derivatives of a record at the same moves, with the tangent or
    # cotangent of the harvested call.
    for blob, method, margs in derivatives:
        margs = pickle.loads(margs)
        for path, move, a, k in _replays(fn, blob, floating):
            try:
                ctx = next(v for v in fn(*a, **k) if _is_context(v))
                out = getattr(ctx, method)(*margs)
            except Exception:
                continue
            count += 1
            if not _finite(out):
                failures.append((f"{name}(...).{method}", path, move, a, k, out))
    lines = []
    for f in failures[:show]:
        what, path, move, a, k, out = f
        lines.append(f"    arg{list(path)} {move}: {what} of {name}({', '.join(_short(v) for v in a)}"
                     + (f", **{k}" if k else "") + f") -> {_short(out)}")
    queue.put((name, count, len(failures), lines))


def run(args):
    with open(args.calls, "rb") as f:
        store = pickle.load(f)
    derivatives = store.pop("derivatives", {})
    names = args.names.split(",") if args.names else sorted(store)
    ctx = mproc.get_context("fork")
    total_fail = total_count = 0
    for name in names:
        blobs = store.get(name, [])[: args.calls_per_name]
        if not blobs:
            print(f"{name:36s} no harvested call")
            continue
        queue = ctx.Queue()
        derivs = derivatives.get(name, [])[: args.derivatives_per_name]
        p = ctx.Process(target=audit_name, args=(name, blobs, derivs, args.show, queue))
        p.start()
        p.join(args.timeout)
        if p.is_alive():
            p.kill()
            p.join()
            print(f"{name:36s} TIMEOUT after {args.timeout}s")
            continue
        if queue.empty():
            print(f"{name:36s} CRASH exit code {p.exitcode}")
            continue
        name, count, nfail, lines = queue.get()
        total_fail += nfail
        total_count += count
        if nfail or args.verbose:
            print(f"{name:36s} replays {count:6d} failures {nfail}")
            for line in lines:
                print(line)
        sys.stdout.flush()
    print(f"replays: {total_count}, failures: {total_fail}")


def _digest_into(h, obj, depth=0):
    if depth > 6:
        return
    if isinstance(obj, np.ndarray) and np.issubdtype(obj.dtype, np.number):
        h.update(str(obj.dtype).encode() + str(obj.shape).encode())
        h.update(np.ascontiguousarray(obj).tobytes())
    elif isinstance(obj, (bool, int, float, complex, np.generic, str, bytes)):
        h.update(repr(obj).encode())
    elif isinstance(obj, (list, tuple)):
        h.update(b"[")
        for v in obj:
            _digest_into(h, v, depth + 1)
        h.update(b"]")
    else:
        h.update(type(obj).__name__.encode())


def _ordinary(obj):
    """Whether every floating number in the arguments lies in [1e-150, 1e150] or is 0."""
    for x in _numbers(obj):
        try:
            a = np.abs(np.asarray(x, dtype=complex))
        except (TypeError, ValueError):
            continue
        if np.any((a > 1e150) | ((a < 1e-150) & (a > 0))):
            return False
    return True


def digest(args):
    import warnings
    warnings.simplefilter("ignore")
    np.seterr(all="ignore")
    import nuvrel_rs._native as native
    with open(args.calls, "rb") as f:
        store = pickle.load(f)
    derivatives = store.pop("derivatives", {})
    names = args.names.split(",") if args.names else sorted(store)
    total = hashlib.sha256()
    for name in names:
        if not hasattr(native, name) or name.startswith("_"):
            continue
        fn = getattr(native, name)
        h = hashlib.sha256()
        for blob in store.get(name, [])[: args.calls_per_name]:
            a, k = pickle.loads(blob)
            if not _ordinary((a, k)):
                continue
            try:
                out = fn(*a, **k)
            except Exception as e:  # the text of an error counts as its value
                out = f"{type(e).__name__}: {e}"
            _digest_into(h, out)
        for blob, method, margs in derivatives.get(name, [])[: args.derivatives_per_name]:
            a, k = pickle.loads(blob)
            margs = pickle.loads(margs)
            if not _ordinary((a, k, margs)):
                continue
            try:
                out = getattr(next(v for v in fn(*a, **k) if _is_context(v)), method)(*margs)
            except Exception as e:
                out = f"{type(e).__name__}: {e}"
            _digest_into(h, out)
        print(f"{name:36s} {h.hexdigest()[:16]}")
        total.update(h.digest())
    print(f"{'all':36s} {total.hexdigest()[:16]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("step", choices=["harvest", "hash", "run"])
    ap.add_argument("--calls", default=DEFAULT_CALLS)
    ap.add_argument("--per-name", type=int, default=24, help="calls kept per name (harvest)")
    ap.add_argument("--calls-per-name", type=int, default=24, help="calls replayed per name (run)")
    ap.add_argument("--derivatives-per-name", type=int, default=8,
                    help="harvested pushforward/pullback calls replayed per record (run)")
    ap.add_argument("--names", default="")
    ap.add_argument("--show", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    {"harvest": harvest, "hash": digest, "run": run}[args.step](args)


if __name__ == "__main__":
    main()
