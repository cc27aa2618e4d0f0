#!/usr/bin/env bash
# Builds the unpickle/__setstate__ fuzzer over the real chat and span records
# into build/fuzz/unpickle/ and writes its seed corpus (not part of ctest).
# Built like the tensor container fuzzer: g++ 12 with ASan, UBSan and
# trace-pc/trace-cmp coverage (clang 14 cannot compile libstdc++'s <expected>),
# trace-pc renamed to the hook of coverage_shim.cc, linked with clang's
# libFuzzer driver.
# Installs libFuzzer's runtime when missing; needs the module built by
# tools/setup.sh for the seeds. Running it: tests/fuzz/README.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz/unpickle"
mkdir -p "$out/obj" "$out/corpus"
source "$root/tests/fuzz/libfuzzer_driver.sh"
flags=(-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer
       -I"$root/src" -DWKZ_SOURCE_DIR="\"$root\"")
sources=("$root"/src/serde/*.cc "$root"/src/chat/{content,enum_schema,message,message_list,thinking_effort,tool_call,tool_declaration,validation}.cc
         "$root"/src/media/torch/*.cc "$root"/src/media/tensor/*.cc
         "$root"/src/core/{status,debug_text,utf8,float_text,stable_json,base64,schema_query}.cc "$root"/src/core/json/*.cc
         "$root"/src/core/alloc/*.cc
         "$root"/src/unicode/*.cc "$root/tests/fuzz/unpickle_fuzz.cc")
export out
compile() {
  local src="$1" obj
  obj="$out/obj/$(echo "${src#"$root"/}" | tr / _).o"
  obj="${obj%.cc.o}.o"
  g++ "${flags[@]}" -c "$src" -o "$obj"
  objcopy --redefine-sym __sanitizer_cov_trace_pc=wkz_cov_trace_pc "$obj"
}
export -f compile
export root
export flags_str="${flags[*]}"
# Three compilers at a time: the machine is shared.
printf '%s\n' "${sources[@]}" | xargs -P 3 -I{} bash -c 'flags=($flags_str); compile "$1"' _ {}
g++ -std=c++23 -O2 -c "$root/tests/fuzz/coverage_shim.cc" -o "$out/obj/coverage_shim.o"
g++ -fsanitize=address,undefined "$out"/obj/*.o "$libfuzzer_driver" -licuuc -ldl -lpthread -o "$out/unpickle_fuzz"

# Seeds: the pickled bytes and JSON states of valid objects of every record
# the target reads, made through the module (first byte: record and codec).
PYTHONPATH="$root/python" "$root/.venv/bin/python" - "$out/corpus" <<'PY'
import pathlib
import sys

import torch

import wkz_renderers.chat as c

corpus = pathlib.Path(sys.argv[1])
user, model = c.Author(c.AuthorKind.User), c.Author(c.AuthorKind.Model, "bot")
metadata = c.MessageMetadata(c.MessageMetadataProduct(2**40), c.TrainingMetadata(0.5, True), "call-1", 1.25)
call = c.StructuredToolCall("search", [c.ToolArg("q", '"x"')], [c.ToolMetadata("m", "v")], "call-1")
tool = c.InvokeTool(call)
spec = c.ToolSpecJson("function", "search", "finds", {"type": "object", "properties": {}})
image = c.ImagePointer("a.png", c.ImageFormat.Jpeg, 640, 480, 320, None)
audio = c.AudioPointer("a.wav", c.AudioFormat.Flac, 16000, 16000)
dmel = c.DmelTokenSpan(torch.arange(12, dtype=torch.uint8).reshape(3, 4), 7)
spans = [c.TokenSpan(c.EncodedTextTokenSpan([1, 2, 70000])), c.TokenSpan(dmel),
         c.TokenSpan(c.ImageAssetPointerTokenSpan("i.png", c.ImageFormat.Png, 4, 4, 9, 8, None)),
         c.TokenSpan(c.PaddingTokenSpan(3))]
messages = [c.Message(content, model, channel="analysis", channel_enum=c.MessageChannel.Analysis,
                      message_metadata=metadata)
            for content in (c.Text("hi"), c.Thinking("hmm"), c.ToolError("no"), tool, c.ToolDeclareJson([spec]),
                            c.ThinkingEffort(500), image, audio, c.ModelEndSampling())]
# One list per record, in the target's selector order.
samples = [
    messages,
    [c.MessageList(messages), c.MessageList([])],
    [tool, c.InvokeTool("raw <call>")],
    [c.TrainingExample(spans, [0.1, 1.0, float("inf"), 0.0])],
    spans,
    [c.ParseUpdate(c.StreamingMessageHeader(model, c.MessageChannel.Final)),
     c.ParseUpdate(c.StreamingContent(2, c.Thinking("t"))), c.ParseUpdate(messages[3])],
    [c.StreamingContent(1, c.Text("x"))],
    [c.StreamingMessageHeader(user, None)],
    [c.ToolDeclareJson([spec, spec])],
    [spec],
    [call],
    [c.ToolArg("a", "1")],
    [metadata],
    [c.TrainingMetadata(2.5, False)],
    [c.MessageMetadataProduct(7)],
    [model],
    [image],
    [audio],
    [c.ThinkingEffort(4294967295)],
    [c.ModelEndSampling()],
    [dmel, c.DmelTokenSpan(torch.tensor([[1, -2]], dtype=torch.int64), 1)],
    [c.EncodedTextTokenSpan(list(range(40)))],
    [c.ImageAssetPointerTokenSpan("i.png", c.ImageFormat.Webp, 1, 2, 3, None, 5)],
    [c.PaddingTokenSpan(300)],
    [c.Text("h\u00e9llo\n")],
    [c.Thinking("")],
    [c.ToolError("x" * 40)],
    [c.ToolMetadata("k", "v")],
]
for selector, values in enumerate(samples):
    for n, value in enumerate(values):
        (corpus / f"{selector:02d}_{n}_msgpack").write_bytes(bytes([selector]) + value.__reduce__()[1][0])
        (corpus / f"{selector:02d}_{n}_json").write_bytes(bytes([0x80 | selector]) + value.__getstate__().encode())
PY
echo "$out/unpickle_fuzz"
