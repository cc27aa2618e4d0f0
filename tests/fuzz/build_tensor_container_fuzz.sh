#!/usr/bin/env bash
# Builds the tensor container fuzzer into build/fuzz/ (not part of ctest).
# The project needs g++ 12's C++23 library, which clang 14 cannot compile, so
# the code is built by g++ with ASan and trace-pc/trace-cmp coverage and linked
# with clang's libFuzzer driver. libFuzzer no longer accepts trace-pc calls, so
# they are renamed to the hook of coverage_shim.cc, which feeds 8-bit counters.
# Installs libFuzzer's runtime when missing. Running it: tests/fuzz/README.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out/obj"
source "$root/tests/fuzz/libfuzzer_driver.sh"
flags=(-std=c++23 -O1 -g -fsanitize=address -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer
       -I"$root/src" -DWKZ_SOURCE_DIR="\"$root\"")
sources=("$root"/src/media/torch/*.cc "$root/src/media/tensor/container.cc" "$root"/src/core/status.cc
         "$root"/src/core/{debug_text,utf8}.cc "$root"/src/unicode/*.cc "$root/tests/fuzz/tensor_container_fuzz.cc")
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "${src%.cc}").o"
  g++ "${flags[@]}" -c "$src" -o "$obj"
  objcopy --redefine-sym __sanitizer_cov_trace_pc=wkz_cov_trace_pc "$obj"
  objects+=("$obj")
done
g++ -std=c++23 -O2 -c "$root/tests/fuzz/coverage_shim.cc" -o "$out/obj/coverage_shim.o"
objects+=("$out/obj/coverage_shim.o")
g++ -fsanitize=address "${objects[@]}" "$libfuzzer_driver" -ldl -lpthread -o "$out/tensor_container_fuzz"
echo "$out/tensor_container_fuzz"
