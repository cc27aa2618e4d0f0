#!/usr/bin/env bash
# Builds encode_ab from two checkouts and runs it pinned to one core:
#   bench/encode_ab/run.sh <checkout A> <checkout B> <ranks.tiktoken> <pattern file | -> <corpus>...
# env CORE (default 3) and encode_ab's own (FLUSH_MB, PART, WARM). Objects go
# to $ENCODE_AB_DIR (default /tmp/encode_ab).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=$(cd "$1" && pwd); b=$(cd "$2" && pwd); shift 2
out=${ENCODE_AB_DIR:-/tmp/encode_ab}
mkdir -p "$out/A" "$out/B"
# Each side's objects go into an archive, so that only what the encoder needs
# is linked.
for side in A B; do
  tree=$a; [ "$side" = B ] && tree=$b
  rm -f "$out/$side"/*.o "$out/lib$side.a"
  pids=()
  for src in "$tree"/src/bpe/*.cc "$tree"/src/unicode/*.cc "$tree"/src/core/*.cc "$here/side.cc"; do
    g++ -O3 -std=c++23 -Dwkz=wkz$side -DSIDE=$side -I"$tree/src" -c "$src" -o "$out/$side/$(basename "$src" .cc).o" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done  # a failed compile stops the run
  ar rcs "$out/lib$side.a" "$out/$side"/*.o
done
g++ -O3 -std=c++23 "$here/main.cc" "$out/libA.a" "$out/libB.a" -lpcre2-8 -o "$out/encode_ab"
taskset -c "${CORE:-3}" "$out/encode_ab" "$@"
