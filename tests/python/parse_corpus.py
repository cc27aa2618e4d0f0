"""Id sequences for the parsers of every family, and a summary of what a parser makes of them.

The sequences mix the ids a family's markup uses (special tokens, line feeds,
spaces, markup-lookalike text, JSON and XML pieces) with rendered answers and
their mutations, so they reach the parsers' rarely taken branches: held-back
line feeds, tool-call blocks that never close, repeated closers, recovery of
malformed calls. `parse_outcomes.json.gz` holds the outcome of each sequence as
recorded with the straightforward parsers that re-read their buffers (before
the linear-time reading); the test compares the current parsers against it.

  PYTHONPATH=python .venv/bin/python tests/python/parse_corpus.py OUT.json.gz

writes the outcomes of the build on the path (used to record the file).
"""

import gzip
import json
import random
import sys

from wkz_renderers import chat, tokenizers, v0
from wkz_renderers.renderers import (DeepSeekR1, DeepSeekV3, DeepSeekV31, DeepSeekV4, DeepSeekV41, Glm52, Glm53,
                                     Glm53Flash, GptOss, KimiK2, KimiK25, Nemotron3, Qwen3, Qwen35, Qwen38)

USER, MODEL, SYSTEM = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System"))


def v0_renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


# (name, constructor, special-token names its parser reads)
FAMILIES = [
    ("GptOss", GptOss, ["start", "channel", "message", "end", "call", "return"]),
    ("Qwen3", Qwen3, ["<think>", "</think>", "<tool_call>", "</tool_call>", "im_end"]),
    ("Qwen35", Qwen35, ["<think>", "</think>", "<tool_call>", "</tool_call>", "im_end"]),
    ("Qwen38", Qwen38, ["<think>", "</think>", "<tool_call>", "</tool_call>", "im_end"]),
    ("Nemotron3", Nemotron3, ["<think>", "</think>", "<tool_call>", "</tool_call>", "im_end"]),
    ("KimiK2", KimiK2, ["im_end", "<think>", "</think>", "tool_calls_section_begin", "tool_calls_section_end",
                        "tool_call_begin", "tool_call_argument_begin", "tool_call_end"]),
    ("KimiK25", KimiK25, ["im_end", "<think>", "</think>", "tool_calls_section_begin", "tool_calls_section_end",
                          "tool_call_begin", "tool_call_argument_begin", "tool_call_end"]),
    ("Glm52", Glm52, ["<think>", "</think>", "<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>",
                      "<arg_value>", "</arg_value>", "<|user|>"]),
    ("Glm53", Glm53, ["<think>", "</think>", "<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>",
                      "<arg_value>", "</arg_value>", "<|observation|>"]),
    ("Glm53Flash", Glm53Flash, ["<think>", "</think>", "<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>",
                                "<arg_value>", "</arg_value>", "<|endoftext|>"]),
    ("DeepSeekV3", DeepSeekV3, ["<think>", "</think>", "end_of_sentence", "tool_calls_begin", "tool_calls_end",
                                "tool_call_begin", "tool_call_end", "tool_sep"]),
    ("DeepSeekR1", DeepSeekR1, ["</think>", "end_of_sentence", "tool_calls_begin", "tool_calls_end",
                                "tool_call_begin", "tool_call_end", "tool_sep"]),
    ("DeepSeekV31", DeepSeekV31, ["</think>", "end_of_sentence", "tool_calls_begin", "tool_calls_end",
                                  "tool_call_begin", "tool_call_end", "tool_sep"]),
    ("DeepSeekV31.thinking", DeepSeekV31.thinking, ["</think>", "end_of_sentence", "tool_calls_begin",
                                                    "tool_calls_end", "tool_call_begin", "tool_call_end",
                                                    "tool_sep"]),
    ("DeepSeekV4", DeepSeekV4, ["</think>", "end_of_sentence", "｜DSML｜"]),
    ("DeepSeekV4.chat", DeepSeekV4.chat, ["end_of_sentence", "｜DSML｜"]),
    ("DeepSeekV41", DeepSeekV41, ["</think>", "end_of_sentence", "｜DSML｜"]),
    ("v0", v0_renderer, ["message_model", "content_text", "content_thinking", "content_invoke_tool_json",
                         "end_message", "content_model_end_sampling"]),
]

TEXTS = ["\n", "\n\n", " ", "  ", "a", "word", "x y", "<", "</", "<tool_call", "<|", "<think", "<｜", "｜DSML｜",
         "{", "}", "\"", ":", ",", "1", "name", "=", ">", "/>", "\"q\"", "<parameter=q>", "</parameter>",
         "<function=f>", "</function>", "Parameter", "invoke", " name=\"f\"", "string=\"true\"", "tool_calls",
         "{\"name\": \"f\", \"arguments\": {}}", "\"a\": 1", "functions.f:0", "analysis", "commentary",
         " to=functions.f", "final", "é", "日本"]

TOOL = chat.ToolSpecJson("function", "f", "A tool.", {
    "type": "object", "properties": {"q": {"type": "string"}, "n": {"type": "integer"}}, "required": ["q"]})
PROMPT = [chat.Message(chat.ToolDeclareJson([TOOL]), SYSTEM), chat.Message(chat.Text("q"), USER)]


def span_ids(spans):
    return [t for s in spans for t in s.span.tokens]


def turn(rng, with_thinking):
    words = ["alpha", "beta", "\n", "\n\n", "<", "x"]
    text = lambda: "".join(rng.choice(words) for _ in range(rng.randint(1, 6))).strip() or "z"
    call = chat.InvokeTool(chat.StructuredToolCall(
        "f", [chat.ToolArg("q", json.dumps(text())), chat.ToolArg("n", str(rng.randint(0, 9)))],
        tool_call_id="functions.f:0"))
    messages = [chat.Message(chat.Thinking(text()), MODEL)] if with_thinking else []
    messages.append(chat.Message(chat.Text(text()), MODEL))
    if rng.random() < 0.7:
        messages.append(chat.Message(call, MODEL))
    return messages


def rendered_answer(renderer, rng):
    """A trained turn after the completion prompt, or None when the family renders none of the tries."""
    for prompt, thinking in ((PROMPT, True), (PROMPT, False), (PROMPT[1:], True), (PROMPT[1:], False)):
        try:
            prompt_ids = span_ids(renderer.render_for_completion(prompt)[0])
            ids = span_ids(renderer.render_for_sft(prompt + turn(rng, thinking))[-1].input_token_spans)
        except ValueError:
            continue
        return ids[len(prompt_ids):]
    return None


def alphabet(renderer, specials):
    tok = renderer.tokenizer
    pieces = []
    for name in specials:
        try:
            pieces.append([tok.encode_special(name)])
        except ValueError:
            pass  # not a special token of this vocabulary
    pieces += [tok.encode_ordinary(text) for text in TEXTS]
    return pieces


def sequences(renderer, specials, count, seed):
    """`count` id sequences: random pieces, rendered answers, mutated answers, and long runs."""
    rng = random.Random(seed)
    pieces = alphabet(renderer, specials)
    out = []
    for k in range(count):
        kind = k % 4
        if kind == 0:
            ids = [i for _ in range(rng.randint(1, 30)) for i in rng.choice(pieces)]
        elif kind in (1, 2):
            ids = rendered_answer(renderer, rng) or []
            if kind == 2:
                for _ in range(rng.randint(1, 4)):
                    at = rng.randint(0, len(ids))
                    op = rng.random()
                    if op < 0.4:
                        ids[at:at] = rng.choice(pieces)
                    elif op < 0.7:
                        del ids[at:at + rng.randint(1, 3)]
                    else:
                        ids[at:at] = rng.choice(pieces) * rng.randint(2, 30)
        else:
            # A rendered answer with one piece repeated many times somewhere inside.
            ids = rendered_answer(renderer, rng) or []
            at = rng.randint(0, len(ids))
            ids[at:at] = rng.choice(pieces[-len(TEXTS):]) * rng.randint(40, 160)
        out.append(ids)
    return out


def content_summary(content):
    if isinstance(content, chat.InvokeTool):
        return ["call", content.name, [[a.name, a.value] for a in content.args], content.tool_call_id, content.text]
    if isinstance(content, chat.ModelEndSampling):
        return ["end"]
    return [type(content).__name__, content.text]


def outcome(parser, ids):
    """What the parser makes of ids: its messages, or its error text, kind and sampled tokens."""
    try:
        messages = parser.parse_tokens(ids)
    except ValueError as error:
        sampled = list(getattr(error, "sampled_tokens", []))
        # Sampled tokens are most often the ids up to the failing one.
        if sampled == ids[:len(sampled)]:
            sampled = len(sampled)
        return {"error": str(error), "kind": type(getattr(error, "kind", None)).__name__, "sampled": sampled}
    return {"messages": [[m.author.name, m.channel, repr(m.message_metadata), content_summary(m.content)]
                         for m in messages]}


COUNT = 32


def parser_for(renderer):
    """The parser after the prompt with the tool declaration, where the family renders one."""
    try:
        return renderer.render_for_completion(PROMPT)[1]
    except ValueError:
        return renderer.render_for_completion(PROMPT[1:])[1]


def record():
    cases = {}
    for name, make, specials in FAMILIES:
        renderer = make()
        parser = parser_for(renderer)
        cases[name] = [{"ids": ids, "outcome": outcome(parser, ids)}
                       for ids in sequences(renderer, specials, COUNT, seed=sum(map(ord, name)))]
    return cases


def load(path):
    with gzip.open(path, "rt", encoding="utf-8") as file:
        return json.load(file)


if __name__ == "__main__":
    text = json.dumps(record(), ensure_ascii=False, separators=(",", ":"))
    with open(sys.argv[1], "wb") as out:
        out.write(gzip.compress(text.encode(), mtime=0))
