"""v0 render and parse costs, with a chat-template peer for rendering.

  PYTHONPATH=python .venv/bin/python bench/v0_bench.py

Render: one 20-turn conversation with tool declarations, thinking, tool calls
with JSON arguments, tool results and plain answers, through `render_for_sft`
and `render_for_completion`. The peer does the same job the way chat-template
pipelines do it: a Jinja2 template (compiled once, sandboxed and with the
block trimming that chat-template loaders use) renders the equivalent
OpenAI-style conversation to text, and tiktoken encodes that text with the
o200k_base ranks of this package (never downloaded). For SFT the peer also
builds a per-token loss mask by encoding the text message by message.

Parse: long model answers rendered as continuations (thinking, a tool call,
a text answer, end of sampling) of 1k, 10k and 100k ids, through
`parse_tokens` in one call and through `parse` in chunks.

Before timing, every output is checked to repeat exactly, the rendered
answers to parse back to the messages rendered, and the peer to render as
many messages as ours. Figures are best-of-N wall times.
"""

import json
import pathlib
import random
import time

import torch  # noqa: F401  (the native module attaches to torch's libtorch)
import jinja2
import jinja2.sandbox
import tiktoken
from tiktoken.load import load_tiktoken_bpe

import wkz_renderers
from wkz_renderers import chat, tokenizers, v0

DATA_FILE = pathlib.Path(wkz_renderers.__file__).parent / "data" / "o200k_base.tiktoken"
O200K_PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
])
SYSTEM, USER, MODEL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("System", "User", "Model"))
MESSAGE_IDS = {200000, 200001, 200002, 200003}  # message_user/model/system/tool
MESSAGE_MODEL, CONTENT_TEXT, END_MESSAGE = 200001, 200004, 200010

WORDS = ("the model renders every message as a run of special tokens and text naming a role while the parser "
         "reads sampled ids back into messages with weather forecasts for Zürich, 21 °C, 日本語 ça va").split()

# A template in the shape of the public chat templates of model families: a system
# turn that lists the tools as JSON, one header per message, thinking in tags, tool
# calls as JSON objects, tool results in their own turn, an optional generation prompt.
TEMPLATE = """\
{%- if tools %}
<|im_start|>system
{%- if messages[0].role == 'system' %}
{{ messages[0].content }}
{%- endif %}

# Tools

You may call one or more functions. Function signatures:
<tools>
{%- for tool in tools %}
{{ tool | tojson }}
{%- endfor %}
</tools><|im_end|>
{% elif messages[0].role == 'system' %}
<|im_start|>system
{{ messages[0].content }}<|im_end|>
{% endif %}
{%- for message in messages %}
{%- if message.role == 'user' or (message.role == 'system' and not loop.first) %}
<|im_start|>{{ message.role }}
{{ message.content }}<|im_end|>
{% elif message.role == 'assistant' %}
<|im_start|>assistant
{% if message.reasoning_content %}<think>
{{ message.reasoning_content }}
</think>

{% endif %}
{{- message.content or '' }}
{%- for call in message.tool_calls or [] %}
<tool_call>
{"name": {{ call.function.name | tojson }}, "arguments": {{ call.function.arguments | tojson }}}
</tool_call>
{%- endfor %}<|im_end|>
{% elif message.role == 'tool' %}
<|im_start|>tool
<tool_response>
{{ message.content }}
</tool_response><|im_end|>
{% endif %}
{%- endfor %}
{%- if add_generation_prompt %}
<|im_start|>assistant
{% endif %}"""

TOOLS = [
    ("get_weather", "Current weather and a short forecast for a city.",
     {"type": "object", "properties": {"city": {"type": "string", "description": "City name"},
                                       "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]},
                                       "days": {"type": "integer", "minimum": 1, "maximum": 7}},
      "required": ["city"]}),
    ("search", "Search a document collection and return the best passages.",
     {"type": "object", "properties": {"query": {"type": "string"}, "top_k": {"type": "integer"},
                                       "filters": {"type": "object", "properties": {"lang": {"type": "string"}}}},
      "required": ["query"]}),
    ("calculator", "Evaluate an arithmetic expression.",
     {"type": "object", "properties": {"expression": {"type": "string"}}, "required": ["expression"]}),
]


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def conversation(rng, turns):
    """A conversation as (our messages, the same as OpenAI-style dicts, the tool schemas)."""
    ours = [chat.Message(chat.Text("You are a helpful assistant with tools. " + words(rng, 30)), SYSTEM),
            chat.Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", name, description, params)
                                               for name, description, params in TOOLS]), SYSTEM)]
    theirs = [{"role": "system", "content": ours[0].content.text}]
    tools = [{"type": "function", "function": {"name": n, "description": d, "parameters": p}} for n, d, p in TOOLS]
    for turn in range(turns):
        question, thinking, answer = words(rng, 60), words(rng, 80), words(rng, 120)
        name = TOOLS[turn % len(TOOLS)][0]
        args = {"get_weather": {"city": "Zürich", "unit": "celsius", "days": turn % 7 + 1},
                "search": {"query": words(rng, 8), "top_k": 5, "filters": {"lang": "en"}},
                "calculator": {"expression": f"{turn} * 37 + 12.5 / 3"}}[name]
        result = json.dumps({"status": "ok", "turn": turn, "result": words(rng, 40)})
        ours += [chat.Message(chat.Text(question), USER),
                 chat.Message(chat.Thinking(thinking), MODEL),
                 chat.Message(chat.InvokeTool(chat.StructuredToolCall(
                     name, [chat.ToolArg(k, json.dumps(v)) for k, v in args.items()])), MODEL),
                 chat.Message(chat.Text(result), chat.Author(chat.AuthorKind.Tool, name)),
                 chat.Message(chat.Text(answer), MODEL)]
        theirs += [{"role": "user", "content": question},
                   {"role": "assistant", "reasoning_content": thinking, "content": "",
                    "tool_calls": [{"type": "function", "id": f"call_{turn}",
                                    "function": {"name": name, "arguments": args}}]},
                   {"role": "tool", "tool_call_id": f"call_{turn}", "content": result},
                   {"role": "assistant", "content": answer}]
    return ours, theirs, tools


def o200k_encoding():
    specials = {"<|im_start|>": 200000, "<|im_end|>": 200001}
    return tiktoken.Encoding("o200k_template_peer", pat_str=O200K_PATTERN,
                             mergeable_ranks=load_tiktoken_bpe(str(DATA_FILE)), special_tokens=specials)


class TemplatePeer:
    """Chat template plus tiktoken: text, then ids, then (for SFT) a loss mask."""

    def __init__(self):
        env = jinja2.sandbox.ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
        self.template = env.from_string(TEMPLATE)
        self.encoding = o200k_encoding()
        self.specials = set(self.encoding.special_tokens_set)
        self.im_start = self.encoding.encode_single_token("<|im_start|>")
        self.assistant = self.encoding.encode_single_token("assistant")

    def text(self, messages, tools, add_generation_prompt):
        return self.template.render(messages=messages, tools=tools, add_generation_prompt=add_generation_prompt)

    def completion(self, messages, tools):
        return self.encoding.encode(self.text(messages, tools, True), allowed_special=self.specials)

    def sft(self, messages, tools):
        # One encode of the whole text; each turn is trained when its header is the
        # assistant role (turns are found by their start token, so no Python loop per id).
        ids = self.encoding.encode(self.text(messages, tools, False), allowed_special=self.specials)
        weights, start = [], 0
        while start < len(ids):
            try:
                end = ids.index(self.im_start, start + 1)
            except ValueError:
                end = len(ids)
            weights += [1.0 if ids[start + 1] == self.assistant else 0.0] * (end - start)
            start = end
        return ids, weights


def best_of(fn, passes=5, seconds=1.0):
    """Best wall time of at least `passes` calls spread over at least `seconds`."""
    best, spent, done = float("inf"), 0.0, 0
    while done < passes or spent < seconds:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best, spent, done = min(best, elapsed), spent + elapsed, done + 1
    return best


def span_ids(spans):
    return [t for s in spans for t in s.span.tokens]


def bench_render(renderer, peer, rng):
    ours, theirs, tools = conversation(rng, 20)

    spans, _ = renderer.render_for_completion(ours)
    prompt = span_ids(spans)
    assert prompt == span_ids(renderer.render_for_completion(ours)[0])
    example, = renderer.render_for_sft(ours)
    sft_ids = span_ids(example.input_token_spans)
    weights = list(example.per_token_loss_weight_unshifted)
    again, = renderer.render_for_sft(ours)
    assert sft_ids == span_ids(again.input_token_spans) and weights == list(again.per_token_loss_weight_unshifted)
    assert sft_ids == prompt and len(weights) == len(sft_ids)

    peer_prompt = peer.completion(theirs, tools)
    assert peer_prompt == peer.completion(theirs, tools)
    peer_ids, peer_weights = peer.sft(theirs, tools)
    assert len(peer_weights) == len(peer_ids) and peer_prompt[:len(peer_ids)] == peer_ids
    assert 0 < sum(peer_weights) < len(peer_ids) and 0 < sum(weights) < len(sft_ids)
    # Same conversation: one turn per message on each side (the tool declaration
    # is a message of its own for us and part of the system turn for the peer; the
    # peer writes the thinking and the tool call of a turn as one assistant turn).
    ours_messages = sum(1 for t in prompt if t in MESSAGE_IDS)
    assert ours_messages == len(ours)
    peer_turns = peer.text(theirs, tools, False).count("<|im_start|>")
    assert peer_turns == len(theirs) and ours_messages == peer_turns + 1 + 20, (ours_messages, peer_turns)

    rows = []
    for name, fn, tokens in (
            ("v0 render_for_completion", lambda: renderer.render_for_completion(ours), len(prompt)),
            ("v0 render_for_sft", lambda: renderer.render_for_sft(ours), len(sft_ids)),
            ("template text only", lambda: peer.text(theirs, tools, True), len(peer_prompt)),
            ("template + tiktoken, completion", lambda: peer.completion(theirs, tools), len(peer_prompt)),
            ("template + tiktoken, SFT with mask", lambda: peer.sft(theirs, tools), len(peer_ids))):
        seconds = best_of(fn)
        rows.append((name, tokens, seconds))
    return rows


def long_answer(rng, total_ids):
    """Model messages rendered as a continuation of about total_ids ids."""
    thinking_words = total_ids * 4 // 10
    answer_words = total_ids * 4 // 10
    messages = [chat.Message(chat.Thinking(words(rng, thinking_words)), MODEL),
                chat.Message(chat.InvokeTool(chat.StructuredToolCall(
                    "search", [chat.ToolArg("query", json.dumps(words(rng, 20))), chat.ToolArg("top_k", "5")])), MODEL),
                chat.Message(chat.Text(words(rng, answer_words)), MODEL),
                chat.Message(chat.ModelEndSampling(), MODEL)]
    return messages


def bench_parse(renderer, rng):
    _, parser = renderer.render_for_completion([chat.Message(chat.Text("question"), USER)])
    rows = []
    for target in (1_000, 10_000, 100_000):
        # One rescaling of the word counts brings the answer within 5% of the target.
        messages = long_answer(rng, target)
        ids = span_ids(renderer.render_for_completion(messages)[0])
        scale = target / len(ids)
        messages = long_answer(random.Random(target), int(target * scale))
        ids = span_ids(renderer.render_for_completion(messages)[0])
        assert abs(len(ids) - target) < target * 0.05, (target, len(ids))

        parsed = parser.parse_tokens(ids)
        assert [m.content for m in parsed[:1] + parsed[2:]] == [m.content for m in messages[:1] + messages[2:]]
        assert parsed[1].content.name == "search" and [a.name for a in parsed[1].content.args] == ["query", "top_k"]
        assert parser.parse_tokens(ids) == parsed
        one_shot = best_of(lambda: parser.parse_tokens(ids))
        streams = []
        for chunk in (1, 16, 256):
            pieces = [chat.TokenSpan(chat.EncodedTextTokenSpan(ids[i:i + chunk])) for i in range(0, len(ids), chunk)]
            assert parser.parse(pieces) == parsed
            streams.append((chunk, best_of(lambda: parser.parse(pieces))))
        rows.append((len(ids), one_shot, streams))
    return rows


def main():
    tokenizer = tokenizers.O200kBaseChatTokenizer()
    renderer = v0.Renderer(tokenizer)
    peer = TemplatePeer()
    rng = random.Random(11)

    render_rows = bench_render(renderer, peer, rng)
    print(f"20-turn conversation, 102 messages (jinja2 {jinja2.__version__}, tiktoken {tiktoken.__version__})")
    print()
    print("| workload | tokens | ms per call | M tokens/s |")
    print("|---|---|---|---|")
    for name, tokens, seconds in render_rows:
        print(f"| {name} | {tokens:,} | {seconds * 1e3:.3f} | {tokens / seconds / 1e6:.2f} |")

    print()
    print("| answer ids | parse_tokens ms | ns per id | parse, 1-id spans ns/id | 16-id spans ns/id | 256-id spans ns/id |")
    print("|---|---|---|---|---|---|")
    for n, one_shot, streams in bench_parse(renderer, rng):
        cells = " | ".join(f"{s * 1e9 / n:.0f}" for _, s in streams)
        print(f"| {n:,} | {one_shot * 1e3:.3f} | {one_shot * 1e9 / n:.0f} | {cells} |")


if __name__ == "__main__":
    main()
