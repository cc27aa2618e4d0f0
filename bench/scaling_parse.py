"""How parse time grows with the length of a sampled answer, for every family's parser.

  PYTHONPATH=python taskset -c 7 .venv/bin/python bench/scaling_parse.py [--quick] [--families NAME,...]
      [--json FILE] [--declarations]

--json writes the rows with the head, the core and the load average before
each family; bench/parse_summary.py turns one or more such runs into the
per-parser table of bench/README.md. --declarations prints only the second
and third tables below.

For each family (and the presets whose parsers differ) two kinds of answers are
parsed at four sizes spanning 16x:

- "answer": a realistic trained turn (reasoning where the family has it, an
  answer text, a tool call) whose texts grow with the size, rendered by the
  family itself and cut after its completion prompt;
- adversarial runs: the same turn with one of its texts (the reasoning, the
  answer text or a tool-call argument) replaced by thousands of copies of a
  short piece: a line feed, a space, or text that looks like markup ("<",
  "</", "<tool_call", "<|", half the spelling of a special token). The copies
  are the ids of the piece encoded alone, so a run of line feeds is a run of
  single line-feed ids, not the one long id the tokenizer would choose;
- family-specific answers: malformed DeepSeek V4 call blocks for its
  recovery, GLM and Qwen call markup, and, for the parsers that convert
  each argument to the type its tool declares (Qwen35, Qwen38, Nemotron3,
  the GLM family), turns of many calls whose arguments are of every JSON
  type.

Every answer goes through `parse_tokens` and through `parse` in 16-id spans
(the spans are pushed one id at a time like any other input; the row shows
that chunking costs nothing extra). The figure is the best CPU time per id
over a few rounds in which the sizes take turns; the growth is the figure at
the largest size over the figure at the smallest.
Before timing, each answer is parsed twice and both results (messages or
error text) must agree, and the chunked parse must agree with parse_tokens.

A second table holds the answer fixed and grows the declarations: a short
malformed DeepSeek V4 / V4.1 answer (a parameter written as an element named
after it, which only the recovery reads) parsed after a prompt that declares
one tool of 10 to 10,000 parameters.

A third table times the completion prompt, which renders the declarations and
reads each parameter's schema for its parser, against the declarations' size:
many parameters of Optional[Literal[...]], of lists of them or of a plain
string, and one parameter whose union or intersection has many branches
(values or distinct references). The figure is ns
per part; growth 1.0 is linear.

`parse_rows(quick)` returns the rows for other benchmarks to print,
`declaration_rows(quick)` and `schema_rows(quick)` those of the second and
third tables.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

from wkz_renderers import chat, tokenizers, v0
from wkz_renderers.renderers import (DeepSeekR1, DeepSeekV3, DeepSeekV31, DeepSeekV4, DeepSeekV41, Glm52, Glm53,
                                     Glm53Flash, GptOss, KimiK2, KimiK25, Nemotron3, Qwen3, Qwen35, Qwen38)

USER, MODEL, SYSTEM = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System"))

FULL_SIZES = (8_000, 32_000, 64_000, 128_000)
QUICK_SIZES = (2_000, 8_000, 16_000, 32_000)
CHUNK = 16

# Placeholders the turn is rendered with; each is replaced by the grown text.
PLACES = {"thinking": "Zephyrquokka", "text": "Xylographer", "tool args": "Wombatquill"}
WORDS = ("the parser reads sampled ids back into messages while weather forecasts for Zurich say 21 degrees "
         "and the tool returns rows of data for the user").split()


def v0_renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


# (family, constructor, half the spelling of one of its special tokens)
FAMILIES = [
    ("GptOss", GptOss, "<|chan"),
    ("Qwen3", Qwen3, "<|im_e"),
    ("Qwen35", Qwen35, "<|im_e"),
    ("Qwen38", Qwen38, "<|im_e"),
    ("Nemotron3", Nemotron3, "<|im_e"),
    ("KimiK2", KimiK2, "<|im_e"),
    ("KimiK25", KimiK25, "<|im_e"),
    ("Glm52", Glm52, "<|obser"),
    ("Glm53", Glm53, "<|obser"),
    ("Glm53Flash", Glm53Flash, "<|obser"),
    ("DeepSeekV3", DeepSeekV3, "<｜end▁of"),
    ("DeepSeekR1", DeepSeekR1, "<｜end▁of"),
    ("DeepSeekV31", DeepSeekV31, "<｜end▁of"),
    ("DeepSeekV31.thinking", DeepSeekV31.thinking, "<｜end▁of"),
    ("DeepSeekV4", DeepSeekV4, "<｜DSML｜par"),
    ("DeepSeekV4.chat", DeepSeekV4.chat, "<｜DSML｜par"),
    ("DeepSeekV41", DeepSeekV41, "<｜DSML｜ par"),
    ("v0", v0_renderer, "<|content_"),
]

TOOL = chat.ToolSpecJson("function", "lookup", "Looks a query up.", {
    "type": "object", "properties": {"query": {"type": "string"}, "limit": {"type": "integer"}},
    "required": ["query"]})
PROMPT = [chat.Message(chat.ToolDeclareJson([TOOL]), SYSTEM), chat.Message(chat.Text("Find it."), USER)]

# A tool with a parameter of every JSON type, for the parsers that read each
# argument as the type its declaration gives.
TYPED_TOOL = chat.ToolSpecJson("function", "record", "Records a row.", {
    "type": "object", "properties": {
        "count": {"type": "integer"}, "ratio": {"type": "number"}, "done": {"type": "boolean"},
        "note": {"type": ["string", "null"]}, "label": {"type": "string"}, "meta": {"type": "object"},
        "tags": {"type": "array", "items": {"type": "string"}}},
    "required": ["count", "ratio", "done", "note", "label", "meta", "tags"]})
TYPED_ARGS = [("count", "42"), ("ratio", "2.5"), ("done", "true"), ("note", "null"),
              ("label", json.dumps("weather in Zurich")), ("meta", json.dumps({"k": 1, "v": [1, 2]})),
              ("tags", json.dumps(["a", "b"]))]
TYPED_FAMILIES = ("Qwen35", "Qwen38", "Nemotron3", "Glm52", "Glm53", "Glm53Flash")


def span_ids(spans):
    return [t for s in spans for t in s.span.tokens]


def words(count):
    return " ".join(WORDS[i % len(WORDS)] for i in range(count))


def turn(thinking, text, query, with_thinking=True):
    call = chat.InvokeTool(chat.StructuredToolCall("lookup", [chat.ToolArg("query", json.dumps(query)),
                                                              chat.ToolArg("limit", "5")],
                                                  tool_call_id="functions.lookup:0"))
    messages = [chat.Message(chat.Thinking(thinking), MODEL)] if with_thinking else []
    return messages + [chat.Message(chat.Text(text), MODEL), chat.Message(call, MODEL)]


def answer_ids(renderer, prompt, messages):
    """The ids of the trained turn after the completion prompt, and the prompt's parser."""
    spans, parser = renderer.render_for_completion(prompt)
    prompt_ids = span_ids(spans)
    ids = span_ids(renderer.render_for_sft(prompt + messages)[-1].input_token_spans)
    assert ids[:len(prompt_ids)] == prompt_ids
    return ids[len(prompt_ids):], parser


def find(ids, needle):
    for i in range(len(ids) - len(needle) + 1):
        if ids[i:i + len(needle)] == needle:
            return i
    return -1


class Family:
    def __init__(self, name, make, half_special):
        self.name = name
        self.renderer = make()
        self.tokenizer = self.renderer.tokenizer
        self.half_special = half_special
        # The richest turn the family renders: with a tool declaration and reasoning where it can.
        for prompt, with_thinking in ((PROMPT, True), (PROMPT, False), (PROMPT[1:], True), (PROMPT[1:], False)):
            try:
                messages = turn(PLACES["thinking"], PLACES["text"], PLACES["tool args"], with_thinking)
                self.template, self.parser = answer_ids(self.renderer, prompt, messages)
            except ValueError:
                continue
            self.prompt, self.with_thinking = prompt, with_thinking
            break
        else:
            raise ValueError(f"{name} renders none of the benchmark turns")

    def places(self):
        """The places whose placeholder shows up as its own ids in the rendered turn."""
        found = []
        for place, word in PLACES.items():
            needle = self.tokenizer.encode_ordinary(word)
            if find(self.template, needle) >= 0:
                found.append(place)
        return found

    def grown(self, place, piece_ids, total):
        """The turn with the placeholder of `place` replaced by copies of piece_ids, about total ids long."""
        needle = self.tokenizer.encode_ordinary(PLACES[place])
        at = find(self.template, needle)
        copies = max(1, (total - len(self.template)) // len(piece_ids))
        return self.template[:at] + piece_ids * copies + self.template[at + len(needle):]

    def realistic(self, total):
        """A rendered turn of about total ids with every text grown."""
        per_word = 1.3
        n = max(1, int(total / per_word / 3))
        thinking, text, query = words(n), words(n), words(n)
        ids, _ = answer_ids(self.renderer, self.prompt, turn(thinking, text, query, self.with_thinking))
        return ids


def outcome(call):
    try:
        return ("ok", [repr(m) for m in call()])
    except ValueError as error:
        return ("error", str(error))


def time_once(fn):
    # CPU time of this thread: on a shared machine a long call is often
    # preempted, and its wall time then counts another process's work.
    start = time.thread_time()
    try:
        fn()
    except ValueError:
        pass
    return time.thread_time() - start


def check_answer(parser, ids):
    """ids and the same ids in CHUNK-id spans; both must parse alike, and alike twice."""
    spans = [chat.TokenSpan(chat.EncodedTextTokenSpan(ids[i:i + CHUNK])) for i in range(0, len(ids), CHUNK)]
    whole = outcome(lambda: parser.parse_tokens(ids))
    assert outcome(lambda: parser.parse_tokens(ids)) == whole
    assert outcome(lambda: parser.parse(spans)) == whole
    return spans, whole[0]


def cases(family):
    """(case name, function from a size to ids)."""
    out = [("answer", family.realistic)]
    tok = family.tokenizer
    pieces = [("LF", "\n"), ("spaces", " "),
              ("markup", "< </ <tool_call <| <think " + family.half_special + " name=\"")]
    for place in family.places():
        for label, text in pieces:
            piece = tok.encode_ordinary(text)
            out.append((f"{place}: {label}", lambda n, place=place, piece=piece: family.grown(place, piece, n)))
    return out + extra_cases(family)


def extra_cases(family):
    """Answers aimed at one family's own slow spots."""
    tok = family.tokenizer
    if family.name.startswith("DeepSeekV4"):
        # The recovery reads a malformed call block with regular expressions.
        calls_word, invoke_word = ("tool_calls", "invoke") if family.name != "DeepSeekV41" else (" calls", " invoke")
        close = tok.encode_special("end_of_sentence")
        think = [tok.encode_special("</think>")] if family.name != "DeepSeekV4.chat" else []
        dsml = tok.encode_special("｜DSML｜")
        head = think + tok.encode_ordinary("\n\n<") + [dsml] + tok.encode_ordinary(f"{calls_word}>\n<") + [dsml] + \
            tok.encode_ordinary(f"{invoke_word} name=\"lookup\">\n")

        def block(piece_text, tail):
            piece = tok.encode_ordinary(piece_text)
            return lambda n: head + piece * max(1, (n - len(head)) // len(piece)) + tok.encode_ordinary(tail) + [close]

        def distinct_blocks(n):
            ids, k = list(head), 0
            while len(ids) < n:
                ids += tok.encode_ordinary(f"<Parameter name=\"p{k}\">1</Parameter>\n")
                k += 1
            return ids + [close]

        return [("recovery: identifier run", block("abcdefgh", "=\"x\"/>")),
                ("recovery: distinct Parameter blocks", distinct_blocks),
                ("recovery: attributes", block(" a=\"1\" b=\"2", "\"/>")),
                ("recovery: openers", block("<Parameter name=\"query\">", "</Parameter>")),
                ("recovery: spaces", block(" ", "<query>x</query>"))]
    if family.name.startswith("Glm"):
        # Tool-call markup is read when the answer ends: each closer tries the
        # openers still open, and a block may be tried by many closers.
        names = ("</think>", "<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>")
        think, tool_open, tool_close, key_open, key_close, value_open, value_close = (
            [tok.encode_special(name)] for name in names)
        word, v = tok.encode_ordinary("lookup"), tok.encode_ordinary("v")

        def arg(key):
            return key_open + tok.encode_ordinary(key) + key_close + value_open + v + value_close

        def repeated(head, piece, tail):
            return lambda n: head + piece * max(1, (n - len(head)) // len(piece)) + tail

        def distinct_args(n):
            ids, k = think + tool_open + word, 0
            while len(ids) < n:
                ids += arg(f"k{k}")
                k += 1
            return ids + tool_close

        return [("tool call: one call, many args", repeated(think + tool_open + word, arg("k"), tool_close)),
                ("tool call: distinct args", distinct_args),
                ("tool call: closers inside a value",
                 repeated(think + tool_open + word + key_open + tok.encode_ordinary("k") + key_close + value_open,
                          v + tool_close, value_close + tool_close)),
                ("tool call: closers after an open key",
                 repeated(think + tool_open + word + key_open, tok.encode_ordinary(" x") + tool_close, [])),
                ("tool call: openers", repeated(think, tool_open, tool_close * 8)),
                ("tool call: openers whose keys run over later openers",
                 repeated(think, tok.encode_ordinary("q") + key_open + tool_open,
                          word + arg("k") + tool_close)),
                ("tool call: nested", repeated(think, tool_open * 2 + word + tool_close, []))] + typed_calls(family)
    if family.name in ("Qwen35", "Qwen38", "Nemotron3"):
        return qwen_xml_params(family) + typed_calls(family)
    return []


def typed_calls(family):
    """Turns of many calls to TYPED_TOOL, rendered by the family; parsed by the
    parser of a prompt that declares it (the third member of the case)."""
    if family.name not in TYPED_FAMILIES:
        return []
    prompt = [chat.Message(chat.ToolDeclareJson([TOOL, TYPED_TOOL]), SYSTEM), family.prompt[-1]]

    def messages(calls):
        out = [chat.Message(chat.Thinking("Recording."), MODEL)] if family.with_thinking else []
        out.append(chat.Message(chat.Text("Recording the rows."), MODEL))
        for k in range(calls):
            call = chat.StructuredToolCall("record", [chat.ToolArg(key, value) for key, value in TYPED_ARGS],
                                           tool_call_id=f"functions.record:{k}")
            out.append(chat.Message(chat.InvokeTool(call), MODEL))
        return out

    one, parser = answer_ids(family.renderer, prompt, messages(1))
    two, _ = answer_ids(family.renderer, prompt, messages(2))
    per_call = len(two) - len(one)

    def build(n):
        return answer_ids(family.renderer, prompt, messages(max(1, (n - len(one)) // per_call + 1)))[0]

    return [("tool calls: typed args", build, parser)]


def qwen_xml_params(family):
    """A Qwen XML call of many parameters, then as many trailing blanks."""
    tok = family.tokenizer
    tool_open, tool_close = tok.encode_special("<tool_call>"), tok.encode_special("</tool_call>")
    end = tok.encode_special("im_end")
    close_think = [tok.encode_special("</think>")]

    def params(n):
        param = tok.encode_ordinary("<parameter=a>\nx\n</parameter>\n")
        k = max(1, n // (2 * len(param)))
        body = tok.encode_ordinary("\n<function=lookup>\n") + param * k + tok.encode_ordinary(" ") * k + \
            tok.encode_ordinary("</function>\n")
        return close_think + [tool_open] + body + [tool_close, end]
    return [("tool call: params before trailing blanks", params)]


def parse_rows(quick: bool, families=None, loads=None) -> list[dict]:
    """The rows of every family (or of those named in `families`); `loads`, a
    dict, gets the load average (1 minute) read before each family."""
    sizes = QUICK_SIZES if quick else FULL_SIZES
    rounds = 3 if quick else 5
    rows = []
    for name, make, half in FAMILIES:
        if families and name not in families:
            continue
        if loads is not None:
            loads[name] = os.getloadavg()[0]
        family = Family(name, make, half)
        for case, build, *own_parser in cases(family):
            parser = own_parser[0] if own_parser else family.parser
            answers = [build(n) for n in sizes]
            checked = [check_answer(parser, ids) for ids in answers]
            results = {result for _, result in checked}
            # Sizes take turns within each round, so a busy spell on the
            # machine hits them alike; the best of the rounds is kept.
            best = {}
            gc.disable()
            try:
                for _ in range(rounds):
                    for k, (ids, (spans, _)) in enumerate(zip(answers, checked)):
                        for mode, fn in (("whole", lambda: parser.parse_tokens(ids)),
                                         ("spans", lambda: parser.parse(spans))):
                            best[k, mode] = min(best.get((k, mode), float("inf")), time_once(fn))
            finally:
                gc.enable()
            label = case if results == {"ok"} else f"{case} ({'/'.join(sorted(results))})"
            real_sizes = [len(ids) for ids in answers]
            for mode, title in (("whole", "parse_tokens"), ("spans", f"parse, {CHUNK}-id spans")):
                figures = [best[k, mode] * 1e9 / n for k, n in enumerate(real_sizes)]
                rows.append({"family": name, "case": f"{label}, {title}", "sizes": real_sizes, "ns_per_id": figures,
                             "growth": figures[-1] / figures[0]})
    return rows


def print_table(rows, sizes=("sizes", "ids"), figures=("ns_per_id", "ns per id")):
    """One row per case: its sizes, its figure at each size and the growth;
    `sizes` and `figures` name the row's key and the column's title."""
    (sizes_key, sizes_title), (figures_key, figures_title) = sizes, figures
    print(f"| family | case | {sizes_title} | {figures_title} | growth |")
    print("|---|---|---|---|---|")
    for row in rows:
        sizes_cell = " / ".join(f"{n:,}" for n in row[sizes_key])
        figures_cell = " / ".join(f"{x:.0f}" for x in row[figures_key])
        print(f"| {row['family']} | {row['case']} | {sizes_cell} | {figures_cell} | {row['growth']:.2f}x |")


DECLARED_PARAMETERS = (10, 100, 1_000, 10_000)


def declaration_rows(quick: bool) -> list[dict]:
    """Parse time of one short malformed answer against the number of declared parameters."""
    rounds = 3 if quick else 5
    rows = []
    for name, make, calls_word, invoke_word in (("DeepSeekV4", DeepSeekV4, "tool_calls", "invoke"),
                                                ("DeepSeekV41", DeepSeekV41, " calls", " invoke")):
        renderer = make()
        tok = renderer.tokenizer
        ids = [tok.encode_special("</think>")] + tok.encode_ordinary("\n\n<") + [tok.encode_special("｜DSML｜")] + \
            tok.encode_ordinary(f"{calls_word}>\n<") + [tok.encode_special("｜DSML｜")] + \
            tok.encode_ordinary(f"{invoke_word} name=\"lookup\">\n<p7>x</p7>") + \
            [tok.encode_special("end_of_sentence")]
        figures, outcomes = [], set()
        for count in DECLARED_PARAMETERS:
            parameters = {"type": "object", "properties": {f"p{k}": {"type": "string"} for k in range(count)}}
            declare = chat.Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", "lookup", "Looks up.",
                                                                           parameters)]), SYSTEM)
            _, parser = renderer.render_for_completion([declare, chat.Message(chat.Text("Find it."), USER)])
            first = outcome(lambda: parser.parse_tokens(ids))
            assert outcome(lambda: parser.parse_tokens(ids)) == first
            outcomes.add(first[0])
            best = min(time_once(lambda: parser.parse_tokens(ids)) for _ in range(rounds))
            figures.append(best * 1e6)
        case = f"malformed answer of {len(ids)} ids" + ("" if outcomes == {"ok"} else f" ({'/'.join(outcomes)})")
        rows.append({"family": name, "case": case, "declared": DECLARED_PARAMETERS, "us_per_parse": figures,
                     "growth": figures[-1] / figures[0]})
    return rows


def print_declaration_table(rows):
    print_table(rows, ("declared", "declared parameters"), ("us_per_parse", "µs per parse"))


def mixed_values(count):
    return [k if k % 2 else f"v{k}" for k in range(count)]


# Pydantic's tuple[int, int], and a model of a required string and an optional integer.
PAIR = {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "integer"}], "minItems": 2, "maxItems": 2}
NAMED = {"type": "object", "properties": {"a": {"title": "A", "type": "string"},
                                          "b": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": None}},
         "required": ["a"], "title": "Named"}


# Schemas of `parts` parts: a tool of that many parameters (strings,
# Optional[Literal[...]] or lists of them, unions of a string and a tuple, a
# model or a dict), and one parameter whose union or intersection has that
# many branches. Reading them into what each parameter admits is part of building
# the parser.
SCHEMA_SHAPES = (
    ("parameters, each a string", lambda parts: ({f"p{k}": {"type": "string"} for k in range(parts)}, {})),
    ("parameters, each Optional[Literal] of 10 mixed values",
     lambda parts: ({f"p{k}": {"anyOf": [{"enum": mixed_values(10)}, {"type": "null"}]} for k in range(parts)}, {})),
    ("parameters, each a list of Optional[Literal] of 10 mixed values",
     lambda parts: ({f"p{k}": {"type": "array", "items": {"anyOf": [{"enum": mixed_values(10)}, {"type": "null"}]}}
                     for k in range(parts)}, {})),
    ("one parameter, anyOf of that many const branches",
     lambda parts: ({"p": {"anyOf": [{"const": v} for v in mixed_values(parts)]}}, {})),
    ("one parameter, anyOf of that many distinct $ref branches",
     lambda parts: ({"p": {"anyOf": [{"$ref": f"#/$defs/M{k}"} for k in range(parts)]}},
                    {f"M{k}": {"type": "object", "properties": {"x": {"type": "integer"}}} for k in range(parts)})),
    ("parameters, each Union[str, tuple[int, int]]",
     lambda parts: ({f"p{k}": {"anyOf": [{"type": "string"}, PAIR]} for k in range(parts)}, {})),
    ("parameters, each Union[str, Model] of one model",
     lambda parts: ({f"p{k}": {"anyOf": [{"type": "string"}, {"$ref": "#/$defs/Named"}]} for k in range(parts)},
                    {"Named": NAMED})),
    ("parameters, each Union[str, dict[str, str]]",
     lambda parts: ({f"p{k}": {"anyOf": [{"type": "string"}, {"type": "object",
                                                              "additionalProperties": {"type": "string"}}]}
                     for k in range(parts)}, {})),
    ("one parameter, anyOf of that many distinct tuple branches",
     lambda parts: ({"p": {"anyOf": [{"type": "array", "prefixItems": [{"const": k}], "items": False}
                                     for k in range(parts)]}}, {})),
    ("one parameter, allOf of that many models of distinct members",
     lambda parts: ({"p": {"allOf": [{"$ref": f"#/$defs/M{k}"} for k in range(parts)]}},
                    {f"M{k}": {"type": "object", "properties": {f"x{k}": {"type": "integer"}}, "required": [f"x{k}"]}
                     for k in range(parts)})),
    ("one parameter, allOf of that many unions over a 1,000-value enum",
     lambda parts: ({"p": {"allOf": [{"$ref": "#/$defs/E"}] +
                                    [{"anyOf": [{"type": "string"}, {"$ref": "#/$defs/F"}]}] * parts}},
                    {"E": {"enum": mixed_values(1000)}, "F": {"enum": mixed_values(1001)[1:]}})),
)


def schema_rows(quick: bool) -> list[dict]:
    """Time of a completion prompt (the declarations rendered and read) against their size."""
    sizes = (100, 1_000, 10_000) if quick else (1_000, 10_000, 100_000)
    rounds = 2 if quick else 3
    rows = []
    for name, make in (("Qwen35", Qwen35), ("Glm53", Glm53)):
        renderer = make()
        for case, shape in SCHEMA_SHAPES:
            figures = []
            for parts in sizes:
                properties, defs = shape(parts)
                parameters = {"type": "object", "properties": properties, "$defs": defs}
                declare = chat.Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", "lookup", "Looks up.",
                                                                               parameters)]), SYSTEM)
                messages = [declare, chat.Message(chat.Text("Find it."), USER)]
                best = min(time_once(lambda: renderer.render_for_completion(messages)) for _ in range(rounds))
                figures.append(best * 1e9 / parts)
            rows.append({"family": name, "case": case, "parts": sizes, "ns_per_part": figures,
                         "growth": figures[-1] / figures[0]})
    return rows


def print_schema_table(rows):
    print_table(rows, ("parts", "parts"), ("ns_per_part", "ns per part"))


def head_commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short=7", "HEAD"], capture_output=True, text=True,
                              cwd=os.path.dirname(os.path.abspath(__file__)), check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, fewer rounds (a smoke run)")
    parser.add_argument("--families", default="",
                        help="comma-separated parser names (as in the table: Qwen35, DeepSeekV4.chat, ...)")
    parser.add_argument("--json", metavar="FILE", help="also write the rows, head, core and load average as JSON")
    parser.add_argument("--declarations", action="store_true",
                        help="only the tables of a malformed DeepSeek V4 answer against the declared parameters "
                             "and of reading the declarations")
    args = parser.parse_args()
    families = [name for name in args.families.split(",") if name]
    unknown = set(families) - {name for name, _, _ in FAMILIES}
    if unknown:
        parser.error("unknown parser names: " + ", ".join(sorted(unknown)))
    if args.declarations:
        print_declaration_table(declaration_rows(args.quick))
        print()
        print_schema_table(schema_rows(args.quick))
        return
    load_before, loads = os.getloadavg(), {}
    rows = parse_rows(args.quick, families, loads)
    print_table(rows)
    if args.json:
        record = {"head": head_commit(), "cpus": sorted(os.sched_getaffinity(0)), "quick": args.quick,
                  "load_before": load_before, "load_after": os.getloadavg(), "load_per_family": loads,
                  "rows": rows}
        with open(args.json, "w") as out:
            json.dump(record, out, indent=1)
    print()
    print_declaration_table(declaration_rows(args.quick))
    print()
    print_schema_table(schema_rows(args.quick))


if __name__ == "__main__":
    main()
