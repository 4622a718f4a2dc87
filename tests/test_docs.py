"""The user pages hold: every ```python block of README.md and docs/ runs as
a complete script in a fresh process, started from a folder outside the
checkout; the reference has a section for every function a physicist calls,
whose parameter table names every parameter of its signature; and every
link between the pages leads to a page and a heading that exist."""
import ast
import functools
import importlib.util
import inspect
import os
import pathlib
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import nuvrel_rs._native as native

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
# Where the imported package lives (the build tree, or an installed wheel).
PACKAGE_ROOT = pathlib.Path(native.__file__).resolve().parent.parent


def python_blocks():
    found = []
    for page in PAGES:
        text = page.read_text()
        for m in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S):
            found.append((page.relative_to(ROOT).as_posix(), text.count("\n", 0, m.start(1)) + 1, m.group(1)))
    return found


BLOCKS = python_blocks()


def missing_modules(code):
    """Top-level modules the block imports that this interpreter lacks (a peer not installed)."""
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return sorted(n for n in names if importlib.util.find_spec(n) is None)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every block run as a script in a folder of its own, several at once."""
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))

    def write(block):
        page, line, code = block
        # Made here, before the threads: pytest's numbered folders are not made safely from several threads.
        folder = tmp_path_factory.mktemp("block")
        script = folder / (page.replace("/", "_") + f"_line{line}.py")
        # Padded to the page's own line numbers, so that a traceback points at the page.
        script.write_text("\n" * (line - 1) + code)
        return script

    def run(script):
        return subprocess.run([sys.executable, "-P", str(script)], cwd=script.parent, env=env, capture_output=True,
                              text=True, timeout=600)

    runnable = [b for b in BLOCKS if not missing_modules(b[2])]
    scripts = [write(b) for b in runnable]
    with ThreadPoolExecutor(max(2, (os.cpu_count() or 2) // 2)) as pool:
        return dict(zip(((b[0], b[1]) for b in runnable), pool.map(run, scripts)))


@pytest.mark.parametrize("page, line, code", BLOCKS, ids=[f"{p}:{n}" for p, n, _ in BLOCKS])
def test_python_block_runs_as_a_script(page, line, code, outcomes):
    lacking = missing_modules(code)
    if lacking:
        pytest.skip(f"needs {', '.join(lacking)}")
    r = outcomes[(page, line)]
    assert r.returncode == 0, f"{page}, block at line {line}:\n{r.stderr[-3000:]}"


def test_every_page_with_a_recipe_compares_with_what_it_names():
    # The recipes assert a peer's value (or a stored table of one); the scaling page starts its cluster
    # under the guard its worker processes need.
    recipes = [code for page, _, code in BLOCKS if page == "docs/recipes.md"]
    assert len(recipes) >= 6 and all("assert" in code for code in recipes)
    for peer in ("miepython", "tmm", "pytmatrix", "smuthi"):
        assert any(peer in code for code in recipes), peer
    scaling = [code for page, _, code in BLOCKS if page == "docs/scaling.md"]
    cluster = [code for code in scaling if "LocalCluster(" in code]
    assert cluster and all('if __name__ == "__main__":' in code for code in cluster)
    assert any("_from_state" in code for code in scaling)


# The functions and classes a physicist calls; `gmres` is the iterative cluster's solver.
REFERENCED = """
    sphere cylinder mie mie_cyl refractive_indices ebcm_qmat tmatrix_metric
    interaction InteractionFactor sphere_cluster sphere_cluster_factor particle_cluster
    cylindrical_particle_cluster IterativeSphereCluster
    fresnel interface_coefficients propagation_matrix smatrix_add layer_stack smatrix_tr smatrix_tr_value
    smatrix_illuminate smatrix_illuminate_value smatrix_from_array smatrix_periodic bands
    chirality_density oriented_chirality spherical_channels cylindrical_channels
    expansion cylindrical_expansion cw_to_sw periodic_to_cw spherical_translation_record
    spherical_translation_context cylindrical_translation_record cylindrical_translation_context
    cartesian_translation_jet cylindrical_cartesian_translation_jet rotation cylindrical_rotation
    field field_operator cylindrical_field cylindrical_field_operator spherical_wave_jet
    plane_field plane_phases plane_expansion cylindrical_plane_expansion plane_permutation plane_polarization
    pw_translate lattice_expansion lattice_expansion_from_table cylindrical_lattice_expansion
    lattice_sum_record lattice_sum_context solve eig eigvals svdvals gmres
""".split()
TABLE_HEADER = "| parameter | shape | dtype | meaning | unit |"


def sections():
    """{heading name: (page, text)} for every `## `name`` and `### `Class.method`` of the reference."""
    found = {}
    for page in sorted((ROOT / "docs" / "reference").glob("*.md")):
        parts = re.split(r"^(#{2,3}) `([^`]+)`\n", page.read_text(), flags=re.M)
        for level, name, text in zip(parts[1::3], parts[2::3], parts[3::3]):
            # A class section ends where its first method's begins; a method's at the next heading.
            body = re.split(r"^#{1,3} ", text, flags=re.M)[0]
            assert name not in found, f"{name} has two sections ({found[name][0]} and {page.name})"
            found[name] = (page.name, body)
    return found


def table_names(body):
    names = []
    lines = body.splitlines()
    if TABLE_HEADER not in lines:
        return None
    for row in lines[lines.index(TABLE_HEADER) + 2:]:
        m = re.match(r"\| `([^`]+)` \|", row)
        if not m:
            break
        names.append(m.group(1).lstrip("*"))
    return names


def parameters(obj, name):
    if isinstance(obj, np.ufunc):
        # A ufunc's own signature says x1, x2, ...; its docstring gives the names.
        line = [s for s in obj.__doc__.splitlines() if s.startswith(f"{name}(") and "x1" not in s][0]
        return [p.strip() for p in line[len(name) + 1:].split("/")[0].split(",") if p.strip()]
    return [p.name for p in inspect.signature(obj).parameters.values() if p.name != "self"]


def test_reference_names_every_parameter():
    found = sections()
    missing = [n for n in REFERENCED if n not in found]
    assert not missing, f"no reference section for {missing}"
    checked = 0
    for name, (page, body) in found.items():
        owner, _, method = name.partition(".")
        obj = getattr(native, owner, None)
        if obj is None:
            # Only the solver of the iterative cluster has a section without an object of its name.
            assert name == "gmres", f"{page}: `{name}` is not a name of the module"
            assert table_names(body), f"{page}: `gmres` has no parameter table"
            continue
        if method:
            obj = getattr(obj, method)
        if not callable(obj):
            continue
        names = table_names(body)
        assert names is not None, f"{page}: `{name}` has no parameter table"
        want = parameters(obj, method or name)
        assert names == want, f"{page}: `{name}` lists {names}, its signature {want}"
        checked += 1
    assert checked >= len(REFERENCED) - 1
    # Every public method of a referenced class has its own subsection.
    for cls in ("InteractionFactor", "IterativeSphereCluster"):
        methods = [m for m, v in vars(getattr(native, cls)).items() if not m.startswith("_") and callable(v)]
        assert all(f"{cls}.{m}" in found for m in methods), cls


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def test_links_between_pages_resolve():
    anchors = {}
    for page in PAGES:
        anchors[page] = {anchor(h) for h in re.findall(r"^#+ (.*)$", page.read_text(), re.M)}
    broken = []
    for page in PAGES:
        text = re.sub(r"^```.*?^```$", "", page.read_text(), flags=re.M | re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+://", target):
                continue
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists():
                broken.append(f"{page.relative_to(ROOT)}: {target}")
            elif fragment and linked.suffix == ".md" and fragment not in anchors.get(linked, set()):
                broken.append(f"{page.relative_to(ROOT)}: {target}")
    assert not broken, broken


def source_literals():
    """The string and character literals of the native sources (not their tests), adjacent ones joined."""
    found = set()
    for path in sorted([*(ROOT / "core").rglob("*.[ch]pp"), *(ROOT / "python" / "src").rglob("*.[ch]pp")]):
        if "tests" in path.relative_to(ROOT).parts:
            continue
        for m in re.finditer(r"""((?:"(?:[^"\\\n]|\\.)*"\s*)+)|'((?:[^'\\\n]|\\.))'""", path.read_text()):
            raw = "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(1))) if m.group(1) is not None else m.group(2)
            found.add(re.sub(r"\\(.)", r"\1", raw))
    found.discard("")
    return found


# What a text leaves to the values it is built with: one word or number, a placeholder ("<argument>", "{}",
# ".."), or a bracketed shape.
HOLE = re.compile(r"<[^<>]+>|\{\}|\.\.\.?|[\w.+-]+|\([^()]*\)|\[[^\[\]]*\]")


def built_from(text, literals):
    """Whether text is a run of source literals and holes (never two holes in a row, neither cutting a word),
    the literals of several words holding at least 40 % of its letters; or, ending in "...", the start of one."""
    if text.endswith("...") and any(text[:-3] in lit for lit in literals):
        return True
    pieces = [lit for lit in literals if lit in text]

    def letters(s):
        return sum(c.isalpha() for c in s)

    def cuts(i, j):
        return (i > 0 and text[i - 1].isalnum() and text[i].isalnum()) or \
            (j < len(text) and text[j - 1].isalnum() and text[j].isalnum())

    @functools.lru_cache(maxsize=None)
    def covered(i, after_hole):
        """The most letters literals can cover from i on, or -1 where no run fits."""
        if i == len(text):
            return 0
        best = -1
        for lit in pieces:
            j = i + len(lit)
            if text.startswith(lit, i) and not cuts(i, j):
                rest = covered(j, False)
                if rest >= 0:
                    best = max(best, rest + (letters(lit) if " " in lit.strip() else 0))
        hole = None if after_hole else HOLE.match(text, i)
        if hole and not cuts(i, hole.end()):
            best = max(best, covered(hole.end(), True))
        return best

    got = covered(0, False)
    return got >= 0 and got >= 0.4 * letters(text)


def test_refusal_texts_are_those_of_the_sources():
    # Every text a reference page quotes in its refusals is one the module can raise: a literal of the
    # sources, or one built from them with the names and numbers of the call.
    literals = source_literals()
    unknown, quoted = [], 0
    for page in sorted((ROOT / "docs" / "reference").glob("*.md")):
        prose = re.sub(r"^```.*?^```$", "", page.read_text(), flags=re.M | re.S)
        for paragraph in re.split(r"\n\s*\n", prose):
            if not (paragraph.startswith("**Refusals") or "Refused" in paragraph):
                continue
            for text in re.findall(r'"([^"]+)"', paragraph.replace("\n", " ")):
                quoted += 1
                if not built_from(text, literals):
                    unknown.append(f"{page.name}: {text}")
    assert quoted > 300 and not unknown, unknown
    # The rule refuses a text the sources cannot build.
    for text in ("operator must be finites", "singular linear systems", "basis must be nonempty with finite position",
                 "operator must be positive", "Ewald split too large: ..."):
        assert not built_from(text, literals), text


def test_catalogue_links_each_referenced_function_to_its_section():
    found = sections()
    catalogue = (ROOT / "docs" / "catalogue.md").read_text()
    unlinked = []
    for name in REFERENCED:
        page = found[name][0]
        if f"(reference/{page}#{anchor('`' + name + '`')})" not in catalogue:
            unlinked.append(name)
    assert not unlinked, unlinked
