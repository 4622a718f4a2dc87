#!/usr/bin/env python3
"""B. R. Johnson's Luneburg lens as scattnlay's own test 04 has it, for
tests/test_mie_many_layers.py and make_mie_many_layers.py.

Writes mie_luneburg.txt beside this script: the lens (x_L = 60, 500 layers
of equal thickness, m_l = (2 - (x_m / x_L)^2)^(1/2) at the middle x_m of
layer l) with the layers' size parameters and indices as test04.sh forms
them with bc (x_l and x_m to 2 decimals, m_l to 5, bc truncating), and the
efficiencies on the first line of test04.txt (Qext, Qsca, Qabs, Qbk, Qpr, g,
albedo; only Qext and Qsca are used: the peer's stored g and Qpr are stale).
scattnlay sums its coefficients to the degree round(x + 11 x^(1/3) + 1) +
16 = 120 at x = 60.

Lines: "lens Qext Qsca", then "layer x_l m_l" innermost first.

Run: python3 make_mie_luneburg.py DIR, DIR the unpacked sdist of
scattnlay (pip download --no-binary :all: --no-deps scattnlay), with bc.
"""
import os
import re
import subprocess
import sys

from tablegen import write_table


def bc(expr):
    out = subprocess.run(["bc", "-l"], input=expr + "\n", capture_output=True, text=True, check=True).stdout
    return out.strip()


def main(sdist):
    shell = os.path.join(sdist, "tests", "shell")
    script = open(os.path.join(shell, "test04.sh")).read()
    layers = int(re.search(r"^L=(\d+)", script, re.M).group(1))
    x_l = re.search(r"^xL=(\S+)", script, re.M).group(1)
    assert (layers, x_l) == (500, "60"), (layers, x_l)
    with open(os.path.join(shell, "test04.txt")) as f:
        first = [float(v) for v in f.readline().split(",")]
    qext, qsca = first[0], first[1]
    rows = [f"lens {qext!r} {qsca!r}"]
    for l in range(1, layers + 1):
        # the three bc lines of test04.sh, each at its own scale
        xlm1 = bc(f"scale=2; ({l}-1)*{x_l}/{layers}")
        xl = bc(f"scale=2; {l}*{x_l}/{layers}")
        xm = bc(f"scale=2; ({xlm1}+{xl})/2")
        ml = bc(f"scale=5; e(0.5*l(2-({xm}/{x_l})*({xm}/{x_l})))")
        rows.append(f"layer {float(xl)!r} {float(ml)!r}")
    write_table("mie_luneburg.txt", "made by make_mie_luneburg.py from scattnlay's tests/shell/test04", rows)


if __name__ == "__main__":
    main(sys.argv[1])
