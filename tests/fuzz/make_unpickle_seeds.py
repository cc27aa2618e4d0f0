"""Writes the seed corpus of unpickle_fuzz: the pickled bytes and JSON states
of valid objects of every record the target reads, made through the module.
The first byte of a seed picks the record (low bits, in the target's order)
and the codec (top bit: JSON state).

    PYTHONPATH=python .venv/bin/python tests/fuzz/make_unpickle_seeds.py tests/fuzz/corpus/unpickle_fuzz
"""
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
