"""How NFC-normalizing tokenizers and renderers grow with combining marks:
time per byte of texts built from marks, from 16 kB to 1 MB.

  PYTHONPATH=python taskset -c 6 .venv/bin/python bench/mark_runs.py [--sizes 16384,65536,262144,1048576]

Two shapes, a table each: one long run, "a" + "\\u0301\\u0316" * k (marks of
two classes, which canonical reordering must sort), and ASCII between runs
of marks, "x\\u0316\\u0301" * k (text in NFC: each "x" is followed by a mark
that composes with nothing, then by one that may compose). Rows:
`encode_ordinary` of the Qwen3 and Qwen3.5 tokenizers, and
`render_for_completion` of a conversation whose one tool call carries the
text as a string value or as an argument name, in Qwen3 and Qwen3.5. Growth
is the time per byte at the largest size over that at the smallest: 1.0 is
linear, 64 would be quadratic over 16 kB to 1 MB. Figures are the best CPU
time over a few rounds in which the sizes of a row take turns; a call that
takes longer than --row-limit seconds ends its row (the later sizes read "-").

Then other kinds of text, each one unit repeated to 64 kB and 1 MB (marks
after starters of other scripts, Hangul, text not in NFC that composes,
reorders or holds singletons, marks that may compose now and then), through
Qwen3Tokenizer `encode_ordinary`, the Qwen3 render as a value and the Qwen3.5
render as an argument name: ns per byte and growth (--no-kinds leaves the
table out).

Last, as a check that ordinary text pays nothing for this, MB/s of
Qwen3Tokenizer `encode_ordinary` over 1 MB of prose in NFC and in NFD
(French, Vietnamese, Korean, whose NFD is conjoining jamo, and Hindi and
Tamil, whose NFC holds marks that may compose), best of seven; compare two
builds by running this (--prose-only) in turns with each on PYTHONPATH.
"""

import argparse
import gc
import json
import sys
import time
import unicodedata

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

from wkz_renderers import chat, tokenizers
from wkz_renderers.renderers import Qwen3, Qwen35

USER, MODEL, SYSTEM = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System"))
SIZES = (16 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024)


def mark_run(size):
    """A starter and a run of marks of classes 230 and 220, `size` UTF-8 bytes."""
    return "a" + "\u0301\u0316" * ((size - 1) // 4)


def ascii_between_marks(size):
    """ "x", a mark of class 220 that composes with nothing, one of class 230
    that may compose, over and over: `size` UTF-8 bytes, in NFC."""
    return "x\u0316\u0301" * (size // 5)


SHAPES = [("One long run of marks", mark_run), ("ASCII between runs of marks", ascii_between_marks)]

# Units repeated to make the other kinds of text: (name, unit). None of them
# starts or ends with white space, which an argument name cannot carry.
KINDS = [
    ("four ASCII, a mark that composes with nothing, one that may", "xxxx\u0316\u0301"),
    ("ASCII, three marks that compose with nothing, one that may", "x\u0316\u0316\u0316\u0301"),
    ("ASCII, 70 marks that compose with nothing, one that may", "x" + "\u0316" * 70 + "\u0301"),
    ("ASCII, Hebrew points, a mark that may compose", "x\u05b0\u05b7\u0301"),
    ("a precomposed letter, then the same two marks", "\u00e9\u0316\u0301"),
    ("a CJK ideograph, then the same two marks", "\u4e2d\u0316\u0301"),
    ("an emoji, then the same two marks", "\U0001F600\u0316\u0301"),
    ("Hangul: a syllable, a mark, a vowel jamo", "\uac00\u0316\u1161"),
    ("Hangul: a syllable with a final, a final jamo", "\uac01\u11a8"),
    ("ASCII and a mark that may compose", "x\u0301"),
    ("ASCII, a mark, one that may compose, a space", "x\u0316\u0301 y"),
    ("not NFC: e and an acute", "e\u0301"),
    ("not NFC: two marks out of order", "x\u0301\u0316"),
    ("not NFC: a mark, then a singleton", "x\u0316\u0340"),
    ("not NFC: a mark, then an astral nukta", "x\u0316\U000110ba"),
    ("not NFC: e, 130 marks, an acute", "e" + "\u0316" * 130 + "\u0301"),
    ("not NFC: conjoining jamo", "\u1100\u1161\u11a8"),
    ("not NFC: ASCII between marks, e and an acute every 4 kB", "x\u0316\u0301" * 818 + "e\u0301"),
]
KIND_SIZES = (64 * 1024, 1024 * 1024)


def repeated(unit, size):
    return unit * max(1, size // len(unit.encode()))


def call_with(name, value):
    """A tool declaration, a request and one call of the tool with one argument."""
    parameters = {"type": "object", "properties": {"city": {"type": "string"}}}
    declare = chat.Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", "get_weather", "Weather.", parameters)]),
                           SYSTEM)
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg(name, json.dumps(value, ensure_ascii=False))])
    return [declare, chat.Message(chat.Text("What is the weather?"), USER), chat.Message(chat.InvokeTool(call), MODEL)]


def rows():
    """(name, function of the run)."""
    qwen3, qwen35 = tokenizers.Qwen3Tokenizer(), tokenizers.Qwen35Tokenizer()
    r3, r35 = Qwen3(), Qwen35()
    return [
        ("Qwen3Tokenizer encode_ordinary", qwen3.encode_ordinary),
        ("Qwen35Tokenizer encode_ordinary", qwen35.encode_ordinary),
        ("Qwen3 render, run as a value", lambda run: r3.render_for_completion(call_with("city", run))),
        ("Qwen3 render, run as an argument name", lambda run: r3.render_for_completion(call_with(run, "Paris"))),
        ("Qwen35 render, run as a value", lambda run: r35.render_for_completion(call_with("city", run))),
        ("Qwen35 render, run as an argument name", lambda run: r35.render_for_completion(call_with(run, "Paris"))),
    ]


def cpu_time(fn, arg):
    start = time.process_time()
    fn(arg)
    return time.process_time() - start


def measure(fn, make, sizes, rounds, limit):
    """ns per byte at each size of the text `make(size)`, the best of `rounds` rounds."""
    runs = []
    for size in sizes:
        run = make(size)
        first = cpu_time(fn, run)
        runs.append(run)
        if first > limit:
            break
    best = [float("inf")] * len(runs)
    gc.disable()
    try:
        for _ in range(rounds):
            for k, run in enumerate(runs):
                best[k] = min(best[k], cpu_time(fn, run) * 1e9 / len(run.encode()))
    finally:
        gc.enable()
    return best


PROSE = {
    "French": "Le château médiéval, où l'été dernier nous étions déjà allés, domine la forêt près de la rivière. ",
    "Vietnamese": "Tiếng Việt là ngôn ngữ chính thức của Việt Nam, được hơn chín mươi triệu người sử dụng. ",
    "Korean": "대한민국의 수도는 서울특별시이며, 한국어는 한글로 적는다. 날씨가 좋은 날에는 산책을 합니다. ",
    "Hindi": "हिन्दी भारत की राजभाषा है। ज़िन्दगी में फ़िल्म और ख़बर पढ़ना ज़रूरी है, क़लम से लिखो। ",
    "Tamil": "தமிழ் மொழி உலகின் மிகப் பழமையான மொழிகளில் ஒன்றாகும். பாடல்கள் மற்றும் கவிதைகள் நிறைய உள்ளன. ",
}


def prose_rows(rounds=7):
    """(language, MB/s in NFC, MB/s in NFD) of encoding 1 MB of its prose."""
    tokenizer = tokenizers.Qwen3Tokenizer()
    rows = []
    for name, sentence in PROSE.items():
        rates = []
        for form in ("NFC", "NFD"):
            unit = unicodedata.normalize(form, sentence)
            text = unit * (2**20 // len(unit.encode()) + 1)
            best = float("inf")
            for _ in range(rounds):
                fresh = (text + "x")[:-1]  # a str whose UTF-8 form no call has asked for yet
                best = min(best, cpu_time(tokenizer.encode_ordinary, fresh))
            rates.append(len(text.encode()) / best / 1e6)
        rows.append((name, *rates))
    return rows


def print_growth(title, rows, make, sizes, args):
    labels = "/".join(f"{s // 1024} kB" for s in sizes)
    print(f"\n{title}\n\n| case | ns per byte at {labels} | growth |")
    print("|---|---|---|")
    for name, fn in rows:
        values = measure(fn, make, sizes, args.rounds, args.row_limit)
        cells = [f"{v:,.1f}" for v in values] + ["-"] * (len(sizes) - len(values))
        growth = f"{values[-1] / values[0]:.2f}x" if len(values) == len(sizes) else "-"
        print(f"| {name} | {' / '.join(cells)} | {growth} |", flush=True)


def print_kinds(args):
    all_rows = dict(rows())
    paths = [all_rows[k] for k in ("Qwen3Tokenizer encode_ordinary", "Qwen3 render, run as a value",
                                   "Qwen35 render, run as an argument name")]
    labels = "/".join(f"{s // 1024} kB" for s in KIND_SIZES)
    print(f"\n| text (a unit repeated) | ns per byte at {labels}: encode_ordinary; Qwen3 value; Qwen35 argument name "
          "| largest growth |\n|---|---|---|")
    for name, unit in KINDS:
        cells, growths = [], []
        for fn in paths:
            values = measure(fn, lambda size: repeated(unit, size), KIND_SIZES, args.rounds, args.row_limit)
            cells.append(" / ".join(f"{v:,.0f}" for v in values) + (" / -" if len(values) < len(KIND_SIZES) else ""))
            growths.append(values[-1] / values[0] if len(values) == len(KIND_SIZES) else float("inf"))
        print(f"| {name} | {'; '.join(cells)} | {max(growths):.2f}x |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES), help="comma-separated sizes in bytes")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--row-limit", type=float, default=10.0)
    parser.add_argument("--no-kinds", action="store_true", help="leave out the table of other kinds of text")
    parser.add_argument("--prose-only", action="store_true", help="only the table of prose")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if not args.prose_only:
        for title, make in SHAPES:
            print_growth(title, rows(), make, sizes, args)
        if not args.no_kinds:
            print_kinds(args)
    print("\n| prose | Qwen3Tokenizer encode_ordinary, MB/s, in NFC | in NFD |\n|---|---|---|")
    for name, nfc, nfd in prose_rows():
        print(f"| {name} | {nfc:.1f} | {nfd:.1f} |", flush=True)
    print(f"\nload average: {open('/proc/loadavg').read().split()[0]}", file=sys.stderr)


if __name__ == "__main__":
    main()
