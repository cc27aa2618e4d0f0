#!/usr/bin/env bash
# Sets up everything (tools/setup.sh), then runs every test: the C++ tests
# through ctest, the Python tests through pytest, then the sanitizer build's
# C++ tests and short fuzz runs (tools/sanitizer_checks.sh). Fails when any
# fails or runs no test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
build_dir=${WKZ_BUILD_DIR:-build/release}

ctest_bin=$(pwd)/.venv/bin/ctest
[ -x "$ctest_bin" ] || ctest_bin=ctest
ctest_log=$(mktemp)
"$ctest_bin" --test-dir "$build_dir" --output-on-failure -j "$(nproc)" 2>&1 | tee "$ctest_log"
if ! grep -Eq '^100% tests passed(, 0 tests failed)? out of [1-9]' "$ctest_log"; then
  echo "ctest failed or ran no test" >&2
  exit 1
fi

# PYTHONPATH: this checkout's package even where .venv is shared with another checkout.
PYTHONPATH=python .venv/bin/python -m pytest -q tests/python "$@"

bash tools/check_types.sh
bash tools/sanitizer_checks.sh
