#!/usr/bin/env bash
# The type stubs against the module and their users: stubtest compares every
# stub with the runtime module (names, kinds, signatures, final classes), and
# mypy --strict checks the example and the package-usage file against the stubs.
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
export PYTHONPATH=python
# torch first: the module attaches to the libtorch that torch has loaded.
$py -c 'import sys, torch; from mypy.stubtest import main; sys.exit(main())' \
  --mypy-config-file pyproject.toml wkz_renderers
$py -m mypy --config-file pyproject.toml examples/example.py tests/smoke/package_usage.py
