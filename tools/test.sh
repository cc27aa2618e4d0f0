#!/usr/bin/env bash
# Sets up everything (tools/setup.sh), then runs every test: the C++ tests
# through ctest, the Python tests through pytest, the type checks
# (tools/check_types.sh), then the sanitizer build's
# C++ tests and short fuzz runs (tools/sanitizer_checks.sh). Fails when any
# fails or runs no test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
build_dir=${WKZ_BUILD_DIR:-build/release}

source tools/ctest_all_pass.sh
run_ctest "$build_dir" "ctest"

# PYTHONPATH: this checkout's package even where .venv is shared with another checkout.
PYTHONPATH=python .venv/bin/python -m pytest -q tests/python "$@"

bash tools/check_types.sh
bash tools/sanitizer_checks.sh
