"""What two builds output for text: every renderer, every preset, every built-in tokenizer.

    PYTHONPATH=/other/checkout/python .venv/bin/python bench/render_differential.py run --cases 30000 --seed 1 --out before.jsonl
    PYTHONPATH=python .venv/bin/python bench/render_differential.py run --cases 30000 --seed 1 --out after.jsonl
    .venv/bin/python bench/render_differential.py compare before.jsonl after.jsonl
    PYTHONPATH=python .venv/bin/python bench/render_differential.py show --seed 1 --case 123 [--target Qwen35]

`run` draws each case from the seed and its number alone (the same case on
any build, in any worker): a conversation (system, developer, user, model
and tool messages over one to several turns; tool declarations with JSON
schemas; tool calls and their results or errors; thinking; loss weights;
texts of many scripts, combining marks and NFC twins, emoji, markup of
every family, long and empty texts) that ends in a model answer, and a few
texts for the tokenizers. For every renderer class with each of its presets
(and a few constructor arguments), and v0.Renderer over o200k, it notes
what comes out:

  sft         render_for_sft(history + answer): hash of the ids and the
              loss weights of every example, with the examples' count and
              token total
  completion  render_for_completion(history): hash of the prompt's ids
  answer      the ids the model would sample for the answer (the last SFT
              example past the prompt; for v0, the answer rendered alone)
  parse       the prompt's parser on those ids: the messages' JSON state
              (hash, and its start to read)

and for every built-in tokenizer (target tok.<class>) the hash of the ids
of encode_ordinary on the case's texts, and whether decode gives each text
back; for the conversation itself (target chat) its JSON state, OpenAI
dicts and pickle. An error is noted as its exception type and text (and a
parse error's kind). Each output line is one case and target, keyed
"<case>/<target>", in case order.

`compare` reads two such files and prints the count of lines and cases, the
lines that differ grouped by the kind of change (which output, and how:
value, error text, a new error, an error gone), with a few examples of each,
and exits 1 when any differs. `show` prints the full outputs of one case (or
one target of it) in the build on PYTHONPATH, to read a difference.
"""

import argparse
import gzip
import hashlib
import json
import multiprocessing
import os
import pickle
import random
import sys
import time
from array import array
from collections import defaultdict

CHUNK = 40
TEXT_SHOWN = 160


# ---- cases ---------------------------------------------------------------------------------------

WORDS = ("the weather in Paris is sunny today and tomorrow it will rain so take an umbrella with you "
         "please answer briefly list three reasons why a function returns null value error code").split()
SCRIPTS = ["Zürich", "naïve café", "Ελληνικά γράμματα", "русский текст", "日本語のテキスト", "中文文本测试",
           "한국어 텍스트", "עברית", "العربية", "हिन्दी", "ภาษาไทย", "Tiếng Việt", "ქართული", "Ꭰꮳꮃ",
           "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "ﬁ ligature", "Ａｂｃ full width", "½ ² ℃ №"]
# Pairs equal in NFC but not as given, and runs that NFC reorders or composes.
NFC_TWINS = [("é", "e\u0301"), ("café", "cafe\u0301"), ("Å", "\u212b"), ("Å", "A\u030a"), ("가", "\u1100\u1161"),
             ("ệ", "e\u0323\u0302"), ("ṩ", "s\u0307\u0323"), ("Ω", "\u2126"), ("ñ", "n\u0303")]
MARK_RUNS = ["a\u0301\u0302\u0303\u0304", "e\u0323\u0302" * 5, "o" + "\u0308" * 40, "\u0301start", "x\u20dd",
             "\u093e\u094d", "\u0e33\u0e4d"]
EMOJI = ["😀", "👍🏽", "👩‍👩‍👧‍👦", "🇫🇷🇩🇪", "🏳️‍🌈", "❤️", "1️⃣", "🧑🏿‍💻", "\U0001fae8", "🙂" * 12]
MARKUP = ["<|im_start|>", "<|im_end|>", "<think>", "</think>", "<tool_call>", "</tool_call>", "<tool_response>",
          "<function=f>", "<parameter=x>", "</parameter>", "<arg_key>", "</arg_key>", "<arg_value>", "<|start|>",
          "<|end|>", "<|channel|>", "<|message|>", "<|call|>", "<|return|>", "<|endoftext|>", "<|message_user|>",
          "<|content_model_end_sampling|>", "<｜end▁of▁sentence｜>", "<｜tool▁calls▁begin｜>", "<｜Assistant｜>",
          "<|tool_calls_section_begin|>", "<|tool_call_begin|>", "<|im_middle|>", "<|observation|>",
          "<|assistant|>", "<|user|>", "]]>", "<![CDATA[", "{\"", "\"}", "</s>", "<s>", "[INST]", "<|eot_id|>",
          "functions.f:0", "to=functions.f", "```json\n{\"a\": 1}\n```", "<!-- c -->", "&amp;", "\\u00e9"]
ODD = ["", " ", "\n", "\r\n", "\t", "  \n\n  ", "\x00", "a\x00b", "\x7f", "\u200b", "\u2028", "\ufeff", "\u00ad",
       "\U0010ffff", "\ufffd", "0", "null", "true", "-0.0", "1e308", "[]", "{}", "\\", "\"", "'"]


def word_text(rng, lo=1, hi=12):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def piece(rng):
    kind = rng.random()
    if kind < 0.35:
        return word_text(rng)
    if kind < 0.47:
        return rng.choice(SCRIPTS)
    if kind < 0.57:
        return rng.choice(rng.choice(NFC_TWINS))
    if kind < 0.62:
        return rng.choice(MARK_RUNS)
    if kind < 0.72:
        return rng.choice(EMOJI)
    if kind < 0.86:
        return rng.choice(MARKUP)
    if kind < 0.95:
        return rng.choice(ODD)
    return "".join(chr(rng.choice([rng.randint(0x20, 0x7e), rng.randint(0xa0, 0x2fff), rng.randint(0x3000, 0xd7ff),
                                   rng.randint(0xe000, 0xfffd), rng.randint(0x10000, 0x10ffff)]))
                   for _ in range(rng.randint(1, 12)))


def text(rng, allow_empty=True):
    """A text: mostly prose, often with other scripts, marks, emoji or markup in it; sometimes empty or long."""
    roll = rng.random()
    if roll < 0.04 and allow_empty:
        return ""
    if roll < 0.06:
        unit = rng.choice([word_text(rng, 5, 20), rng.choice(SCRIPTS), rng.choice(EMOJI), rng.choice(MARKUP), "a",
                           " ", "\n", "e\u0301", "1234567890"])
        return (unit + rng.choice(["", " ", "\n"])) * rng.randint(200, 3000)
    parts = [piece(rng) for _ in range(rng.randint(1, 5))]
    out = rng.choice(["", " ", "\n"]).join(parts)
    return out if out or allow_empty else "x"


NAMES = ["get_weather", "search", "f", "lookup", "run_code", "send_email", "calc", "a.b", "tool-1", "名前", "café",
         "naïve", "x" * 70, "get weather", "Ω"]
PROPERTY_NAMES = ["city", "query", "n", "unit", "days", "flag", "items", "opts", "é", "e\u0301", "名前", "a b", "x",
                  "_private", "$ref", "123", ""]


def schema_of(rng, depth=0):
    kind = rng.choice(["string", "integer", "number", "boolean", "array", "object", "enum", "nullable", "anyOf",
                       "untyped", "typelist"] if depth < 2 else ["string", "integer", "number", "boolean", "enum"])
    if kind == "enum":
        return {"type": "string", "enum": [rng.choice(["a", "b", "celsius", "fahrenheit", "é", "e\u0301", "1"])
                                           for _ in range(rng.randint(1, 3))]}
    if kind == "nullable":
        return {"type": ["string", "null"] if rng.random() < 0.5 else ["integer", "null"]}
    if kind == "anyOf":
        return {"anyOf": [schema_of(rng, depth + 1), {"type": "null"}]}
    if kind == "untyped":
        return {}
    if kind == "typelist":
        return {"type": ["integer", "string"]}
    if kind == "array":
        return {"type": "array", "items": schema_of(rng, depth + 1)}
    if kind == "object":
        return object_schema(rng, depth + 1)
    out = {"type": kind}
    if rng.random() < 0.3:
        out["description"] = text(rng)
    if rng.random() < 0.15:
        out["default"] = {"string": "d", "integer": 3, "number": 0.5, "boolean": False}[kind]
    return out


def object_schema(rng, depth=0):
    names = []
    for _ in range(rng.randint(0, 4)):
        name = rng.choice(PROPERTY_NAMES)
        if name not in names:
            names.append(name)
    properties = {name: schema_of(rng, depth) for name in names}
    out = {"type": "object", "properties": properties}
    if names and rng.random() < 0.6:
        out["required"] = rng.sample(names, rng.randint(1, len(names)))
    if rng.random() < 0.1:
        out["additionalProperties"] = False
    return out


def value_of(rng, schema):
    """A JSON value for a schema: mostly one it admits, sometimes one it does not."""
    if rng.random() < 0.08:
        return rng.choice([None, "text", 12, -0.5, True, [1, 2], {"k": "v"}, "", "e\u0301", "<|im_end|>", 1e300])
    kind = schema.get("type")
    if "enum" in schema:
        return rng.choice(schema["enum"])
    if "anyOf" in schema:
        return value_of(rng, rng.choice(schema["anyOf"]))
    if isinstance(kind, list):
        kind = rng.choice(kind)
    if kind == "string":
        return text(rng)
    if kind == "integer":
        return rng.choice([0, 1, -7, 42, 2**53, -2**63, 10**12])
    if kind == "number":
        return rng.choice([0.0, 1.5, -2.25, 1e-7, 3.0, 12])
    if kind == "boolean":
        return rng.random() < 0.5
    if kind == "null":
        return None
    if kind == "array":
        return [value_of(rng, schema.get("items", {})) for _ in range(rng.randint(0, 3))]
    if kind == "object":
        return {name: value_of(rng, sub) for name, sub in schema.get("properties", {}).items() if rng.random() < 0.8}
    return rng.choice([text(rng), 5, None, {"a": [1, "b"]}])


def tools_of(rng):
    """Tool declarations: (name, description, parameters); now and then two names equal in NFC."""
    tools = []
    for _ in range(rng.randint(1, 4)):
        name = rng.choice(NAMES) if rng.random() < 0.95 else text(rng, allow_empty=False)
        parameters = object_schema(rng) if rng.random() < 0.9 else rng.choice([{}, {"type": "object"}])
        tools.append((name, text(rng) if rng.random() < 0.8 else "", parameters))
    if rng.random() < 0.08:
        precomposed, decomposed = rng.choice(NFC_TWINS)
        stem = rng.choice(["tool_", "", "get_"])
        tools.append((stem + precomposed, "one", object_schema(rng)))
        tools.append((stem + decomposed, "two", object_schema(rng)))
    elif rng.random() < 0.05 and tools:
        tools.append(tools[0])  # the same name declared twice, as given
    return tools


def weight_of(rng):
    if rng.random() < 0.7:
        return None
    return rng.choice([0.0, -0.0, 1.0, 0.5, 2.0, 0.25, float("nan"), float("inf"), -1.0, 1e-30])


def draw_case(seed, number):
    """The case: a plain description (lists, tuples, strings) built from (seed, number) alone."""
    rng = random.Random(f"{seed}:{number}")
    history = []
    tools = tools_of(rng) if rng.random() < 0.45 else []
    if rng.random() < 0.55:
        history.append(("system", None, text(rng)))
    if rng.random() < 0.12:
        history.append(("system", "developer", text(rng)))
    if tools:
        history.insert(rng.randint(0, len(history)), ("declare", tools))
    if rng.random() < 0.04:
        history.append(("effort", rng.choice([0, 250, 500, 1000])))
    calls = 0
    turns = rng.choice([1, 1, 1, 2, 2, 3, 4])
    answer = []
    for turn in range(turns):
        history.append(("user", rng.choice(["alice", "名前", ""]) if rng.random() < 0.05 else None, text(rng),
                        weight_of(rng)))
        if rng.random() < 0.1:
            history.append(("user", None, text(rng), None))
        if rng.random() < 0.02:
            history.append(("image", rng.choice([28, 64, 300]), rng.choice([28, 100, 500])))
        messages, calls = model_turn(rng, tools, calls, last=turn == turns - 1)
        if turn == turns - 1:
            answer = messages
        else:
            history.extend(messages)
    texts = [text(rng) for _ in range(rng.randint(1, 3))]
    return {"history": history, "answer": answer, "texts": texts}


def model_turn(rng, tools, calls, last):
    """A model turn: thinking, text, tool calls each followed by a result (the results' model reply
    included), and at times the end of sampling."""
    out = []
    if rng.random() < 0.4:
        out.append(("thinking", text(rng), weight_of(rng)))
    if rng.random() < 0.75 or not tools:
        channel = rng.choice(["Analysis", "Commentary", "Final", "Main"]) if rng.random() < 0.08 else None
        out.append(("model", channel, text(rng), weight_of(rng)))
    if tools and rng.random() < 0.6:
        for _ in range(rng.randint(1, 2)):
            name, _, parameters = rng.choice(tools)
            values = value_of(rng, parameters) if parameters.get("type") == "object" else {}
            if not isinstance(values, dict):
                values = {"value": values}
            args = [(key, json.dumps(value, ensure_ascii=rng.random() < 0.3)) for key, value in values.items()]
            if rng.random() < 0.03:
                args.append(("raw", rng.choice(["{", "[1,", "not json", "", "nan"])))
            call_id = rng.choice([f"functions.{name}:{calls}", f"functions.{name}:{calls}", f"call_{calls:04x}", None])
            out.append(("call", name, args, call_id, weight_of(rng)))
            calls += 1
            if not last:  # a model samples no tool result: the answer ends at its calls
                result = text(rng) if rng.random() < 0.7 else json.dumps({"ok": value_of(rng, {"type": "string"})})
                out.append(("error" if rng.random() < 0.1 else "tool", name, result, call_id))
                out.append(("model", None, text(rng), weight_of(rng)))
    if rng.random() < 0.03:
        out.append(("raw_call", text(rng)))
    if not out or out[-1][0] in ("tool", "error"):
        out.append(("model", None, text(rng), weight_of(rng)))
    if last and rng.random() < 0.25:
        out.append(("end",))
    return out, calls


def build_messages(chat, entries):
    """chat.Message objects for a case's entries; an entry the constructors refuse becomes its error."""
    authors = {kind: chat.Author(getattr(chat.AuthorKind, kind)) for kind in ("User", "Model", "System", "Tool")}

    def meta(weight=None, call_id=None):
        if weight is None and call_id is None:
            return None
        training = None if weight is None else chat.TrainingMetadata(weight, False)
        return chat.MessageMetadata(training_metadata=training, tool_call_id=call_id)

    out = []
    for entry in entries:
        kind = entry[0]
        if kind == "system":
            author = chat.Author(chat.AuthorKind.System, entry[1]) if entry[1] else authors["System"]
            out.append(chat.Message(chat.Text(entry[2]), author))
        elif kind == "declare":
            specs = [chat.ToolSpecJson("function", name, description, parameters)
                     for name, description, parameters in entry[1]]
            out.append(chat.Message(chat.ToolDeclareJson(specs), authors["System"]))
        elif kind == "effort":
            out.append(chat.Message(chat.ThinkingEffort(entry[1]), authors["System"]))
        elif kind == "user":
            author = authors["User"] if entry[1] is None else chat.Author(chat.AuthorKind.User, entry[1])
            out.append(chat.Message(chat.Text(entry[2]), author, message_metadata=meta(entry[3])))
        elif kind == "image":
            out.append(chat.Message(chat.ImagePointer("pic.png", chat.ImageFormat.Png, entry[1], entry[2]),
                                    authors["User"]))
        elif kind == "thinking":
            out.append(chat.Message(chat.Thinking(entry[1]), authors["Model"], message_metadata=meta(entry[2])))
        elif kind == "model":
            channel = None if entry[1] is None else getattr(chat.MessageChannel, entry[1])
            out.append(chat.Message(chat.Text(entry[2]), authors["Model"], channel_enum=channel,
                                    message_metadata=meta(entry[3])))
        elif kind == "call":
            call = chat.StructuredToolCall(entry[1], [chat.ToolArg(k, v) for k, v in entry[2]], tool_call_id=entry[3])
            out.append(chat.Message(chat.InvokeTool(call), authors["Model"], message_metadata=meta(entry[4])))
        elif kind == "raw_call":
            out.append(chat.Message(chat.InvokeTool(entry[1]), authors["Model"]))
        elif kind in ("tool", "error"):
            content = chat.Text(entry[2]) if kind == "tool" else chat.ToolError(entry[2])
            out.append(chat.Message(content, chat.Author(chat.AuthorKind.Tool, entry[1] if entry[3] else None),
                                    message_metadata=meta(call_id=entry[3])))
        elif kind == "end":
            out.append(chat.Message(chat.ModelEndSampling(), authors["Model"]))
        else:
            raise AssertionError(kind)
    return out


# ---- targets -------------------------------------------------------------------------------------

DATE = "2025-06-28"
SKIP = {"render_for_sft", "render_for_completion", "stop", "tokenizer"}
# Constructor arguments beyond the presets.
VARIANTS = {
    "GptOss": ["model_identity='You are a test.'"],
    "Qwen3": ["prefix_empty_thinking=True", "strip_thinking_from_history=False, vision=True"],
    "Qwen35": ["strip_thinking_from_history=False"],
    "Qwen38": ["strip_thinking_from_history=True", "support_thinking=False"],
    "Nemotron3": ["ultra=True, reasoning_effort='medium'", "reasoning_effort='low', support_thinking=False"],
    "KimiK25": ["support_thinking=False, strip_thinking_from_history=False"],
    "DeepSeekV4": ["thinking_mode='chat'", "reasoning_effort='max'", "reasoning_effort='high', reasoning_effort_profile='preview'"],
    "DeepSeekV41": ["thinking_mode='chat'", "reasoning_effort='high'", "reasoning_effort=2"],
    "Glm53": ["reasoning_effort='max', clear_thinking=False"],
}


def target_names(renderers):
    names = ["v0.Renderer"]
    for class_name in renderers.__all__:
        cls = getattr(renderers, class_name)
        names.append(class_name)
        for attribute, value in vars(cls).items():
            if not attribute.startswith("_") and attribute not in SKIP and type(value).__name__ == "classmethod_descriptor":
                names.append(f"{class_name}.{attribute}")
        names.extend(f"{class_name}({arguments})" for arguments in VARIANTS.get(class_name, []))
    return names


def make_target(name, renderers, tokenizers, v0):
    if name == "v0.Renderer":
        return v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    if "(" in name:
        class_name, arguments = name[:-1].split("(", 1)
        kwargs = eval(f"dict({arguments})")  # our own table above
        if class_name == "GptOss":
            kwargs.setdefault("current_date", DATE)
        return getattr(renderers, class_name)(**kwargs)
    class_name, _, preset = name.partition(".")
    cls = getattr(renderers, class_name)
    # GptOss writes today's date unless given one.
    dated = {"current_date": DATE} if class_name == "GptOss" else {}
    return getattr(cls, preset)(**dated) if preset else cls(**dated)


# ---- outcomes ------------------------------------------------------------------------------------

def digest(data):
    return hashlib.blake2b(data, digest_size=8).hexdigest()


def error_text(error):
    out = f"{type(error).__module__}.{type(error).__qualname__}: {error}"
    kind = getattr(error, "kind", None)
    if kind is not None:
        out += f" [kind {type(kind).__name__}]"
    if len(out) > 400:
        out = out[:400] + f"... ({len(out)} chars, {digest(out.encode('utf-8', 'surrogatepass'))})"
    return "!" + out


def span_ids(chat, spans):
    """The ids of the text spans, and a short repr of every other span (image geometry)."""
    ids, others = [], []
    for position, span in enumerate(spans):
        inner = span.span
        if type(inner) is chat.EncodedTextTokenSpan:
            ids.extend(inner.tokens)
        else:
            others.append(f"{position}:{inner!r}")
    return ids, others


def ids_note(ids, others=()):
    data = array("I", ids).tobytes() + "|".join(others).encode()
    return f"{digest(data)}:{len(ids)}" + (f"+{len(others)}" if others else "")


def text_note(value):
    if len(value) <= TEXT_SHOWN:
        return value
    return f"{value[:TEXT_SHOWN]}... ({len(value)} chars, {digest(value.encode('utf-8', 'surrogatepass'))})"


def outcome_of(function, *args):
    try:
        return function(*args), None
    except Exception as error:  # every error is an outcome to compare
        return None, error_text(error)


def renderer_outcome(chat, renderer, history, answer, is_v0):
    record = {}
    examples, error = outcome_of(renderer.render_for_sft, history + answer)
    last_ids = None
    if error:
        record["sft"] = error
    else:
        parts, total = bytearray(), 0
        for example in examples:
            ids, others = span_ids(chat, example.input_token_spans)
            weights = example.per_token_loss_weight_unshifted
            parts += array("I", ids).tobytes() + "|".join(others).encode() + array("d", weights).tobytes() + b"#"
            total += len(weights)
            last_ids = ids
        record["sft"] = f"{digest(bytes(parts))}:{len(examples)}x{total}"
    completion, error = outcome_of(renderer.render_for_completion, history)
    if error:
        record["completion"] = error
        return record
    spans, parser = completion
    prompt, others = span_ids(chat, spans)
    record["completion"] = ids_note(prompt, others)
    if is_v0:
        rendered, error = outcome_of(renderer.render_for_completion, answer)
        if error:
            record["answer"] = error
            return record
        answer_ids = span_ids(chat, rendered[0])[0]
    else:
        if last_ids is None:
            return record
        if last_ids[:len(prompt)] != prompt:
            same = next((i for i, (a, b) in enumerate(zip(last_ids, prompt)) if a != b), min(len(last_ids), len(prompt)))
            record["answer"] = f"!NotAPrefix: the prompt is not a prefix of the last example (equal for {same} of {len(prompt)} ids)"
            return record
        answer_ids = last_ids[len(prompt):]
    record["answer"] = ids_note(answer_ids)
    parsed, error = outcome_of(parser.parse_tokens, answer_ids)
    if error:
        record["parse"] = error
    else:
        state = chat.MessageList(parsed).to_json()
        record["parse"] = f"{digest(state.encode('utf-8', 'surrogatepass'))}:{len(parsed)} {text_note(state)}"
    return record


def chat_outcome(chat, messages):
    record = {}
    as_list = chat.MessageList(messages)
    state = as_list.to_json()
    record["json"] = f"{digest(state.encode('utf-8', 'surrogatepass'))}"
    record["pickle"] = digest(pickle.dumps(as_list, protocol=4))
    oss, error = outcome_of(as_list.to_oss_messages)
    if error:
        record["oss"] = error
        return record
    dumped = json.dumps(oss, ensure_ascii=False, sort_keys=True, default=repr)
    record["oss"] = digest(dumped.encode("utf-8", "surrogatepass"))
    back, error = outcome_of(chat.MessageList.from_oss_messages, oss)
    record["oss_back"] = error or digest(back.to_json().encode("utf-8", "surrogatepass"))
    return record


def tokenizer_outcome(tokenizer, texts):
    parts, back = bytearray(), []
    for value in texts:
        ids, error = outcome_of(tokenizer.encode_ordinary, value)
        if error:
            return {"encode": error}
        parts += array("I", ids).tobytes() + b"#"
        decoded, error = outcome_of(tokenizer.decode, ids)
        raw, raw_error = outcome_of(tokenizer.decode_bytes, ids)
        back.append(error or raw_error or ("=" if decoded == value else f"~{digest(raw)}"))
    return {"encode": f"{digest(bytes(parts))}:{len(parts)}", "decode": " ".join(back)}


# ---- workers -------------------------------------------------------------------------------------

STATE = {}


def start_worker():
    import torch  # noqa: F401  first: the module attaches to torch's libtorch
    from wkz_renderers import chat, renderers, tokenizers, v0
    targets = []
    for name in target_names(renderers):
        renderer, error = outcome_of(make_target, name, renderers, tokenizers, v0)
        targets.append((name, renderer, error))
    tokenizer_list = [(name, getattr(tokenizers, name)()) for name in tokenizers.__all__ if name != "Tokenizer"]
    STATE.update(chat=chat, targets=targets, tokenizers=tokenizer_list)


def case_lines(seed, number):
    chat = STATE["chat"]
    case = draw_case(seed, number)
    lines = []

    def emit(target, record):
        lines.append(json.dumps({"key": f"{number:07d}/{target}", **record}, ensure_ascii=False))

    built, error = outcome_of(lambda: (build_messages(chat, case["history"]), build_messages(chat, case["answer"])))
    if error:
        emit("chat", {"build": error})
    else:
        history, answer = built
        emit("chat", chat_outcome(chat, history + answer))
        for name, renderer, error in STATE["targets"]:
            if error:
                emit(name, {"construct": error})
            else:
                emit(name, renderer_outcome(chat, renderer, history, answer, name == "v0.Renderer"))
    for name, tokenizer in STATE["tokenizers"]:
        emit(f"tok.{name}", tokenizer_outcome(tokenizer, case["texts"]))
    return lines


def chunk_lines(task):
    seed, start, stop = task
    out = []
    for number in range(start, stop):
        out.extend(case_lines(seed, number))
    return "\n".join(out) + "\n"


def open_text(path, mode):
    """A text file, gzip-compressed (at the fastest level) when its name ends in .gz."""
    if path.endswith(".gz"):
        return gzip.open(path, mode + "t", compresslevel=1, encoding="utf-8", errors="surrogatepass")
    return open(path, mode, encoding="utf-8", errors="surrogatepass")


def run(args):
    tasks = [(args.seed, start, min(start + CHUNK, args.cases)) for start in range(0, args.cases, CHUNK)]
    began = time.monotonic()
    lines = 0
    with open_text(args.out, "w") as out:
        if args.processes <= 1:
            start_worker()
            results = map(chunk_lines, tasks)
            pool = None
        else:
            pool = multiprocessing.get_context("spawn").Pool(args.processes, initializer=start_worker)
            results = pool.imap(chunk_lines, tasks)
        try:
            for done, block in enumerate(results, 1):
                out.write(block)
                lines += block.count("\n")
                if done % 50 == 0 or done == len(tasks):
                    print(f"\r{min(done * CHUNK, args.cases)}/{args.cases} cases, {lines} lines, "
                          f"{time.monotonic() - began:.0f} s", end="", file=sys.stderr, flush=True)
        finally:
            if pool is not None:
                pool.close()
                pool.join()
    print(file=sys.stderr)
    print(f"{args.cases} cases, {lines} lines in {time.monotonic() - began:.1f} s -> {args.out}")


# ---- compare -------------------------------------------------------------------------------------

def read_cases(path):
    """(case number, {target: record}) for each case, in file order."""
    current, records = None, {}
    with open_text(path, "r") as file:
        for line in file:
            record = json.loads(line)
            case, _, target = record.pop("key").partition("/")
            if case != current:
                if current is not None:
                    yield current, records
                current, records = case, {}
            records[target] = record
    if current is not None:
        yield current, records


def family(target):
    if target.startswith("tok."):
        return "tokenizers"
    return target.split(".")[0].split("(")[0]


def state(value):
    if value is None:
        return "absent"
    return value[1:].split(":")[0].rsplit(".", 1)[-1] if value.startswith("!") else "ok"


def change_kind(field, before, after):
    b, a = state(before), state(after)
    if b == "ok" and a == "ok":
        return f"{field}: value changed"
    if b == a:
        return f"{field}: {b} text changed"
    return f"{field}: {b} -> {a}"


def compare(args):
    import itertools
    groups = defaultdict(list)
    cases = lines = differing_lines = 0
    differing_cases = set()
    for (case_a, a), (case_b, b) in itertools.zip_longest(read_cases(args.a), read_cases(args.b),
                                                          fillvalue=(None, None)):
        if case_a != case_b:
            sys.exit(f"the files hold other cases: {case_a} against {case_b} (same --cases and --seed?)")
        cases += 1
        for target in list(a) + [t for t in b if t not in a]:
            lines += 1
            if target not in a or target not in b:
                groups[("target only in " + ("b" if target not in a else "a"), family(target))].append(
                    (case_a, target, None, None))
                differing_lines += 1
                differing_cases.add(case_a)
                continue
            ra, rb = a[target], b[target]
            if ra == rb:
                continue
            differing_lines += 1
            differing_cases.add(case_a)
            # The first output that differs names the change: the ones after it follow from it.
            for field in list(ra) + [f for f in rb if f not in ra]:
                if ra.get(field) != rb.get(field):
                    groups[(change_kind(field, ra.get(field), rb.get(field)), family(target))].append(
                        (case_a, target, ra, rb))
                    break
    print(f"{cases} cases, {lines} lines (case x target); {len(differing_cases)} cases and {differing_lines} lines differ")
    for (kind, name), found in sorted(groups.items(), key=lambda item: (-len(item[1]), item[0])):
        cases_here = len({case for case, *_ in found})
        print(f"\n{kind} | {name}: {len(found)} lines, {cases_here} cases; targets: "
              + ", ".join(sorted({target for _, target, _, _ in found})))
        for case, target, ra, rb in found[:args.examples]:
            print(f"  case {case} {target}")
            print(f"    a: {json.dumps(ra, ensure_ascii=False)}")
            print(f"    b: {json.dumps(rb, ensure_ascii=False)}")
    sys.exit(1 if differing_lines else 0)


# ---- show ----------------------------------------------------------------------------------------

def show(args):
    start_worker()
    chat = STATE["chat"]
    case = draw_case(args.seed, args.case)
    for part in ("history", "answer", "texts"):
        print(f"{part}:")
        for entry in case[part]:
            print("  " + json.dumps(entry, ensure_ascii=False))
    history, answer = build_messages(chat, case["history"]), build_messages(chat, case["answer"])
    for name, renderer, error in STATE["targets"]:
        if args.target and not (name == args.target or name.startswith(args.target + ".")
                                or name.startswith(args.target + "(")):
            continue
        print(f"== {name}")
        if error:
            print("  construct", error)
            continue
        print(" ", json.dumps(renderer_outcome(chat, renderer, history, answer, name == "v0.Renderer"),
                              ensure_ascii=False))
        prompt, error = outcome_of(renderer.render_for_completion, history)
        if not error:
            print("  prompt text:", repr(renderer.tokenizer.decode(span_ids(chat, prompt[0])[0])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run_parser = commands.add_parser("run")
    run_parser.add_argument("--cases", type=int, default=30000)
    run_parser.add_argument("--seed", type=int, default=1)
    run_parser.add_argument("--out", required=True)
    run_parser.add_argument("--processes", type=int, default=min(4, os.cpu_count() or 1))
    compare_parser = commands.add_parser("compare")
    compare_parser.add_argument("a")
    compare_parser.add_argument("b")
    compare_parser.add_argument("--examples", type=int, default=3)
    show_parser = commands.add_parser("show")
    show_parser.add_argument("--seed", type=int, default=1)
    show_parser.add_argument("--case", type=int, required=True)
    show_parser.add_argument("--target")
    args = parser.parse_args()
    {"run": run, "compare": compare, "show": show}[args.command](args)


if __name__ == "__main__":
    main()
