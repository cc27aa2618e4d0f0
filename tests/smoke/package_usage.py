"""The package as a user sees it: every renderer family renders and parses a
turn, the tokenizers round-trip text, the chat records and spans are built,
read and copied, and one audio pointer renders to dmel features.

Two jobs: `mypy --strict` checks it against the package's type stubs (the
`assert_type` lines state what the stubs must give), and running it checks an
installed package end to end (the wheel smoke test runs it outside the source
tree). It prints one line per family and "package usage: ok".
"""

from __future__ import annotations

import base64
import io
import math
import pickle
import struct
import wave
from typing import Literal, Required, TypeAlias, TypedDict, Union, assert_type

import torch

import wkz_renderers
from wkz_renderers import chat, parse_errors, renderers, tokenizers, v0

USER = chat.Author(chat.AuthorKind.User)
MODEL = chat.Author(chat.AuthorKind.Model)


class UserTurn(TypedDict):
    """A message dict typed as the OpenAI client types its messages."""

    role: Literal["user"]
    content: str


class SystemTurn(TypedDict):
    role: Literal["system"]
    content: str


class AssistantTurn(TypedDict, total=False):
    role: Required[Literal["assistant"]]
    content: str | None
    name: str


# A union of TypedDicts, as the OpenAI client's ChatCompletionMessageParam is.
MessageParam: TypeAlias = Union[SystemTurn, UserTurn, AssistantTurn]


def ids_of(spans: list[chat.TokenSpan]) -> list[int]:
    ids: list[int] = []
    for span in spans:
        inner = span.span
        if isinstance(inner, chat.EncodedTextTokenSpan):
            ids.extend(inner.tokens)
    return ids


def every_renderer() -> list[wkz_renderers._wkz_renderers._RendererBase]:
    return [
        renderers.GptOss(), renderers.GptOss.high(current_date="2026-01-01"),
        renderers.Qwen3(), renderers.Qwen3.instruct(), renderers.Qwen35(), renderers.Qwen38.low(),
        renderers.Nemotron3(), renderers.Nemotron3.ultra(),
        renderers.KimiK2(), renderers.KimiK25.disable_thinking(),
        renderers.Glm52(), renderers.Glm53.low(), renderers.Glm53Flash(clear_thinking=False),
        renderers.DeepSeekV3(), renderers.DeepSeekR1(), renderers.DeepSeekV31.thinking(),
        renderers.DeepSeekV4(), renderers.DeepSeekV41.chat(),
        v0.Renderer(tokenizers.O200kBaseChatTokenizer()),
    ]


def render_and_parse(renderer: wkz_renderers._wkz_renderers._RendererBase) -> None:
    """A prompt, the ids of a model's answer, and the answer parsed back."""
    question = [chat.Message(chat.Text("What is the weather in Zürich?"), USER)]
    answer = [chat.Message(chat.Text("Sunny."), MODEL), chat.Message(chat.ModelEndSampling(), MODEL)]
    spans, parser = renderer.render_for_completion(question)
    assert_type(spans, list[chat.TokenSpan])
    examples = renderer.render_for_sft(question + answer)
    assert_type(examples, list[chat.TrainingExample])
    example = examples[-1]
    full = ids_of(example.input_token_spans)
    assert len(example.per_token_loss_weight_unshifted) == len(full)
    prompt = ids_of(spans)
    assert full[: len(prompt)] == prompt, type(renderer).__name__
    messages = parser.parse_tokens(full[len(prompt):])
    assert_type(messages, list[chat.Message])
    texts = [m.content.text for m in messages if isinstance(m.content, chat.Text)]
    assert texts == ["Sunny."], (type(renderer).__name__, messages)
    tokenizer = renderer.tokenizer
    assert_type(tokenizer, tokenizers.Tokenizer)
    assert tokenizer.decode(tokenizer.encode_ordinary("Sunny.")) == "Sunny."
    stop = renderer.stop()
    assert stop is None or isinstance(stop, (list, str))
    # A renderer pickles as its class and arguments.
    again = pickle.loads(pickle.dumps(renderer))
    assert ids_of(again.render_for_completion(question)[0]) == prompt
    print(f"{type(renderer).__name__}: {len(prompt)} prompt ids, {len(full)} training ids")


def tokenizer_usage() -> None:
    every = [
        tokenizers.O200kBaseChatTokenizer(), tokenizers.HarmonyTokenizer(), tokenizers.Qwen3Tokenizer(),
        tokenizers.Qwen35Tokenizer(), tokenizers.Nemotron3Tokenizer(), tokenizers.GlmTokenizer(),
        tokenizers.KimiK2ThinkingTokenizer(), tokenizers.KimiK25Tokenizer(), tokenizers.DeepSeekV3Tokenizer(),
        tokenizers.DeepSeekV4Tokenizer(),
    ]
    for tokenizer in every:
        ids = tokenizer.encode_ordinary("héllo wörld")
        assert_type(ids, list[int])
        assert tokenizer.decode_strict(ids) == "héllo wörld"
        assert_type(tokenizer.decode_bytes(ids), bytes)
        names = tokenizer.special_tokens()
        assert_type(names, list[str])
        special = tokenizer.encode_special(names[0])
        assert tokenizer.is_special_token(special)
        assert tokenizer.decode_special(special) == names[0]
        assert isinstance(tokenizer.eos_token, str) and isinstance(tokenizer.bos_token, str)
        assert len(tokenizer.all_special_tokens) == len(names)


def chat_usage() -> None:
    call = chat.StructuredToolCall("weather", [chat.ToolArg("city", '"Zürich"')], tool_call_id="c1")
    tool = chat.ToolDeclareJson([chat.ToolSpecJson("function", "weather", "Looks up the weather", {"type": "object"})])
    meta = chat.MessageMetadata(training_metadata=chat.TrainingMetadata(1.0, False))
    messages = chat.MessageList([
        chat.Message(tool, chat.Author(chat.AuthorKind.System)),
        chat.Message(chat.Thinking("Look it up."), MODEL, channel_enum=chat.MessageChannel.Analysis),
        chat.Message(chat.InvokeTool(call), MODEL, message_metadata=meta),
        chat.Message(chat.ToolError("offline"), chat.Author(chat.AuthorKind.Tool, "weather")),
        chat.Message(chat.ThinkingEffort(500), chat.Author(chat.AuthorKind.System)),
        chat.Message(chat.ImagePointer("cat.png", chat.ImageFormat.Png, 64, 32), USER),
    ])
    assert len(messages) == 6 and messages[2].content == chat.InvokeTool(call)
    for message in messages:
        assert_type(message, chat.Message)
    assert_type(messages[:2], list[chat.Message])
    assert messages[:2] == [messages[0], messages[1]] and messages[5] in messages
    assert chat.MessageMetadataProduct(message_id=7).message_id == 7
    header = chat.StreamingMessageHeader(MODEL, chat.MessageChannel.Analysis)
    assert header.channel is chat.MessageChannel.Analysis
    text = chat.Text("hi")
    text.text = "hello"
    assert text.copy(text="hey") == chat.Text("hey") and chat.Text.default() == chat.Text("")
    assert chat.AuthorKind.from_str("user") is chat.AuthorKind.User
    assert_type(chat.AuthorKind.variants(), tuple[chat.AuthorKind, ...])
    state = messages.__getstate__()
    restored = chat.MessageList.default()
    restored.__setstate__(state)
    assert restored == messages and pickle.loads(pickle.dumps(messages)) == messages
    plain = chat.MessageList([chat.Message(chat.Text("hi"), USER), chat.Message(chat.Text("hello"), MODEL)])
    assert chat.MessageList.from_oss_messages(plain.to_oss_messages())[0].content == chat.Text("hi")
    turn = chat.OpenAIMessage(author=USER, content=[chat.Text("hi")])
    assert turn["role"] == "user" and turn.keys() == ["role", "content"] and turn.get("name") is None
    assert chat.OpenAIMessage.from_oss_dict(turn.to_oss_dict()).to_messages()[0].content == chat.Text("hi")
    # TypedDict messages, and lists of them, pass without a cast: a TypedDict
    # is a dict at run time, which is what the readers take.
    typed_turns: list[MessageParam] = [{"role": "system", "content": "Be brief."},
                                       {"role": "user", "content": "hi"},
                                       {"role": "assistant", "content": "hello"}]
    from_typed = chat.MessageList.from_oss_messages(typed_turns)
    assert [m.content for m in from_typed][:3] == [chat.Text("Be brief."), chat.Text("hi"), chat.Text("hello")]
    user_turns: list[UserTurn] = [{"role": "user", "content": "hi"}]
    assert_type(chat.OpenAIMessage.from_oss_messages(user_turns), list[chat.OpenAIMessage])
    assert chat.OpenAIMessage.from_oss_dict(user_turns[0]).to_messages() == chat.OpenAIMessage.from_oss_messages(
        typed_turns)[1].to_messages()
    update = chat.ParseUpdate(chat.StreamingContent(0, chat.Text("Sun")))
    assert isinstance(update.update, chat.StreamingContent) and update.update.content_index == 0


def span_usage() -> None:
    text = chat.TokenSpan(chat.EncodedTextTokenSpan([1, 2, 3]))
    padding = chat.TokenSpan(chat.PaddingTokenSpan(2))
    image = chat.ImageAssetPointerTokenSpan("cat.png", chat.ImageFormat.Png, 64, 32, 4)
    example = chat.TrainingExample([text, padding, chat.TokenSpan(image)], [0.0] * 9)
    assert len(chat.EncodedTextTokenSpan([1, 2, 3])) == 3 and chat.PaddingTokenSpan(2).token_count() == 2
    assert_type(example.input_token_spans, list[chat.TokenSpan])
    assert pickle.loads(pickle.dumps(example)) == example


def parse_error_usage() -> None:
    parser = v0.Renderer(tokenizers.O200kBaseChatTokenizer()).render_for_completion([chat.Message(chat.Text("?"), USER)])[1]
    try:
        parser.parse_tokens([200006])  # a header that is never finished
    except v0.ParseError as error:
        assert isinstance(error.kind, parse_errors.ParseErrorKind)
        assert_type(error.sampled_tokens, list[int])
    else:
        raise AssertionError("an unfinished message parsed")


def wav_data_uri(seconds: float, rate: int = 16000) -> str:
    frames = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
                      for i in range(int(seconds * rate)))
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)
    return "data:audio/wav;base64," + base64.b64encode(out.getvalue()).decode()


def audio_usage() -> None:
    renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    pointer = chat.AudioPointer(wav_data_uri(0.5), chat.AudioFormat.Wav, 0, 16000)
    spans, _ = renderer.render_for_completion([chat.Message(pointer, USER)])
    dmel = [s.span for s in spans if isinstance(s.span, chat.DmelTokenSpan)]
    assert len(dmel) == 1
    levels = dmel[0].dmel
    assert isinstance(levels, torch.Tensor) and levels.dtype == torch.uint8 and levels.shape[1] == 80
    container = wkz_renderers._dmel_to_tensor_container_bytes(levels)
    assert_type(container, bytes)
    print(f"audio: {levels.shape[0]} dmel frames")


def main() -> None:
    for renderer in every_renderer():
        render_and_parse(renderer)
    tokenizer_usage()
    chat_usage()
    span_usage()
    parse_error_usage()
    audio_usage()
    print("package usage: ok")


if __name__ == "__main__":
    main()
