#!/usr/bin/env bash
# Installs what the build and the tests need and records the interpreter that
# runs them: $PYTHON itself, or the project's virtual environment $VENV when
# $PYTHON refuses pip installs (an externally managed interpreter, such as
# Debian's own python3). Called by `make`; quick when nothing is missing.
#
#   PYTHON=python3 VENV=.venv tools/setup.sh build/release
set -euo pipefail

build=${1:?build directory}
python=${PYTHON:-python3}
venv=${VENV:-.venv}
stamp=$build/.setup-done  # what was asked for: "PYTHON as the path finds it, VENV"
record=$build/.python     # the interpreter chosen, an absolute path
want="$(command -v "$python" || echo "$python") $venv"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$(cat "$record" 2>/dev/null || true)" ]; then
  exit 0
fi

sudo=
[ "$(id -u)" = 0 ] || sudo=sudo

# apt-get with its arguments, waiting (up to $APT_LOCK_WAIT seconds, 300 by
# default) while another package manager holds its lock: a fresh Debian runs
# its unattended upgrades at boot.
apt_get() {
  local waited=0 limit=${APT_LOCK_WAIT:-300} out status
  while :; do
    status=0
    out=$($sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1) || status=$?
    if [ "$status" = 0 ] || ! grep -qiE 'could not get lock|unable to acquire the dpkg frontend lock|unable to lock' <<<"$out"; then
      [ -n "$out" ] && printf '%s\n' "$out"
      return "$status"
    fi
    if [ "$waited" -ge "$limit" ]; then
      printf '%s\n' "$out"
      echo "the package manager's lock is still held after ${limit} s (another apt-get or unattended-upgrades); try again when it is done" >&2
      return "$status"
    fi
    [ "$waited" = 0 ] && echo "waiting for the package manager's lock (another apt-get or unattended-upgrades holds it; up to ${limit} s)"
    sleep 5
    waited=$((waited + 5))
  done
}

# Installs the Debian packages among the arguments that are missing.
apt_install() {
  local missing="" p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  apt_get update -qq
  # shellcheck disable=SC2086
  apt_get install -y -qq $missing
}

apt_install g++ make ccache pkg-config libeigen3-dev libgtest-dev libcerf-dev

# A fresh machine may have no Python at all: then Debian's.
if ! command -v "$python" >/dev/null 2>&1; then
  apt_install python3 python3-venv python3-dev
fi
py=$("$python" -c 'import sys; print(sys.executable)')
version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

requirements=('numpy>=2' scipy mpmath sympy pytest scikit-build-core ninja 'cmake>=3.24' scipy-openblas64 miepython scattnlay tmm 'dask[array]' distributed)

# Whether interpreter $1 has the Python packages, and cmake >= 3.24 and ninja
# beside it or on the path.
ready() {
  "$1" -c 'import sys, numpy, scipy, mpmath, sympy, pytest, scikit_build_core, scipy_openblas64, miepython, scattnlay, tmm, dask.array, distributed
sys.exit(int(numpy.__version__.split(".")[0]) < 2)' 2>/dev/null || return 1
  local path
  path="$(dirname "$1"):$PATH"
  PATH=$path command -v ninja >/dev/null || return 1
  local have
  have=$(PATH=$path cmake --version 2>/dev/null | sed -n '1s/^cmake version //p')
  [ -n "$have" ] && [ "$(printf '%s\n3.24\n' "$have" | sort -V | head -1)" = 3.24 ]
}

externally_managed() {
  "$1" -c 'import os, sys, sysconfig
inside_venv = sys.prefix != sys.base_prefix
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if not inside_venv and os.path.isfile(marker) else 1)'
}

if ready "$py"; then
  use=$py
elif externally_managed "$py"; then
  if [ ! -x "$venv/bin/python" ]; then
    if ! "$py" -m venv "$venv" >/dev/null 2>&1; then
      # Debian ships venv's pip bootstrap in a package of its own.
      rm -rf "$venv"
      apt_install "python$version-venv"
      "$py" -m venv "$venv"
    fi
  fi
  use="$(cd "$venv/bin" && pwd)/python"
  echo "using the virtual environment $venv ($python refuses pip installs)"
  ready "$use" || "$use" -m pip install -q "${requirements[@]}"
else
  "$py" -m pip install -q "${requirements[@]}"
  use=$py
fi

# The extension compiles against the interpreter's headers.
if ! "$use" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  apt_install "python$version-dev"
fi

mkdir -p "$build"
echo "$use" >"$record"
echo "$want" >"$stamp"
