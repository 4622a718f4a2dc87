"""Assertions shared by the tests: an exact exception with its text and
argument note, and one call made on several threads at once."""
import threading

import pytest


def raises_exactly(exc, text, note, call, *args):
    """call(*args) raises exc itself, with the text (unless None) and the argument note (or none);
    a note (name, *more) is the argument note (none for None) followed by the notes more."""
    with pytest.raises(exc) as info:
        call(*args)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    name, *more = note if isinstance(note, tuple) else (note,)
    notes = ([f"while processing '{name}'"] if name else []) + more
    assert getattr(info.value, "__notes__", None) == (notes or None)


def together(f, n=8):
    """f() on n threads released at once; their results in thread order (a thread's exception is
    raised here)."""
    barrier = threading.Barrier(n)
    out = [None] * n

    def work(i):
        barrier.wait()
        try:
            out[i] = (True, f())
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out[i] = (False, e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for ok, v in out:
        if not ok:
            raise v
    return [v for _, v in out]
