"""docs/scaling.md runs as written: every ```python block of the page, in
order and in one namespace, on the local distributed cluster of two worker
processes that the page starts, so the ufuncs travel to other processes and
back. The blocks assert that dask's results equal NumPy's bit for bit."""
import os
import pathlib
import re

import pytest

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "scaling.md"


def blocks():
    """The page's python blocks, each padded to its own line numbers in the page."""
    text = DOC.read_text()
    return ["\n" * text.count("\n", 0, m.start(1)) + m.group(1)
            for m in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S)]


def test_scaling_recipe_runs_on_a_local_cluster():
    pytest.importorskip("dask.array")
    pytest.importorskip("distributed")
    import dask

    code = blocks()
    assert len(code) >= 7 and "LocalCluster" in code[0] and "cluster.close()" in code[-1]
    namespace = {"__name__": "scaling_doc"}
    try:
        for block in code[:-1]:
            exec(compile(block, str(DOC), "exec"), namespace)
        client = namespace["client"]
        # Every compute above went to the cluster, whose workers are other processes.
        assert dask.base.get_scheduler() == client.get
        pids = client.run(os.getpid)
        assert len(pids) == 2 and os.getpid() not in pids.values()
        assert {info["threads"] for info in client.run(namespace["native"].thread_info).values()} == {1}
        exec(compile(code[-1], str(DOC), "exec"), namespace)
        assert client.status == "closed"
    finally:
        for name in ("client", "cluster"):
            if name in namespace:
                namespace[name].close()
