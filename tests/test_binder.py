"""The declarative binder: text signatures, defaults, keyword-only and
collecting parameters, CPython's own matching errors and the argument note,
on the module's functions and a probe function with every parameter form."""
import inspect

import numpy as np
import pytest

from checks import raises_exactly


def test_signatures_of_module_functions(native):
    for name, sig in [("set_num_threads", "(threads)"), ("thread_info", "()"),
                      ("hankel_scalar", "(order, z, first)"), ("wigner3j_scalar", "(j1, j2, j3, m1, m2, m3)"),
                      ("_run_flushing_for_tests", "(work)")]:
        fn = getattr(native, name)
        assert fn.__text_signature__ == sig and str(inspect.signature(fn)) == sig
        assert fn.__module__ == "nuvrel_rs._native"
    assert native.hankel_scalar.__doc__ == "One element of `hankel1` (`first`) or `hankel2`: `special::bessel`."
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        native.thread_info(1)


def test_every_parameter_form(probe):
    f = probe.forms
    assert str(inspect.signature(f)) == "(a, b=None, *rest, c=True, **keywords)"
    assert f(1) == (1.0, None, (), {}, True)
    assert f(1, 2, 3, "x", c=False, z=5) == (1.0, 2, (3, "x"), {"z": 5}, False)
    assert f(b=7, a=0.5) == (0.5, 7, (), {}, True)
    assert f(np.float64(2), np.int64(3)) == (2.0, 3, (), {}, True)


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda p: p.forms(), TypeError, "forms() missing 1 required positional argument: 'a'", None),
    (lambda p: p.forms(1, a=2), TypeError, "forms() got multiple values for argument 'a'", None),
    (lambda p: p.forms("x"), TypeError, "must be real number, not str", "a"),
    (lambda p: p.forms(1, 2.5), TypeError, None, "b"),
    (lambda p: p.forms(1, c=1), TypeError, None, "c"),
    (lambda p: p.allocate(1, 2, 3), TypeError, "allocate() takes 2 positional arguments but 3 were given", None),
    (lambda p: p.allocate(1), TypeError, "allocate() missing 1 required positional argument: 'cols'", None),
    (lambda p: p.allocate(), TypeError, "allocate() missing 2 required positional arguments: 'rows' and 'cols'",
     None),
    (lambda p: p.allocate(1, 2, depth=3), TypeError, "allocate() got an unexpected keyword argument 'depth'", None),
    (lambda p: p.fp_bits_inside(1, 2), TypeError,
     "fp_bits_inside() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda p: p.ProbeSolver(1).solve(), TypeError, "solve() missing 1 required positional argument: 'x'", None),
    (lambda p: p.probe_record(1, np.ones(1), True, "k"), TypeError, "must be real number, not str", "k"),
])
def test_matching_errors(probe, call, exc, text, note):
    raises_exactly(exc, text, note, call, probe)


def test_keyword_only_without_default(probe):
    # The collecting parameter makes the following ones keyword-only.
    f = probe.split_tangents
    assert str(inspect.signature(f)) == "(*tangents, arguments, output)"
    with pytest.raises(TypeError, match=r"^split_tangents\(\) missing 2 required keyword-only arguments: "
                                        r"'arguments' and 'output'$"):
        f(1.0)
