"""The reference values of tmm's own tests (its basic_test, values from its
author's Mathematica program), read by running that test against a recorder
instead of tmm's coh_tmm and ellips.

Each `df(data[key], value)` becomes a row: pol th_0 lam_vac key value' value''
then the stack as pairs n' n'' d (d = inf for the outer media), with pol s or
p for coh_tmm and e for ellips (keys psi and Delta).

Run from this directory with tmm 0.2 installed:
python3 make_tmm_cases.py
"""
import tmm.tests

rows = []


class Recorded:
    def __init__(self, pol, n_list, d_list, th_0, lam_vac, key):
        self.case = (pol, list(n_list), list(d_list), float(th_0), float(lam_vac), key)


class Data(dict):
    def __init__(self, pol, n_list, d_list, th_0, lam_vac):
        super().__init__()
        self.args = (pol, n_list, d_list, th_0, lam_vac)

    def __missing__(self, key):
        return Recorded(*self.args, key)


def df(a, b):
    rows.append((a.case, complex(b)))
    return 0.0


def main():
    tmm.tests.coh_tmm = lambda pol, n, d, th, lam, **kw: Data(pol, n, d, th, lam)
    tmm.tests.ellips = lambda n, d, th, lam: Data("e", n, d, th, lam)
    tmm.tests.df = df
    tmm.tests.print = lambda *args, **kwargs: None
    tmm.tests.basic_test()
    with open("tmm_cases.txt", "w") as f:
        f.write("# pol th_0 lam_vac key value' value''  then n' n'' d per medium  (tmm 0.2 tests.basic_test, "
                "make_tmm_cases.py)\n")
        for (pol, ns, ds, th, lam, key), value in rows:
            stack = " ".join(f"{complex(n).real!r} {complex(n).imag!r} {float(d)!r}" for n, d in zip(ns, ds))
            f.write(f"{pol} {th!r} {lam!r} {key} {value.real!r} {value.imag!r} {stack}\n")


if __name__ == "__main__":
    main()
