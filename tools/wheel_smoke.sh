#!/usr/bin/env bash
# The package as a user installs it: builds the wheel with `pip wheel .`,
# installs it into a fresh venv beside torch 2.13.0, and runs
# tests/smoke/package_usage.py from a directory outside the source tree with
# an isolated interpreter, so a file or build step the wheel lacks fails here.
# Run after tools/setup.sh: the wheel is built with the .venv's pinned build
# tools, by the release build's compilers, so ccache serves its objects.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build/wheel-smoke

compiler_of() { sed -n "s/^CMAKE_$1_COMPILER:FILEPATH=//p" build/release/CMakeCache.txt; }
export CC=${CC:-$(compiler_of C)} CXX=${CXX:-$(compiler_of CXX)}
# The release build's -Werror setting too, so that the compile commands (and so
# ccache's keys) match; a plain `pip wheel .` builds without it.
werror=$(sed -n "s/^WKZ_WERROR:BOOL=//p" build/release/CMakeCache.txt)
rm -rf build/wheel "$work"
mkdir -p "$work/dist"
start=$SECONDS
.venv/bin/python -m pip wheel . --no-deps --no-build-isolation -q -w "$work/dist" \
  --config-settings=cmake.define.WKZ_WERROR="${werror:-OFF}"
echo "wheel-smoke: wheel built in $((SECONDS - start)) s"

start=$SECONDS
python3.11 -m venv "$work/venv" 2>/dev/null || python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q torch==2.13.0
"$work/venv/bin/python" -m pip install -q "$work"/dist/wkz_renderers-*.whl
echo "wheel-smoke: fresh venv with torch and the wheel in $((SECONDS - start)) s"

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cp tests/smoke/package_usage.py "$outside/"
cd "$outside"
# -I: no PYTHONPATH, no user site, no script or working directory on sys.path.
"$work/venv/bin/python" -I package_usage.py
# The package must come from the fresh venv, never from the checkout's python/.
"$work/venv/bin/python" -I -c 'import torch, wkz_renderers, pathlib, sys; sys.exit(not pathlib.Path(wkz_renderers.__file__).resolve().is_relative_to(pathlib.Path(sys.argv[1]).resolve()))' "$work/venv"
