# Sourced by the test scripts. run_ctest BUILD_DIR LABEL runs every test of a
# build through ctest, in parallel, and fails unless all passed and there was
# at least one (a build that discovered no test is a failure too).
run_ctest() {
  local ctest_bin
  ctest_bin=$(pwd)/.venv/bin/ctest
  [ -x "$ctest_bin" ] || ctest_bin=ctest
  local ctest_log
  ctest_log=$(mktemp)
  "$ctest_bin" --test-dir "$1" --output-on-failure -j "$(nproc)" 2>&1 | tee "$ctest_log"
  if ! grep -Eq '^100% tests passed(, 0 tests failed)? out of [1-9]' "$ctest_log"; then
    echo "$2 failed or ran no test" >&2
    exit 1
  fi
}
