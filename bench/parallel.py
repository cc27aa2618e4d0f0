"""The README's all-cores recipe against a plain loop in one process.

  PYTHONPATH=python .venv/bin/python bench/parallel.py [--conversations N] [--processes P] [--dir DIR]

Writes a JSONL file of OpenAI-style conversations of about 300 to 3,000 tokens
(a system message, one to four turns, a tool declaration and a tool call in a
third of them; deterministic: a fixed seed per conversation over the
docstrings and functions of this interpreter's standard library), then renders
it twice with `Qwen3.instruct()` into flat token ids and loss weights:

- plain loop: one process reads the file line by line, renders each
  conversation with `render_for_sft` and appends every example's ids and
  weights to two files;
- recipe: the "Rendering a dataset on all cores" code of README.md, taken from
  the README as written and run as a script with P worker processes.

Both are timed as whole commands (start-up and imports included), one after
the other, each starting with nothing waiting to be written to disk and with
only the input in the page cache besides its own output (the plain loop's
files are hashed and deleted before the recipe runs; some 6 GB each at the
default size, plus 1.7 GB of input, so --dir needs about 8 GB free). Before
any figure is printed, the recipe's pieces laid end to end must hash the same
as the plain loop's ids, weights and example ends.

Also printed: the recipe's fixed cost (the script run on the first 100
conversations: start-up, imports and shut-down of the parent and every
worker), the cost of each stage per conversation (reading and JSON,
`MessageList.from_oss_messages`, render, flattening spans and weights into
arrays, writing them), measured in this process on the first conversations,
and the load average around each run (the machine is shared).
"""

import argparse
import ast
import hashlib
import json
import os
import pathlib
import random
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from array import array

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import readme_programs  # noqa: E402

STAGE_SAMPLE = 2000
FEW = 100


def readme_program(name):
    """The README's Python program named `name` by its first line."""
    named = dict(readme_programs.programs((ROOT / "README.md").read_text(encoding="utf-8")))
    if name not in named:
        sys.exit(f"README.md holds no {name} program")
    return named[name]


def recipe_source():
    return readme_program("render_dataset.py")


# Conversations ------------------------------------------------------------

def standard_library_texts():
    """Docstrings (prose) and short function bodies (code) of the standard library."""
    prose, code = [], []
    for path in sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).glob("*.py")):
        source = path.read_text(encoding="utf-8", errors="replace")
        try:
            tree = ast.parse(source)
        except SyntaxError:
            continue
        lines = source.splitlines()
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef)):
                doc = ast.get_docstring(node)
                if doc and len(doc) > 80:
                    prose.append(doc)
            if isinstance(node, ast.FunctionDef) and 5 <= node.end_lineno - node.lineno < 60:
                code.append("\n".join(lines[node.lineno - 1:node.end_lineno]))
    return prose, code


TOOLS = [
    {"type": "function", "function": {
        "name": "search_docs", "description": "Search the library documentation.",
        "parameters": {"type": "object", "properties": {"query": {"type": "string"}, "limit": {"type": "integer"}},
                       "required": ["query"]}}},
    {"type": "function", "function": {
        "name": "run_python", "description": "Run a Python snippet and return what it prints.",
        "parameters": {"type": "object", "properties": {"code": {"type": "string"}}, "required": ["code"]}}},
]
# About this many characters of the bench's text make one Qwen3 token.
CHARS_PER_TOKEN = 3.6


class Conversations:
    def __init__(self):
        self.prose, self.code = standard_library_texts()

    def text(self, rng, chars, code_share):
        """About `chars` characters: prose paragraphs and fenced code, cut at a blank."""
        parts, length = [], 0
        while length < chars:
            if rng.random() < code_share:
                part = "```python\n" + self.code[rng.randrange(len(self.code))] + "\n```"
            else:
                part = self.prose[rng.randrange(len(self.prose))]
            parts.append(part)
            length += len(part) + 2
        text = "\n\n".join(parts)
        cut = text.rfind(" ", 0, chars)
        return text[:cut if cut > chars // 2 else chars]

    def conversation(self, n):
        """A system message, one to four user turns with answers, a tool declaration
        and a call with its result in about a third of them; about 300 to 3,000
        tokens."""
        rng = random.Random(n)
        budget = rng.randint(360, 3000) * CHARS_PER_TOKEN
        tools = rng.random() < 0.3
        turns = rng.randint(1, 4)
        messages = []
        if tools:
            messages.append({"role": "tool_declare", "content": json.dumps(TOOLS)})
            budget -= 700
        system = self.text(rng, rng.randint(60, 400), 0.0)
        messages.append({"role": "system", "content": "You are a careful assistant for Python programmers. " + system})
        budget -= len(system) + 60
        per_turn = max(budget, 200) / turns
        call_turn = rng.randrange(turns) if tools else -1
        for turn in range(turns):
            question = self.text(rng, int(per_turn * rng.uniform(0.15, 0.4)), 0.5)
            messages.append({"role": "user", "content": question + "\n\nWhat does this do, and how would you change it?"})
            answer_chars = int(per_turn) - len(question)
            if turn == call_turn:
                call_id = f"call_{n}_{turn}"
                arguments = {"query": question[:60], "limit": rng.randint(1, 5)}
                messages.append({"role": "assistant", "content": None, "tool_calls": [{
                    "id": call_id, "type": "function",
                    "function": {"name": "search_docs", "arguments": json.dumps(arguments)}}]})
                result = self.text(rng, answer_chars // 3, 0.0)
                messages.append({"role": "tool", "name": "search_docs", "tool_call_id": call_id, "content": result})
                answer_chars -= len(result)
            messages.append({"role": "assistant", "content": self.text(rng, max(answer_chars, 40), 0.3)})
        return messages


def write_dataset(path, count):
    source = Conversations()
    with open(path, "w", encoding="utf-8") as out:
        for n in range(count):
            out.write(json.dumps(source.conversation(n), ensure_ascii=False))
            out.write("\n")


# The plain loop -------------------------------------------------------------

def plain_loop(path, out_dir):
    """Every line of `path` in order, in this process: ids.bin (uint32) and
    weights.bin (float32) of every example one after another, ends.npy where
    each example ends, conversation_tokens.npy the longest example of each."""
    import torch  # noqa: F401  (first: the module attaches to torch's libtorch)
    from wkz_renderers import chat, renderers

    renderer = renderers.Qwen3.instruct()
    out = pathlib.Path(out_dir)
    ends, longest, tokens = array("q"), array("q"), 0
    with open(path, "rb") as lines, open(out / "ids.bin", "wb") as ids, open(out / "weights.bin", "wb") as weights:
        for line in lines:
            if not line.strip():
                continue
            conversation = 0
            for example in renderer.render_for_sft(chat.MessageList.from_oss_messages(json.loads(line))):
                for span in example.input_token_spans:
                    array("I", span.span.tokens).tofile(ids)
                example_weights = array("f", example.per_token_loss_weight_unshifted)
                example_weights.tofile(weights)
                tokens += len(example_weights)
                ends.append(tokens)
                conversation = max(conversation, len(example_weights))
            longest.append(conversation)
    np.save(out / "ends.npy", ends)
    np.save(out / "conversation_tokens.npy", longest)


# Stages ---------------------------------------------------------------------

def stage_costs(path, scratch, count):
    """Microseconds per conversation of each stage of the loop, over the first `count` lines."""
    import torch  # noqa: F401
    from wkz_renderers import chat, renderers

    renderer = renderers.Qwen3.instruct()
    renderer.render_for_sft(chat.MessageList.from_oss_messages([{"role": "user", "content": "warm"}]))
    clock = time.perf_counter
    start = clock()
    with open(path, "rb") as file:
        lines = [file.readline() for _ in range(count)]
    dicts = [json.loads(line) for line in lines]
    read = clock()
    lists = [chat.MessageList.from_oss_messages(d) for d in dicts]
    converted = clock()
    examples = [renderer.render_for_sft(m) for m in lists]
    rendered = clock()
    flat = [([array("I", s.span.tokens) for s in e.input_token_spans], array("f", e.per_token_loss_weight_unshifted))
            for es in examples for e in es]
    flattened = clock()
    with open(scratch, "wb") as out:
        for ids, weights in flat:
            for part in ids:
                part.tofile(out)
            weights.tofile(out)
    written = clock()
    os.unlink(scratch)
    tokens = sum(len(w) for _, w in flat)
    steps = [("read + JSON", read - start), ("MessageList.from_oss_messages", converted - read),
             ("render_for_sft", rendered - converted), ("flatten to arrays", flattened - rendered),
             ("write", written - flattened)]
    return [(name, seconds / count * 1e6) for name, seconds in steps], tokens / count


# Runs -----------------------------------------------------------------------

def timed(command):
    """Wall seconds, children's CPU seconds and the load average before and after."""
    load_before = os.getloadavg()[0]
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, env={**os.environ, "PYTHONPATH": str(ROOT / "python")},
                   stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    return wall, cpu, (load_before, os.getloadavg()[0])


def file_hash(hasher, path):
    with open(path, "rb") as file:
        while chunk := file.read(1 << 24):
            hasher.update(chunk)


def plain_digests(plain):
    """SHA-256 of the plain loop's ids, weights and example ends, and its counts."""
    ids, weights = hashlib.sha256(), hashlib.sha256()
    file_hash(ids, plain / "ids.bin")
    file_hash(weights, plain / "weights.bin")
    ends = np.load(plain / "ends.npy")
    counts = {"ids": (plain / "ids.bin").stat().st_size // 4, "examples": len(ends)}
    return {"ids": ids.hexdigest(), "weights": weights.hexdigest(),
            "ends": hashlib.sha256(ends.tobytes()).hexdigest()}, counts


def recipe_digests(recipe):
    """The same over the recipe's pieces laid end to end (each piece's ends
    moved by the ids before it), and the number of pieces."""
    ids, weights, ends = hashlib.sha256(), hashlib.sha256(), hashlib.sha256()
    pieces = sorted(p.name[len("ends-"):] for p in recipe.glob("ends-*.bin"))
    token = 0
    for piece in pieces:
        file_hash(ids, recipe / f"ids-{piece}")
        file_hash(weights, recipe / f"weights-{piece}")
        ends.update((np.fromfile(recipe / f"ends-{piece}", np.int64) + token).tobytes())
        token += (recipe / f"ids-{piece}").stat().st_size // 4
    return {"ids": ids.hexdigest(), "weights": weights.hexdigest(), "ends": ends.hexdigest()}, len(pieces)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--conversations", type=int, default=250_000)
    parser.add_argument("--processes", type=int, default=os.cpu_count())
    parser.add_argument("--dir", help="where to put the data and outputs (default: a new temporary directory)")
    parser.add_argument("--plain-loop", nargs=2, metavar=("JSONL", "OUT_DIR"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.plain_loop:
        plain_loop(*args.plain_loop)
        return

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="parallel-bench-") as work:
        work = pathlib.Path(work)
        data, recipe = work / "conversations.jsonl", work / "render_dataset.py"
        recipe.write_text(recipe_source(), encoding="utf-8")
        start = time.perf_counter()
        write_dataset(data, args.conversations)
        print(f"{args.conversations} conversations, {data.stat().st_size / 1e6:.0f} MB of JSONL, "
              f"written in {time.perf_counter() - start:.1f} s", flush=True)

        stages, tokens_per_conversation = stage_costs(data, work / "stage.bin", min(STAGE_SAMPLE, args.conversations))
        total = sum(us for _, us in stages)
        print(f"\nstages, first {min(STAGE_SAMPLE, args.conversations)} conversations "
              f"({tokens_per_conversation:.0f} ids per conversation over all examples):")
        print("| stage | us per conversation | share |\n|---|---|---|")
        for name, us in stages:
            print(f"| {name} | {us:.1f} | {us / total:.0%} |")
        print(f"| all | {total:.1f} | |", flush=True)

        # Each run starts with no dirty pages and with only the input in the page
        # cache besides its own output: the plain loop's output is hashed and
        # deleted before the recipe runs.
        plain_dir, recipe_dir = work / "plain", work / "recipe"
        plain_dir.mkdir()
        os.sync()
        plain = timed([sys.executable, __file__, "--plain-loop", str(data), str(plain_dir)])
        expected, counts = plain_digests(plain_dir)
        conversation_tokens = np.load(plain_dir / "conversation_tokens.npy")
        shutil.rmtree(plain_dir)
        os.sync()
        parallel = timed([sys.executable, str(recipe), str(data), str(recipe_dir), str(args.processes)])
        digests, pieces = recipe_digests(recipe_dir)
        differing = [name for name in expected if digests[name] != expected[name]]
        if differing:
            sys.exit(f"the recipe's {', '.join(differing)} differ from the plain loop's")
        shutil.rmtree(recipe_dir)

        # The recipe's fixed cost: start-up, imports and shut-down of the parent and
        # its workers, around a few conversations.
        few = work / "few.jsonl"
        with open(data, "rb") as lines, open(few, "wb") as out:
            out.writelines(next(lines) for _ in range(min(FEW, args.conversations)))
        fixed = timed([sys.executable, str(recipe), str(few), str(work / "few"), str(args.processes)])

        print(f"\nQwen3.instruct(), {len(conversation_tokens)} conversations of "
              f"{conversation_tokens.min()}-{conversation_tokens.max()} tokens "
              f"(median {statistics.median(conversation_tokens.tolist()):.0f}), {counts['examples']} examples, "
              f"{counts['ids']} ids; "
              f"recipe: {args.processes} processes, {pieces} pieces; outputs equal")
        print("| run | wall s | CPU s | load avg before-after | × faster than the plain loop |\n|---|---|---|---|---|")
        for name, (wall, cpu, load) in (("plain loop", plain), ("recipe", parallel)):
            print(f"| {name} | {wall:.1f} | {cpu:.1f} | {load[0]:.1f}-{load[1]:.1f} | {plain[0] / wall:.2f}x |")
        wall, cpu, load = fixed
        print(f"| recipe, first {FEW} conversations | {wall:.1f} | {cpu:.1f} | {load[0]:.1f}-{load[1]:.1f} | |")


if __name__ == "__main__":
    main()
