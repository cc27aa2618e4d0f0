"""How NFC-normalizing tokenizers and renderers grow with one long run of
combining marks: time per byte of "a" + "\\u0301\\u0316" * k (marks of two
classes, which canonical reordering must sort) at 64 kB, 256 kB and 1 MB.

  PYTHONPATH=python taskset -c 6 .venv/bin/python bench/mark_runs.py [--sizes 65536,262144,1048576]

Rows: `encode_ordinary` of the Qwen3 and Qwen3.5 tokenizers, and
`render_for_completion` of a conversation whose one tool call carries the run
as a string value or as an argument name, in Qwen3 and Qwen3.5. Growth is the
time per byte at the largest size over that at the smallest: 1.0 is linear,
16 would be quadratic. Figures are the best CPU time over a few rounds in
which the sizes of a row take turns; a call that takes longer than
--row-limit seconds ends its row (the later sizes read "-").

Then, as a check that ordinary text not in NFC pays nothing for this, MB/s of
Qwen3Tokenizer `encode_ordinary` over 1 MB of prose in NFD (French,
Vietnamese, Korean as conjoining jamo), best of seven; compare two builds by
running this in turns with each on PYTHONPATH.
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
SIZES = (64 * 1024, 256 * 1024, 1024 * 1024)


def mark_run(size):
    """A starter and a run of marks of classes 230 and 220, `size` UTF-8 bytes."""
    return "a" + "\u0301\u0316" * ((size - 1) // 4)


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


def measure(fn, sizes, rounds, limit):
    """ns per byte at each size, the best of `rounds` rounds."""
    runs = []
    for size in sizes:
        run = mark_run(size)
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


DECOMPOSED = {
    "French": "Le château médiéval, où l'été dernier nous étions déjà allés, domine la forêt près de la rivière. ",
    "Vietnamese": "Tiếng Việt là ngôn ngữ chính thức của Việt Nam, được hơn chín mươi triệu người sử dụng. ",
    "Korean": "대한민국의 수도는 서울특별시이며, 한국어는 한글로 적는다. 날씨가 좋은 날에는 산책을 합니다. ",
}


def decomposed_rows(rounds=7):
    """(language, MB/s) of encoding 1 MB of its prose in NFD."""
    tokenizer = tokenizers.Qwen3Tokenizer()
    rows = []
    for name, sentence in DECOMPOSED.items():
        unit = unicodedata.normalize("NFD", sentence)
        text = unit * (2**20 // len(unit.encode()) + 1)
        best = float("inf")
        for _ in range(rounds):
            fresh = (text + "x")[:-1]  # a str whose UTF-8 form no call has asked for yet
            best = min(best, cpu_time(tokenizer.encode_ordinary, fresh))
        rows.append((name, len(text.encode()) / best / 1e6))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES), help="comma-separated sizes in bytes")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--row-limit", type=float, default=10.0)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    labels = "/".join(f"{s // 1024} kB" for s in sizes)
    print(f"| case | ns per byte at {labels} | growth |")
    print("|---|---|---|")
    for name, fn in rows():
        values = measure(fn, sizes, args.rounds, args.row_limit)
        cells = [f"{v:,.1f}" for v in values] + ["-"] * (len(sizes) - len(values))
        growth = f"{values[-1] / values[0]:.2f}x" if len(values) == len(sizes) else "-"
        print(f"| {name} | {' / '.join(cells)} | {growth} |", flush=True)
    print("\n| prose in NFD | Qwen3Tokenizer encode_ordinary, MB/s |\n|---|---|")
    for name, rate in decomposed_rows():
        print(f"| {name} | {rate:.1f} |", flush=True)
    print(f"\nload average: {open('/proc/loadavg').read().split()[0]}", file=sys.stderr)


if __name__ == "__main__":
    main()
