#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `pip install` from the source tree, as a user does it: into a virtual
# environment of the system's Python, offline (setuptools from the system),
# then the package's own tests run against the installed copy instead of the
# tree (no PYTHONPATH).
set -euo pipefail
source_dir=$1 library_dir=$2 client=$3
python=/usr/bin/python3
if ! "$python" -c 'import ensurepip, setuptools' 2>/dev/null; then
  echo "skipped: the system's Python lacks venv or setuptools (scripts/setup.sh installs them)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv --system-site-packages "$work/venv"
# From a copy: setuptools builds in the tree it is given.
cp -r "$source_dir" "$work/source"
rm -rf "$work/source/build" "$work/source"/*.egg-info
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/source" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; echo "FAILED: pip install $source_dir"; exit 1; }
cd "$work"
installed=$(KXCALL_LIBRARY_DIR=$library_dir "$work/venv/bin/python" -c 'import kxcall; print(kxcall.__file__)')
# Installed under the project's version (pyproject.toml takes it from the package).
version=$("$work/venv/bin/python" -c 'from importlib.metadata import version; print(version("kxcall"))')
if [ -n "${KX_PROJECT_VERSION:-}" ] && [ "$version" != "$KX_PROJECT_VERSION" ]; then
  echo "FAILED: pip installed kxcall $version, the project is $KX_PROJECT_VERSION"; exit 1
fi
case $installed in
  "$work"/venv/*) ;;
  *) echo "FAILED: kxcall was imported from $installed, not from the environment"; exit 1 ;;
esac
KXCALL_LIBRARY_DIR=$library_dir KXCALL_PROGRAM=$client PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" "$source_dir/tests/test_kxcall.py"
# The hints and their marker came along.
KXCALL_LIBRARY_DIR=$library_dir PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" "$source_dir/tests/test_hints.py"
# A user's program type-checks against the installed copy: its hints and
# py.typed came along (mypy of the system, pointed at the environment).
if [ -n "${KX_MYPY:-}" ]; then
  cp "$source_dir/examples/forward.py" "$work/forward.py"
  "$KX_MYPY" --strict --cache-dir /dev/null --python-executable "$work/venv/bin/python" "$work/forward.py"
fi
