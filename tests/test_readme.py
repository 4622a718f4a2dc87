"""README.md runs as written: its ```python blocks, in order and in one
namespace, each padded to its own line numbers so that a failure points at
the README's line. The blocks check their values against SciPy, miepython
and finite differences themselves."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def blocks():
    text = README.read_text()
    return ["\n" * text.count("\n", 0, m.start(1)) + m.group(1)
            for m in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S)]


def test_readme_example_runs(capsys):
    pytest.importorskip("miepython")
    code = blocks()
    assert code, "README.md has no python example"
    namespace = {"__name__": "readme"}
    for block in code:
        exec(compile(block, str(README), "exec"), namespace)
    # The example ends by printing what it computed.
    assert "C_ext = " in capsys.readouterr().out
