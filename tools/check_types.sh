#!/usr/bin/env bash
# The type stubs against the module and their users: stubtest compares every
# stub with the runtime module (names, kinds, signatures, final classes), and
# mypy --strict checks the example, the package-usage file and every Python
# program of the README (written out by tools/readme_programs.py) against the
# stubs.
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
export PYTHONPATH=python
# torch first: the module attaches to the libtorch that torch has loaded.
$py -c 'import sys, torch; from mypy.stubtest import main; sys.exit(main())' \
  --mypy-config-file pyproject.toml wkz_renderers
readme_programs=$(mktemp -d)
trap 'rm -rf "$readme_programs"' EXIT
$py tools/readme_programs.py "$readme_programs"
$py -m mypy --config-file pyproject.toml examples/example.py tests/smoke/package_usage.py "$readme_programs"/*.py
