#!/usr/bin/env bash
# Builds encode_ab from two checkouts and runs it pinned to one core:
#   bench/encode_ab/run.sh <checkout A> <checkout B> <ranks.tiktoken> <pattern file | -> <corpus>...
# env CORE (default 3), ROUNDS (below) and encode_ab's own (FLUSH_MB,
# FLUSH_READS, PART, WARM). Objects go to $ENCODE_AB_DIR (default
# /tmp/encode_ab).
#
# ROUNDS=N: N rounds of two runs, one of the binary above and one built with
# the sides swapped (B's code in the first side), then per corpus the
# geometric mean of A's time / B's time over all 2N runs. Within one process
# the side whose tables were allocated second can run a few percent slower
# or faster than the other on identical code (A/A runs of one order: 0.90 to
# 1.05); swapping the sides cancels that (A/A, three rounds: 0.996, 0.999).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=$(cd "$1" && pwd); b=$(cd "$2" && pwd); shift 2
out=${ENCODE_AB_DIR:-/tmp/encode_ab}

# build <first side's checkout> <second side's checkout> <binary>
build() {
  local first=$1 second=$2 binary=$3 side tree src pid
  mkdir -p "$out/A" "$out/B"
  # Each side's objects go into an archive, so that only what the encoder
  # needs is linked.
  for side in A B; do
    tree=$first; [ "$side" = B ] && tree=$second
    rm -f "$out/$side"/*.o "$out/lib$side.a"
    local pids=()
    for src in "$tree"/src/bpe/*.cc "$tree"/src/unicode/*.cc "$tree"/src/core/*.cc "$here/side.cc"; do
      g++ -O3 -std=c++23 -Dwkz=wkz$side -DSIDE=$side -I"$tree/src" -c "$src" -o "$out/$side/$(basename "$src" .cc).o" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done  # a failed compile stops the run
    ar rcs "$out/lib$side.a" "$out/$side"/*.o
  done
  g++ -O3 -std=c++23 "$here/main.cc" "$out/libA.a" "$out/libB.a" -lpcre2-8 -o "$binary"
}

build "$a" "$b" "$out/encode_ab"
if [ -z "${ROUNDS:-}" ]; then
  exec taskset -c "${CORE:-3}" "$out/encode_ab" "$@"
fi

build "$b" "$a" "$out/encode_ba"
log="$out/rounds.txt"
: > "$log"
run=$out/run.txt
for ((round = 1; round <= ROUNDS; ++round)); do
  for order in ab ba; do
    if ! taskset -c "${CORE:-3}" "$out/encode_$order" "$@" > "$run"; then
      cat "$run"  # ids differ, or no corpus could be read
      exit 1
    fi
    sed "s/^/$order /" "$run" >> "$log"
  done
done
# Lines: "<order> <corpus> A .. MB/s B .. MB/s median A/B time <ratio> ...".
awk '
  {
    for (i = 1; i <= NF; ++i) if ($i == "time") ratio = $(i + 1)
    if ($1 == "ba") ratio = 1 / ratio
    if (!($2 in n)) order[++count] = $2
    sum[$2] += log(ratio); n[$2]++
    runs[$2] = runs[$2] sprintf(" %.3f", ratio)
  }
  END {
    for (k = 1; k <= count; ++k) {
      c = order[k]
      printf "%-28s A/B time %.3f (geometric mean of %d runs:%s)\n", c, exp(sum[c] / n[c]), n[c], runs[c]
    }
  }' "$log"
