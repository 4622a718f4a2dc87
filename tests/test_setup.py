"""The set-up behind `make`: which interpreter runs the build and the tests.
An interpreter that refuses pip installs (Debian's own python3) gets the
project's virtual environment; one that has what the tests need is used
as it is. No package is installed here: the virtual environment of the test
sees this interpreter's packages."""
import os
import shutil
import site
import subprocess
import sys
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEBIAN = "/usr/bin/python3"


def externally_managed(python):
    code = ("import os, sys, sysconfig; sys.exit(0 if sys.prefix == sys.base_prefix and "
            "os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')) else 1)")
    return os.path.exists(python) and subprocess.run([python, "-c", code]).returncode == 0


def resolved(python):
    """An interpreter's path with "." and ".." resolved (pytest may run from
    a relative path such as ../venv/bin/python); symlinks are kept, so that a
    virtual environment stays apart from the interpreter it was made from."""
    return os.path.normpath(os.path.abspath(python))


def setup(build, python, venv):
    env = dict(os.environ, PYTHON=python, VENV=venv)
    r = subprocess.run(["bash", os.path.join(ROOT, "tools", "setup.sh"), build], env=env, cwd=ROOT,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(build, ".python")) as f:
        return resolved(f.read().strip()), r.stdout


def test_interpreter_ready_as_it_is(tmp_path):
    chosen, out = setup(str(tmp_path / "build"), sys.executable, str(tmp_path / "venv"))
    assert chosen == resolved(sys.executable) and "installing" not in out
    assert not (tmp_path / "venv").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="sudo would reset the path to the stand-in apt-get")
def test_package_manager_lock_is_waited_for(tmp_path):
    # Stand-ins: dpkg finds every package missing; apt-get finds the lock held
    # (as unattended-upgrades holds it at boot) on its first call, then works.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dpkg").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "apt-get").write_text(
        "#!/bin/sh\n"
        f"echo \"$*\" >> {tmp_path}/calls\n"
        f"if [ ! -e {tmp_path}/held ]; then touch {tmp_path}/held\n"
        "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 7 (unattended-upgr)' >&2\n"
        "  exit 100\nfi\n")
    for f in ("dpkg", "apt-get"):
        os.chmod(bin_dir / f, 0o755)
    env = dict(os.environ, PYTHON=sys.executable, VENV=str(tmp_path / "venv"),
               PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    r = subprocess.run(["bash", os.path.join(ROOT, "tools", "setup.sh"), str(tmp_path / "build")], env=env,
                       cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "waiting for the package manager's lock" in r.stdout
    calls = (tmp_path / "calls").read_text().splitlines()
    assert calls[0] == calls[1] == "update -qq" and calls[2].startswith("install -y -qq g++ make")
    # A lock that stays held ends the wait with a message instead.
    (tmp_path / "build").joinpath(".setup-done").unlink()
    (bin_dir / "apt-get").write_text("#!/bin/sh\necho 'E: Could not get lock /var/lib/apt/lists/lock' >&2\nexit 100\n")
    r = subprocess.run(["bash", os.path.join(ROOT, "tools", "setup.sh"), str(tmp_path / "build")],
                       env=dict(env, APT_LOCK_WAIT="0"), cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert r.returncode != 0 and "still held after 0 s" in r.stderr


@pytest.mark.skipif(not externally_managed(DEBIAN), reason="needs Debian's externally managed python3")
def test_externally_managed_interpreter_gets_the_virtual_environment(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([DEBIAN, "-m", "venv", "--without-pip", str(venv)], check=True)
    # The environment borrows this interpreter's packages (same Python minor version).
    if sysconfig.get_python_version() != subprocess.run(
            [DEBIAN, "-c", "import sysconfig; print(sysconfig.get_python_version())"],
            capture_output=True, text=True).stdout.strip():
        pytest.skip("Debian's python3 is another minor version")
    site_dir = subprocess.run([str(venv / "bin" / "python"), "-c", "import site; print(site.getsitepackages()[0])"],
                              capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(site_dir, "borrowed.pth"), "w") as f:
        f.write("\n".join(site.getsitepackages()) + "\n")
    build = str(tmp_path / "build")
    chosen, out = setup(build, DEBIAN, str(venv))
    assert chosen == str(venv / "bin" / "python") and "refuses pip installs" in out
    # Recorded: a second run decides nothing again; another interpreter does.
    assert setup(build, DEBIAN, str(venv)) == (chosen, "")
    assert setup(build, sys.executable, str(venv))[0] == resolved(sys.executable)


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_configure_requires_openblas_unless_eigen_is_asked_for(tmp_path):
    # An interpreter without scipy-openblas64 (a bare virtual environment):
    # the build refuses to fall back to Eigen's kernels on its own.
    venv = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")

    def configure(*options):
        return subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "build"), f"-DPython_EXECUTABLE={python}",
                               "-DNUVREL_BUILD_PYTHON=OFF", "-DNUVREL_BUILD_TESTS=OFF", *options],
                              capture_output=True, text=True, timeout=300)

    r = configure()
    assert r.returncode != 0
    said = " ".join((r.stdout + r.stderr).split())
    assert f"{python} -m pip install scipy-openblas64" in said and "-DNUVREL_EIGEN_KERNELS=ON" in said
    r = configure("-DNUVREL_EIGEN_KERNELS=ON")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "dense kernels: Eigen" in r.stdout
