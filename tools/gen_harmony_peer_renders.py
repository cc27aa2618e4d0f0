#!/usr/bin/env python3
"""Renders a set of harmony conversations with the openai-harmony package, an
independent implementation of the format, and writes the token ids and texts
to tests/cpp/formats/harmony/data/peer_renders.json for the C++ differential
test.

The package reads o200k_base from TIKTOKEN_ENCODINGS_BASE; this script points
that at a temporary directory holding the project's own rank file, so nothing
is downloaded. Run it with the project's virtual environment:

    .venv/bin/python tools/gen_harmony_peer_renders.py

Where this project renders differently on purpose, the case lists the
difference as (peer fragment, our fragment) replacements; the C++ test applies
them to the peer's text and requires the result to equal our render exactly.
Cases without replacements must match the peer id for id.
"""

import json
import os
import pathlib
import shutil
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
RANK_FILE = ROOT / "python" / "wkz_renderers" / "data" / "o200k_base.tiktoken"
OUT = ROOT / "tests" / "cpp" / "formats" / "harmony" / "data" / "peer_renders.json"

WEATHER_TOOL = {
    "name": "get_weather",
    "description": "Get the weather",
    "parameters": {
        "type": "object",
        "properties": {
            "location": {"type": "string", "description": "City name"},
            "unit": {"type": "string", "enum": ["c", "f"], "default": "c"},
        },
        "required": ["location"],
    },
}

SEARCH_TOOL = {
    "name": "search",
    "description": "Search the web",
    "parameters": {
        "type": "object",
        "properties": {"query": {"type": "string"}, "limit": {"type": "integer", "default": 5}},
        "required": ["query"],
    },
}

SCHEMA_TOOL = {
    "name": "nested",
    "description": "multi\nline",
    "parameters": {
        "type": "object",
        "properties": {
            "o": {"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}, "required": ["a"]},
            "arr": {"type": "array", "items": {"type": "object", "properties": {"x": {"type": "string"}}}},
            "one": {"oneOf": [{"type": "string", "description": "s", "default": "q"}, {"type": "number"}], "default": "z"},
            "one2": {"oneOf": [{"type": "object"}, {"type": "number"}]},
            "nn": {"type": "number", "nullable": True},
            "ti": {"type": ["integer", "null"]},
            "en": {"type": "string", "enum": [1, 2]},
            "dflt": {"type": "integer", "default": 3.5},
        },
    },
}

NO_ARGS_TOOL = {"name": "now", "description": "", "parameters": {"type": "object"}}

EMPTY_PARAMETERS_TOOL = {"name": "ping", "description": "", "parameters": {}}

UNION_TOOL = {
    "name": "unions",
    "description": "d",
    "parameters": {
        "type": "object",
        "properties": {
            "rows": {
                "type": "array",
                "items": {
                    "type": "object",
                    "properties": {"alpha": {"type": "string"}, "beta": {"type": "string"}, "gamma": {"type": "integer"}},
                },
            },
            "single": {"oneOf": [{"type": "string"}]},
        },
    },
}

DATE = "2025-01-31"

# Our system message puts the tool-channel rule after the channel rule exactly
# as the peer does; the TypeScript text differs in the places listed here.
WEATHER_TS = [
    ('unit?: "c" | "f", // default: c\n', 'unit?: "c" | "f", // default: c,\n'),
]


def case(name, messages, completion=True, effort="low", identity=None, differences=(), note=""):
    return {
        "name": name,
        "effort": effort,
        "date": DATE,
        "identity": identity,
        "completion": completion,
        "messages": messages,
        "differences": [list(d) for d in differences],
        "note": note,
    }


def tool_literal(text):
    return json.dumps(text, ensure_ascii=False)


CASES = [
    case("empty conversation", [], completion=False),
    case("one user message, high effort", [{"role": "user", "text": "Hi"}], effort="high"),
    case("model identity", [{"role": "user", "text": "Hi"}], effort="medium", identity="You are a test model."),
    case(
        "instructions without tools",
        [{"role": "system", "text": "Answer in French."}, {"role": "user", "text": "Hello"}],
        differences=[("Answer in French.<|end|>", "Answer in French.\n\n<|end|>")],
        note="instructions keep their two closing line breaks when no tools follow",
    ),
    case(
        "answered conversation",
        [
            {"role": "user", "text": "What is 2+2?"},
            {"role": "answer", "text": "4"},
            {"role": "user", "text": "And 3+3?"},
        ],
    ),
    case(
        "thinking of an earlier answer is dropped",
        [
            {"role": "user", "text": "What is 2+2?"},
            {"role": "thinking", "text": "Add them."},
            {"role": "answer", "text": "4"},
            {"role": "user", "text": "Thanks"},
        ],
    ),
    case(
        "tool call, result and answer",
        [
            {"role": "tools", "tools": [WEATHER_TOOL]},
            {"role": "user", "text": "Weather in Paris?"},
            {"role": "thinking", "text": "Call the tool."},
            {"role": "call", "name": "get_weather", "args": {"location": "Paris"}},
            {"role": "result", "name": "get_weather", "text": '{"temp": 20, "sky": "clear"}'},
        ],
        differences=WEATHER_TS
        + [('<|message|>{"temp": 20, "sky": "clear"}<|end|>', "<|message|>" + tool_literal('{"temp": 20, "sky": "clear"}') + "<|end|>")],
        note="tool results are written as JSON string literals",
    ),
    case(
        "thinking of a finished tool exchange is dropped",
        [
            {"role": "tools", "tools": [WEATHER_TOOL]},
            {"role": "user", "text": "Weather in Paris?"},
            {"role": "thinking", "text": "Call the tool."},
            {"role": "call", "name": "get_weather", "args": {"location": "Paris", "unit": "c"}},
            {"role": "result", "name": "get_weather", "text": "20 degrees"},
            {"role": "answer", "text": "It is 20 degrees."},
            {"role": "user", "text": "Thanks"},
        ],
        differences=WEATHER_TS
        + [
            ("<|message|>20 degrees<|end|>", "<|message|>" + tool_literal("20 degrees") + "<|end|>"),
        ],
        note="thinking of tool-calling turns before the last answer is dropped",
    ),
    case(
        "text beside a tool call goes to commentary",
        [
            {"role": "tools", "tools": [SEARCH_TOOL, NO_ARGS_TOOL]},
            {"role": "user", "text": "Find cats"},
            {"role": "answer", "text": "Searching now."},
            {"role": "call", "name": "search", "args": {"query": "cats", "limit": 3}},
            {"role": "result", "name": "search", "text": "a\tb \"c\"\n\u00e9"},
        ],
        differences=[
            ("// default: 5\n", "// default: 5,\n"),
            ("type now = (_: {\n}) => any;", "type now = () => any;"),
            ("<|message|>a\tb \"c\"\n\u00e9<|end|>", "<|message|>" + tool_literal("a\tb \"c\"\n\u00e9") + "<|end|>"),
        ],
    ),
    case(
        "a conversation ending in thinking",
        [
            {"role": "user", "text": "Weather?"},
            {"role": "thinking", "text": "think1"},
            {"role": "call", "name": "get_weather", "args": {"location": "Paris"}},
            {"role": "result", "name": "get_weather", "text": "sunny"},
            {"role": "thinking", "text": "think2"},
            {"role": "answer", "text": "It is sunny."},
            {"role": "user", "text": "Thanks"},
            {"role": "thinking", "text": "think3"},
        ],
        differences=[
            ("<|start|>assistant<|channel|>analysis<|message|>think1<|end|>", ""),
            ("<|message|>sunny<|end|>", "<|message|>" + tool_literal("sunny") + "<|end|>"),
            ("<|start|>assistant<|channel|>analysis<|message|>think2<|end|>", ""),
            ("<|start|>assistant<|channel|>analysis<|message|>think3<|end|>",
             "<|start|>assistant<|channel|>final<|message|><|end|>"),
        ],
        note="the peer keeps every analysis message when the conversation ends in one; a thinking-only turn "
        "renders here as an empty answer and earlier thinking is dropped",
    ),
    case(
        "schema features in tool declarations",
        [{"role": "tools", "tools": [SCHEMA_TOOL]}, {"role": "user", "text": "Go"}],
        differences=[(
            "// multi\n// line\ntype nested = (_: {\no?: {\n    a: string,\n    b?: number,\n    },\n"
            "arr?: {\n    x?: string,\n    }[],\n// default: \"z\"\none?:\n | string // s default: \"q\"\n | number\n,\n"
            "one2?:\n | {\n   }\n | number\n,\nnn?: number | null,\nti?: number | null,\nen?: string,\n"
            "dflt?: number, // default: 3.5\n}) => any;\n\n",
            "// multi\nline\ntype nested = (_: {\n"
            "o?: {\na: \n                string, b?: \n                number},\n"
            "arr?: {\nx?: \n                string}[],\n"
            "one?: string// s\n// default: \"q\" | \nnumber// default: z,\n"
            "one2?: any,\nnn?: number,\nti?: integer | null,\nen?: \"\",\ndflt?: number, // default: 3.5,\n"
            "}) => any;\n\n",
        )],
        note="TypeScript declarations follow this project's layout of nested types, oneOf, nullable and defaults",
    ),
    case(
        "empty parameters, a long array of objects, a one-member union",
        [{"role": "tools", "tools": [EMPTY_PARAMETERS_TOOL, UNION_TOOL]}, {"role": "user", "text": "Go"}],
        differences=[
            ("type ping = (_: any) => any;", "type ping = () => any;"),
            ("rows?: {\n    alpha?: string,\n    beta?: string,\n    gamma?: number,\n    }[],\n"
             "single?:\n | string\n,\n", "rows?: any[],\nsingle?: string,\n"),
        ],
        note="element types over 50 bytes collapse to any[]; a one-member oneOf is its member's type",
    ),
    case(
        "consecutive user messages",
        [{"role": "user", "text": "Hello"}, {"role": "user", "text": " again"}],
        differences=[("<|start|>user<|message|>Hello<|end|><|start|>user<|message|> again<|end|>",
                      "<|start|>user<|message|>Hello again<|end|>")],
        note="consecutive messages of one author form one turn",
    ),
    case(
        "non-ASCII user and answer text",
        [
            {"role": "user", "text": "Bonjour, ça va ? 日本語 🙂"},
            {"role": "answer", "text": "Très bien ✓"},
            {"role": "user", "text": "Ω"},
        ],
    ),
]


def build_peer(h, c):
    system = (
        h.SystemContent.new()
        .with_conversation_start_date(c["date"])
        .with_reasoning_effort(h.ReasoningEffort[c["effort"].upper()])
    )
    if c["identity"] is not None:
        system = system.with_model_identity(c["identity"])
    out = [h.Message.from_role_and_content(h.Role.SYSTEM, system)]
    instructions = None
    tools = []
    for m in c["messages"]:
        if m["role"] == "system":
            instructions = m["text"]
        elif m["role"] == "tools":
            tools.extend(m["tools"])
    if instructions is not None or tools:
        developer = h.DeveloperContent.new()
        if instructions is not None:
            developer = developer.with_instructions(instructions)
        if tools:
            developer = developer.with_function_tools(
                [h.ToolDescription.new(t["name"], t["description"], parameters=t["parameters"]) for t in tools]
            )
        out.append(h.Message.from_role_and_content(h.Role.DEVELOPER, developer))
    model_roles = {"thinking", "answer", "call"}
    messages = c["messages"]
    i = 0
    while i < len(messages):
        m = messages[i]
        if m["role"] in model_roles:
            j = i
            while j < len(messages) and messages[j]["role"] in model_roles:
                j += 1
            group = messages[i:j]
            has_call = any(g["role"] == "call" for g in group)
            for g in group:
                if g["role"] == "thinking":
                    out.append(h.Message.from_role_and_content(h.Role.ASSISTANT, g["text"]).with_channel("analysis"))
                elif g["role"] == "answer":
                    channel = "commentary" if has_call else "final"
                    out.append(h.Message.from_role_and_content(h.Role.ASSISTANT, g["text"]).with_channel(channel))
                else:
                    args = json.dumps(g["args"], ensure_ascii=False)
                    out.append(
                        h.Message.from_role_and_content(h.Role.ASSISTANT, args)
                        .with_channel("commentary")
                        .with_recipient("functions." + g["name"])
                        .with_content_type("json")
                    )
            i = j
            continue
        if m["role"] == "user":
            out.append(h.Message.from_role_and_content(h.Role.USER, m["text"]))
        elif m["role"] == "result":
            out.append(
                h.Message.from_author_and_content(h.Author.new(h.Role.TOOL, "functions." + m["name"]), m["text"])
                .with_recipient("assistant")
                .with_channel("commentary")
            )
        i += 1
    return h.Conversation.from_messages(out)


def main():
    with tempfile.TemporaryDirectory() as encodings:
        shutil.copy(RANK_FILE, os.path.join(encodings, "o200k_base.tiktoken"))
        os.environ["TIKTOKEN_ENCODINGS_BASE"] = encodings
        os.environ["TIKTOKEN_RS_CACHE_DIR"] = os.path.join(encodings, "cache")
        import openai_harmony as h

        encoding = h.load_harmony_encoding(h.HarmonyEncodingName.HARMONY_GPT_OSS)
        results = []
        for c in CASES:
            conversation = build_peer(h, c)
            if c["completion"]:
                ids = encoding.render_conversation_for_completion(conversation, h.Role.ASSISTANT)
            else:
                ids = encoding.render_conversation(conversation)
            text = encoding.decode_utf8(ids)
            for peer_fragment, _ in c["differences"]:
                if peer_fragment not in text:
                    raise SystemExit(f"{c['name']}: fragment {peer_fragment!r} not in the peer's render:\n{text}")
            results.append(dict(c, peer_ids=list(ids), peer_text=text))
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps({"generator": "tools/gen_harmony_peer_renders.py", "cases": results}, ensure_ascii=False, indent=1) + "\n")
    print(f"wrote {len(results)} cases to {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
