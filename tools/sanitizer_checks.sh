#!/usr/bin/env bash
# The sanitizer part of tools/test.sh. Builds the C++ tests and the libFuzzer
# targets with AddressSanitizer, UndefinedBehaviorSanitizer and edge coverage
# (-O1, build/asan, ccache), runs them through ctest (every GoogleTest, then a
# short run of each fuzz target over its committed seeds), and gives the
# atheris target over the OpenAI dict reader a short run against the release
# module. Fails when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/apt_packages.sh
ensure_apt_packages libclang-rt-14-dev

build_dir=${WKZ_ASAN_BUILD_DIR:-build/asan}
cmake_bin=$root/.venv/bin/cmake
[ -x "$cmake_bin" ] || cmake_bin=cmake
if [ ! -f "$build_dir/build.ninja" ]; then
  "$cmake_bin" -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    -DWKZ_SANITIZE=ON -DWKZ_FUZZ=ON >/dev/null
fi
"$cmake_bin" --build "$build_dir"

source tools/ctest_all_pass.sh
run_ctest "$build_dir" "sanitizer ctest"

openai_work="$build_dir/tests/fuzz/openai_dict_fuzz_work"
mkdir -p "$openai_work/corpus"
PYTHONPATH=python .venv/bin/python tests/fuzz/openai_dict_fuzz.py -runs=3000 -seed=1 \
  -artifact_prefix="$openai_work/" "$openai_work/corpus" tests/fuzz/corpus/openai_dict_fuzz
