"""pytest plugin: hashes every output of the module, test by test.

Loaded by tools/hash_outputs.py. Each function and ufunc of nuvrel_rs._native
is replaced by a wrapper that feeds what it returns (arrays bit for bit,
numbers, texts, the saved state of every context, the type and text of every
error) into a hash of the running test; the methods of every class (pushforward,
pullback, saved states) are replaced on the type by hashing wrappers too.
Every context's saved state is also restored and saved again, and a few
corrupted forms of it are restored, hashing the error each one raises.

What a wrapper cannot stand in for (identity checks, pickling, ufunc
attributes read through the type) fails the same way before and after a
change: the report keeps each test's outcome beside its hash.
"""

import ctypes
import hashlib
import json
import os
import threading

import numpy as np
import pytest

_lock = threading.Lock()
_current = {"id": None, "h": None, "calls": 0}
_results = {}


def _feed(h, obj, depth=0):
    if depth > 6:
        h.update(b"<deep>")
        return
    if isinstance(obj, np.ndarray):
        h.update(f"A{obj.dtype.str}{obj.shape}".encode())
        if obj.dtype.hasobject:
            for x in obj.ravel():
                _feed(h, x, depth + 1)
        else:
            h.update(np.ascontiguousarray(obj).tobytes())
    elif isinstance(obj, (bool, int, np.integer, np.bool_)):
        h.update(f"I{int(obj)}".encode())
    elif isinstance(obj, (float, np.floating)):
        h.update(b"F" + float(obj).hex().encode())
    elif isinstance(obj, (complex, np.complexfloating)):
        c = complex(obj)
        h.update(b"C" + c.real.hex().encode() + c.imag.hex().encode())
    elif isinstance(obj, (str, bytes)):
        h.update(b"S" + (obj.encode() if isinstance(obj, str) else obj))
    elif obj is None:
        h.update(b"N")
    elif isinstance(obj, (tuple, list)):
        h.update(f"T{len(obj)}".encode())
        for x in obj:
            _feed(h, x, depth + 1)
    elif isinstance(obj, dict):
        h.update(f"D{len(obj)}".encode())
        for k in sorted(obj, key=repr):
            _feed(h, k, depth + 1)
            _feed(h, obj[k], depth + 1)
    elif type(obj).__module__ == "nuvrel_rs._native":
        _feed_context(h, obj)
    else:
        h.update(("O" + type(obj).__name__).encode())


def _feed_context(h, ctx):
    cls = type(ctx)
    h.update(("X" + cls.__name__).encode())
    if not hasattr(cls, "_state"):
        return
    try:
        state = _originals[(cls, "_state")](ctx)
    except Exception as e:  # noqa: BLE001
        h.update(f"E{type(e).__name__}:{e}".encode())
        return
    _feed(h, state)
    # Round trip, then corrupted forms: each restores or raises the same way.
    raw = np.asarray(state).tobytes()
    forms = [raw]
    if len(raw):
        forms += [raw[:-1], raw + b"\0", bytes([raw[0] ^ 0xFF]) + raw[1:]]
        if len(raw) > 9:
            forms.append(raw[:8] + bytes([raw[8] ^ 0x01]) + raw[9:])
    for i, b in enumerate(forms):
        try:
            back = _originals[(cls, "_from_state")](np.frombuffer(b, dtype=np.uint8).copy())
            out = _originals[(cls, "_state")](back)
            h.update(f"R{i}".encode())
            _feed(h, out)
        except Exception as e:  # noqa: BLE001
            h.update(f"R{i}E{type(e).__name__}:{e}".encode())


def _record(kind, name, value=None, error=None):
    with _lock:
        h = _current["h"]
        if h is None:
            return
        _current["calls"] += 1
        h.update(f"<{kind}:{name}>".encode())
        if error is not None:
            h.update(f"E{type(error).__name__}:{error}".encode())
        else:
            _feed(h, value)


def _call(name, f, args, kwargs):
    try:
        out = f(*args, **kwargs)
    except Exception as e:
        _record("call", name, error=e)
        raise
    _record("call", name, out)
    return out


class _Hooked:
    def __init__(self, name, target):
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "__doc__", getattr(target, "__doc__", None))

    def __call__(self, *args, **kwargs):
        return _call(self._name, self._target, args, kwargs)

    def __getattr__(self, attr):
        value = getattr(self._target, attr)
        if attr in ("outer", "reduce", "accumulate", "reduceat", "at"):
            return _Hooked(f"{self._name}.{attr}", value)
        return value


# Our classes are immutable types: the flag is lifted for the run, so that each
# method can be replaced by a hashing wrapper on the type itself (type(),
# isinstance and passing contexts back to the module keep working).
_IMMUTABLE = 1 << 8
_originals = {}


def _flags(cls):
    for offset in range(8, 400, 8):
        cell = ctypes.c_ulong.from_address(id(cls) + offset)
        if cell.value == cls.__flags__:
            return cell
    raise RuntimeError(f"tp_flags of {cls.__name__} not found")


def _hook_class(cls):
    cell = _flags(cls)
    cell.value &= ~_IMMUTABLE
    for attr, raw in list(vars(cls).items()):
        if attr.startswith("__"):
            continue
        _originals[(cls, attr)] = getattr(cls, attr)
        name = f"{cls.__name__}.{attr}"
        if isinstance(raw, staticmethod) or type(raw).__name__ == "staticmethod":
            f = raw.__func__
            setattr(cls, attr, staticmethod(lambda *a, _f=f, _n=name, **k: _call(_n, _f, a, k)))
        elif callable(raw):
            setattr(cls, attr, lambda self, *a, _f=raw, _n=name, **k: _call(_n, _f, (self,) + a, k))
    cell.value |= _IMMUTABLE


def _surface(native):
    """The names, kinds, docstrings and signatures of the module and of its
    classes' members, as one pseudo-test."""
    h = hashlib.blake2b(digest_size=12)
    for name in native.__all__:
        obj = getattr(native, name)
        h.update(f"{name}|{type(obj).__name__}|{getattr(obj, '__name__', '')}|{obj.__doc__}|"
                 f"{getattr(obj, '__text_signature__', None)}".encode())
        if isinstance(obj, type):
            for attr, member in sorted(vars(obj).items()):
                h.update(f"{attr}|{getattr(member, '__doc__', None)}|"
                         f"{getattr(member, '__text_signature__', None)}".encode())
        if isinstance(obj, np.ufunc):
            h.update(f"{obj.nin}|{obj.nout}|{obj.ntypes}|{obj.types}|{obj.signature}".encode())
    _results["<module surface>"] = {"hash": h.hexdigest(), "calls": len(native.__all__), "passed": True}


def pytest_configure(config):
    native = __import__("nuvrel_rs._native", fromlist=["_native"])
    _surface(native)
    for name in list(native.__all__):
        obj = getattr(native, name)
        if isinstance(obj, type):
            if obj.__module__ == "nuvrel_rs._native":
                _hook_class(obj)
        elif callable(obj):
            setattr(native, name, _Hooked(name, obj))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    with _lock:
        _current.update(id=item.nodeid, h=hashlib.blake2b(digest_size=12), calls=0)
    outcome = {"passed": True}
    item._hash_outcome = outcome
    yield
    with _lock:
        _results[item.nodeid] = {
            "hash": _current["h"].hexdigest(),
            "calls": _current["calls"],
            "passed": outcome["passed"],
        }
        _current.update(id=None, h=None)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    rep = yield
    r = rep.get_result()
    if r.failed and hasattr(item, "_hash_outcome"):
        item._hash_outcome["passed"] = False


def pytest_sessionfinish(session):
    path = os.environ.get("NUVREL_HASH_OUT")
    if path:
        with open(path, "w") as f:
            json.dump(_results, f, indent=0, sort_keys=True)
