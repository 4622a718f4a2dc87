"""Hashes every output of the module over the test suite, to show that a change
kept values, derivatives, saved states and errors bit for bit.

    python3 tools/hash_outputs.py --build build/release --out before.json [tests/test_x.py ...]
    python3 tools/hash_outputs.py --compare before.json after.json

The first form runs pytest with tools/hash_plugin.py (the interpreter the
build chose, the build's package first on the path) and writes one hash per
test; the second lists the tests whose hash, call count or outcome differ.
Run the baseline twice and compare the two to see which tests are not
repeatable (threads racing, unseeded inputs); those are left out of a verdict.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(build, out, tests):
    build = (ROOT / build).resolve()
    python = (build / ".python").read_text().strip()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build / "pkg"), str(ROOT / "tools")])
    env["NUVREL_HASH_OUT"] = str(pathlib.Path(out).resolve())
    cmd = [python, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "hash_plugin", "--tb=no", "-rN"]
    cmd += tests or ["tests"]
    r = subprocess.run(cmd, cwd=ROOT, env=env)
    data = json.loads(pathlib.Path(out).read_text())
    print(f"{len(data)} tests hashed, {sum(v['calls'] for v in data.values())} calls, "
          f"{sum(not v['passed'] for v in data.values())} failing under the hooks")
    return r.returncode


def compare(a, b, unstable=None):
    x = json.loads(pathlib.Path(a).read_text())
    y = json.loads(pathlib.Path(b).read_text())
    skip = set()
    if unstable:
        z = json.loads(pathlib.Path(unstable).read_text())
        skip = {k for k in x if k in z and x[k] != z[k]}
    only_a = sorted(set(x) - set(y))
    only_b = sorted(set(y) - set(x))
    differ = sorted(k for k in set(x) & set(y) if x[k] != y[k] and k not in skip)
    for k in only_a:
        print("only in first: ", k)
    for k in only_b:
        print("only in second:", k)
    for k in differ:
        print("differs:       ", k, x[k], y[k])
    same = len(set(x) & set(y)) - len(differ) - len(skip & set(y))
    print(f"{same} identical, {len(differ)} differ, {len(skip)} not repeatable (left out), "
          f"{len(only_a)} only in first, {len(only_b)} only in second")
    return 1 if differ or only_a else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/release")
    p.add_argument("--out")
    p.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"))
    p.add_argument("--unstable", help="a second run of BEFORE: tests whose hash moved between the two are left out")
    p.add_argument("tests", nargs="*")
    a = p.parse_args()
    if a.compare:
        sys.exit(compare(*a.compare, unstable=a.unstable))
    if not a.out:
        p.error("--out is needed to hash")
    sys.exit(run(a.build, a.out, a.tests))


if __name__ == "__main__":
    main()
