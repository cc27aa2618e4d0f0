#!/usr/bin/env bash
# Builds the serde libFuzzer target with clang (ASan + UBSan) and runs it.
#   tools/run_fuzz.sh [runs] [extra libFuzzer flags...]
# The binary, its corpus and any crash files go to build/fuzz/. Not part of
# ctest: a run of 10^6 inputs takes minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
runs="${1:-1000000}"
shift || true
mkdir -p "$out/corpus"
source "$root/tools/apt_packages.sh"
ensure_apt_packages clang-14 libclang-rt-14-dev

# clang 14 cannot compile libstdc++'s <expected>; tests/fuzz/compat stands in.
sources=("$root"/src/serde/*.cc "$root"/src/core/utf8.cc "$root"/src/core/float_text.cc "$root"/src/core/status.cc "$root"/src/core/debug_text.cc
         "$root"/src/core/json/*.cc "$root"/src/unicode/*.cc)
clang++-14 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-unused-command-line-argument \
  -I "$root/tests/fuzz/compat" -I "$root/src" -I "$root/tests/cpp/serde" \
  "$root/tests/fuzz/serde_fuzz.cc" "${sources[@]}" -o "$out/serde_fuzz"

# Seeds: a few well-formed inputs of each codec (first byte: record and codec).
python3 - "$out/corpus" <<'PY'
import sys, pathlib
d = pathlib.Path(sys.argv[1])
seeds = {
    "msg_map": bytes([0]) + bytes.fromhex("85A6617574686F7282A46B696E64A4546F6F6CA46E616D65C0A76368616E6E656CA0AC6368616E6E656C5F656E756DC0B06D6573736167655F6D65746164617461C0A7636F6E74656E7481A45465787481A474657874A26869"),
    "msg_array": bytes([0]) + bytes.fromhex("9592A54D6F64656CA3626F6202C081A45465787491A26869"),
    "list_bin": bytes([1]) + bytes.fromhex("81A86D65737361676573C400"),
    "example": bytes([2]) + bytes.fromhex("82B1696E7075745F746F6B656E5F7370616E739181A47370616E81AD446D656C546F6B656E5370616E82A4646D656CC40201029CBF7065725F746F6B656E5F6C6F73735F7765696768745F756E73686966746564C40200"),
    "audio": bytes([4]) + bytes.fromhex("84A86C6F636174696F6EA0A6666F726D617403AA6E756D5F6672616D657301AB73616D706C655F7261746581A34D656CC0"),
    "json_msg": bytes([0x80]) + b'{"author":{"kind":"User","name":null},"channel":"","channel_enum":"Main","message_metadata":{"product_metadata":null,"training_metadata":[1.5,true],"tool_call_id":null,"tool_call_duration_seconds":null},"content":{"Text":["hi"]}}',
    "json_example": bytes([0x82]) + b'{"input_token_spans":[{"span":{"EncodedTextTokenSpan":{"tokens":[1,2]}}},{"span":{"DmelTokenSpan":{"dmel":[1,2],"target_audio_token":3}}}],"per_token_loss_weight_unshifted":[0.1,null,1e39]}',
    "json_invoke": bytes([0x87]) + b'{"name":"f","args":[{"name":"a","value":"1"}],"metadata":[],"tool_call_id":"x","text":null,"headerless":true}',
}
for name, data in seeds.items():
    (d / name).write_bytes(data)
PY

cd "$out"
./serde_fuzz -runs="$runs" -max_len=4096 -print_final_stats=1 "$@" corpus
