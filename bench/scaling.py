"""How render and parse costs grow with the conversation: time per output token
at four sizes spanning 8x or 16x, for every renderer family and preset.

  PYTHONPATH=python .venv/bin/python bench/scaling.py [--quick] [--only NAME,...] [--cases SHAPE,...]

Rendering: `render_for_sft` and `render_for_completion` of two conversation
shapes, timed per returned token (the sum over every returned example for
SFT, the prompt's tokens for completion):
- agentic: turns of user question, thinking, tool call, tool result, answer,
  after a system message declaring the tool;
- plain: turns of user question and answer;
- agent loop: one request (after the tool declaration), then rounds of
  thinking, tool call and tool result, then one answer: the usual shape of
  agent training data, where no plain answer comes before the end;
- agent session: four such requests one after another (the size is the
  rounds of each);
- tool declared midway: an agent loop with a second tool declared halfway
  (by a user message);
- system reminders: an agent loop with a system message every 50 rounds, as
  agent frameworks inject reminders.
Growth is the time per token at the largest size over that at the smallest:
1.0 is linear, 16 would be quadratic. A call that takes too long stops its
row (the later sizes read "-").

With `--loop-memory`, a second table: for the agent loop (or the shape that
`--loop-memory-case` names) at 100, 800 and 1,600 rounds, the CPU time of
one `render_for_sft` call, the tokens it returns and how much its peak
resident memory grows, each size in a fresh process.

Parsing: when `bench/scaling_parse.py` is present, its `parse_rows(quick)`
gives the rows of a second table in the same shape (time per parsed id).

Figures are the best CPU time over a few rounds in which the sizes of a row
take turns; run pinned to one core (`taskset -c N`) and compare rows of the
same run.
"""

import argparse
import gc
import importlib.util
import json
import pathlib
import sys
import time

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

from wkz_renderers import chat, tokenizers, v0
from wkz_renderers.renderers import (DeepSeekR1, DeepSeekV3, DeepSeekV4, DeepSeekV31, DeepSeekV41, Glm52, Glm53,
                                     Glm53Flash, GptOss, KimiK2, KimiK25, Nemotron3, Qwen3, Qwen35, Qwen38)

USER, MODEL, SYSTEM = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System"))
TOOL = chat.Author(chat.AuthorKind.Tool, "get_weather")

AGENTIC_SIZES = (25, 50, 100, 400)
LOOP_SIZES = (100, 200, 400, 800)
SESSION_SIZES = (25, 50, 100, 200)
PLAIN_SIZES = (50, 100, 200, 800)
QUICK_SIZES = (5, 10, 20, 80)
# A row stops once one measurement of it takes longer than this (seconds).
ROW_LIMIT = 8.0


def families():
    """(name, factory, agentic options) for every renderer family and preset. The
    DeepSeek V3 family renders no tool declarations (its agentic case calls the
    tool undeclared), and V3.1 without thinking trains no reasoning."""
    v3 = {"declare": False}
    return [
        ("GptOss", GptOss, {}),
        ("Qwen3", Qwen3, {}),
        ("Qwen35", Qwen35, {}),
        ("Qwen38", Qwen38, {}),
        ("Nemotron3", Nemotron3, {}),
        ("KimiK2", KimiK2, {}),
        ("KimiK25", KimiK25, {}),
        ("Glm52", Glm52, {}),
        ("Glm53", Glm53, {}),
        ("Glm53Flash", Glm53Flash, {}),
        ("DeepSeekV3", DeepSeekV3, v3),
        ("DeepSeekR1", DeepSeekR1, v3),
        ("DeepSeekV31", DeepSeekV31, {"declare": False, "think": False}),
        ("DeepSeekV31 thinking", DeepSeekV31.thinking, v3),
        ("DeepSeekV4", DeepSeekV4, {}),
        ("DeepSeekV41", DeepSeekV41, {}),
        ("v0", lambda: v0.Renderer(tokenizers.O200kBaseChatTokenizer()), {}),
    ]


def sentence(i, words):
    base = ("the forecast for city number {i} says light rain then sun with a high of {t} degrees and wind "
            "from the west at {w} km/h so bring a coat").format(i=i, t=10 + i % 20, w=i % 37).split()
    return " ".join(base[k % len(base)] for k in range(words))


def weather_declaration():
    parameters = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
    return chat.Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", "get_weather", "Weather of a city.",
                                                                parameters)]), SYSTEM)


def agentic(turns, declare=True, think=True):
    messages = [weather_declaration()] if declare else []
    for i in range(turns):
        call_id = f"functions.get_weather:{i}"
        messages.append(chat.Message(chat.Text(f"What is the weather in city {i}? " + sentence(i, 12)), USER))
        if think:
            messages.append(chat.Message(chat.Thinking("I should look it up. " + sentence(i + 1, 20)), MODEL))
        messages += [
            chat.Message(chat.InvokeTool(chat.StructuredToolCall(
                "get_weather", [chat.ToolArg("city", json.dumps(f"city {i}"))], tool_call_id=call_id)), MODEL),
            chat.Message(chat.Text(sentence(i + 2, 16)), TOOL,
                         message_metadata=chat.MessageMetadata(tool_call_id=call_id)),
            chat.Message(chat.Text("Here it is: " + sentence(i + 3, 24)), MODEL),
        ]
    return messages


def agent_loop(rounds, declare=True, think=True):
    messages = [weather_declaration()] if declare else []
    messages.append(chat.Message(chat.Text("Plan my trip through these cities. " + sentence(0, 12)), USER))
    for i in range(rounds):
        call_id = f"functions.get_weather:{i}"
        if think:
            messages.append(chat.Message(chat.Thinking(f"Next, city {i}. " + sentence(i + 1, 20)), MODEL))
        messages += [
            chat.Message(chat.InvokeTool(chat.StructuredToolCall(
                "get_weather", [chat.ToolArg("city", json.dumps(f"city {i}"))], tool_call_id=call_id)), MODEL),
            chat.Message(chat.Text(sentence(i + 2, 16)), TOOL,
                         message_metadata=chat.MessageMetadata(tool_call_id=call_id)),
        ]
    messages.append(chat.Message(chat.Text("Here is the plan: " + sentence(rounds, 24)), MODEL))
    return messages


def agent_session(rounds, declare=True, think=True):
    messages = []
    for request in range(4):
        loop = agent_loop(rounds, declare, think)
        messages += loop[1:] if request and declare else loop
    return messages


def declared_midway(rounds, declare=True, think=True):
    messages = agent_loop(rounds, declare, think)
    if declare:
        later = chat.ToolSpecJson("function", "get_time", "Time of a city.", {"type": "object"})
        messages.insert(len(messages) // 2, chat.Message(chat.ToolDeclareJson([later]), USER))
    return messages


def system_reminders(rounds, declare=True, think=True, every=50):
    messages = agent_loop(rounds, declare, think)
    first_round = 2 if declare else 1
    per_round = 3 if think else 2
    for i in reversed(range(every, rounds, every)):
        reminder = chat.Message(chat.Text(f"Reminder {i // every}: keep answers short and cite each city."), SYSTEM)
        messages.insert(first_round + i * per_round, reminder)
    return messages


def plain(turns):
    messages = []
    for i in range(turns):
        messages += [chat.Message(chat.Text(f"Question {i}: " + sentence(i, 12)), USER),
                     chat.Message(chat.Text(f"Answer {i}: " + sentence(i + 1, 24)), MODEL)]
    return messages


CASES = {"agentic": (agentic, AGENTIC_SIZES), "plain": (plain, PLAIN_SIZES), "agent loop": (agent_loop, LOOP_SIZES),
         "agent session": (agent_session, SESSION_SIZES), "tool declared midway": (declared_midway, LOOP_SIZES),
         "system reminders": (system_reminders, LOOP_SIZES)}
# The builders that take the family's agentic options.
WITH_OPTIONS = (agentic, agent_loop, agent_session, declared_midway, system_reminders)


def sft_tokens(renderer, messages):
    return sum(len(e.per_token_loss_weight_unshifted) for e in renderer.render_for_sft(messages))


def completion_tokens(renderer, messages):
    spans, _ = renderer.render_for_completion(messages)
    return sum(len(s.span) for s in spans)


OPERATIONS = {"render_for_sft": (lambda r: r.render_for_sft, sft_tokens),
              "render_for_completion": (lambda r: r.render_for_completion, completion_tokens)}


def cpu_time(fn, arg, repeat):
    """CPU time of one call of fn(arg), over `repeat` calls (preemption on a
    shared machine does not count)."""
    start = time.process_time()
    for _ in range(repeat):
        fn(arg)
    return (time.process_time() - start) / repeat


def best_time(fn, arg, rounds=5):
    """Best CPU time of fn(arg) over a few rounds."""
    repeat = max(1, int(0.005 / max(cpu_time(fn, arg, 1), 1e-6)))
    return min(cpu_time(fn, arg, repeat) for _ in range(rounds))


def measure_row(renderer, operation, build, sizes, options, rounds):
    """ns per output token at each size. Sizes take turns within each round, so
    a busy spell on the machine hits them alike; the best round is kept. A
    size whose call takes longer than ROW_LIMIT ends the row there."""
    call, count = OPERATIONS[operation]
    fn = call(renderer)
    inputs = []
    for size in sizes:
        messages = build(size, **options) if build in WITH_OPTIONS else build(size)
        try:
            tokens = count(renderer, messages)
        except ValueError as error:
            return None, f"{type(error).__name__}: {error}"
        first = cpu_time(fn, messages, 1)
        inputs.append((messages, tokens, max(1, int(0.005 / max(first, 1e-6)))))
        if first > ROW_LIMIT:
            break
    best = [float("inf")] * len(inputs)
    gc.disable()
    try:
        for _ in range(rounds):
            for k, (messages, tokens, repeat) in enumerate(inputs):
                best[k] = min(best[k], cpu_time(fn, messages, repeat) * 1e9 / max(tokens, 1))
    finally:
        gc.enable()
    return best, None


def growth(values, sizes):
    if len(values) < len(sizes):
        return None
    return values[-1] / values[0]


def render_rows(quick=False, only=None, operations=tuple(OPERATIONS), cases=tuple(CASES)):
    """One row per family, operation and conversation shape."""
    rows = []
    for name, factory, options in families():
        if only and name not in only:
            continue
        renderer = factory()
        for operation in operations:
            for case, (build, sizes) in CASES.items():
                if case not in cases:
                    continue
                if quick:
                    sizes = QUICK_SIZES
                values, error = measure_row(renderer, operation, build, sizes, options, 3)
                row = {"family": name, "operation": operation, "case": case, "sizes": list(sizes),
                       "ns_per_id": values or [], "growth": growth(values or [], sizes)}
                if error:
                    row["error"] = error
                rows.append(row)
                progress(row)
    return rows


def conversion_rows(quick=False):
    """Message-list conversions of the agentic conversation, per message."""
    import pickle

    sizes = QUICK_SIZES if quick else AGENTIC_SIZES
    lists = {size: chat.MessageList(agentic(size)) for size in sizes}
    states = {size: ml.to_json() for size, ml in lists.items()}
    pickles = {size: pickle.dumps(ml) for size, ml in lists.items()}
    dicts = {size: ml.to_oss_messages() for size, ml in lists.items()}
    plain_lists = {size: list(ml) for size, ml in lists.items()}

    def set_state(text):
        chat.MessageList([]).__setstate__(text)

    cases = [
        ("MessageList(list)", lambda size: (chat.MessageList, plain_lists[size])),
        ("MessageList.from_messages", lambda size: (chat.MessageList.from_messages, plain_lists[size])),
        ("iterate MessageList", lambda size: (list, lists[size])),
        ("to_json", lambda size: (chat.MessageList.to_json, lists[size])),
        ("__setstate__ (JSON state)", lambda size: (set_state, states[size])),
        ("pickle.dumps", lambda size: (pickle.dumps, lists[size])),
        ("pickle.loads", lambda size: (pickle.loads, pickles[size])),
        ("to_oss_messages", lambda size: (chat.MessageList.to_oss_messages, lists[size])),
        ("from_oss_messages", lambda size: (chat.MessageList.from_oss_messages, dicts[size])),
    ]
    rows = []
    for name, make in cases:
        values = []
        for size in sizes:
            fn, arg = make(size)
            values.append(best_time(fn, arg) * 1e9 / len(lists[size]))
        rows.append({"family": name, "case": "agentic", "sizes": list(sizes), "ns_per_id": values,
                     "growth": growth(values, sizes)})
        progress(rows[-1])
    return rows


LOOP_MEMORY_SIZES = (100, 800, 1600)


def loop_memory_probe(name, rounds, case="agent loop"):
    """One render_for_sft of the agent loop (or another shape of rounds) in this
    process: CPU seconds, tokens and how far the peak resident set (bytes)
    rises above the resident set before the call."""
    import resource

    factory, options = {n: (f, o) for n, f, o in families()}[name]
    build = CASES[case][0]
    renderer = factory()
    messages = build(rounds, **options)
    renderer.render_for_sft(build(2, **options))  # first-use caches
    gc.collect()
    # The peak so far may stand above what the process holds now (import-time
    # buffers freed since), so growth is counted from the resident set now.
    with open("/proc/self/statm") as statm:
        before = int(statm.read().split()[1]) * resource.getpagesize() // 1024
    start = time.process_time()
    examples = renderer.render_for_sft(messages)
    seconds = time.process_time() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tokens = sum(len(e.per_token_loss_weight_unshifted) for e in examples)
    return {"seconds": seconds, "tokens": tokens, "examples": len(examples), "peak_growth": (peak - before) * 1024}


def loop_memory_rows(only=None, case="agent loop"):
    import subprocess

    rows = []
    for name, _, _ in families():
        if only and name not in only:
            continue
        row = {"family": name, "sizes": list(LOOP_MEMORY_SIZES), "runs": []}
        for rounds in LOOP_MEMORY_SIZES:
            probe = subprocess.run([sys.executable, __file__, "--loop-memory-probe", f"{name}={rounds}",
                                    "--loop-memory-case", case], capture_output=True, text=True)
            if probe.returncode != 0:
                row["error"] = probe.stderr.strip().splitlines()[-1:]
                break
            row["runs"].append(json.loads(probe.stdout))
        rows.append(row)
        print(f"done: {name} {case} memory", file=sys.stderr, flush=True)
    return rows


def print_loop_memory(rows, case="agent loop"):
    sizes = "/".join(str(s) for s in LOOP_MEMORY_SIZES)
    print(f"\n{case.capitalize()}, one render_for_sft call per size ({sizes} rounds), each in a fresh process\n")
    print("| family | examples | tokens | CPU ms | ns/token | ns/token growth, first to second size | "
          "peak memory growth, MB |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        runs = row["runs"]
        per_token = [r["seconds"] * 1e9 / max(r["tokens"], 1) for r in runs]
        cells = [" / ".join(f"{r['examples']:,}" for r in runs), " / ".join(f"{r['tokens']:,}" for r in runs),
                 " / ".join(f"{r['seconds'] * 1e3:,.0f}" for r in runs), " / ".join(f"{v:,.0f}" for v in per_token),
                 f"{per_token[1] / per_token[0]:.2f}x" if len(per_token) > 1 else "-",
                 " / ".join(f"{r['peak_growth'] / 2**20:,.0f}" for r in runs)]
        print("| " + " | ".join([row["family"]] + cells) + " |")


def load_parse_rows():
    path = pathlib.Path(__file__).with_name("scaling_parse.py")
    if not path.exists():
        return None
    spec = importlib.util.spec_from_file_location("scaling_parse", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.parse_rows


def progress(row):
    """One line on stderr per finished row, not in the table's form, so that
    output and progress captured together hold each table row once."""
    what = " ".join([row["family"], row.get("operation", ""), row["case"]]).replace("  ", " ")
    grown = row.get("error") or ("-" if row["growth"] is None else f"{row['growth']:.2f}x")
    print(f"done: {what}: growth {grown}", file=sys.stderr, flush=True)


def format_row(row, with_operation=True):
    values = [f"{v:,.0f}" for v in row["ns_per_id"]]
    values += ["-"] * (len(row["sizes"]) - len(values))
    grown = "-" if row["growth"] is None else f"{row['growth']:.2f}x"
    if row.get("error"):
        grown = row["error"][:60]
    head = [row["family"]] + ([row["operation"]] if with_operation else []) + [row["case"]]
    sizes = "/".join(str(s) for s in row["sizes"])
    return "| " + " | ".join(head + [sizes] + [" / ".join(values), grown]) + " |"


def print_table(title, rows, unit, with_operation=True, first="family"):
    print(f"\n{title}\n")
    head = [first] + (["operation"] if with_operation else []) + ["case", "sizes", f"{unit} at each size", "growth"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print(format_row(row, with_operation))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    parser.add_argument("--only", default="", help="comma-separated family names")
    parser.add_argument("--no-parse", action="store_true", help="skip the parse table")
    parser.add_argument("--no-render", action="store_true", help="skip the render table")
    parser.add_argument("--loop-memory", action="store_true", help="also the agent loop's time and peak memory")
    parser.add_argument("--loop-memory-case", default="agent loop",
                        choices=[case for case, (build, _) in CASES.items() if build in WITH_OPTIONS],
                        help="the shape of the --loop-memory table")
    parser.add_argument("--loop-memory-probe", default="", help=argparse.SUPPRESS)
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated conversation shapes")
    parser.add_argument("--operations", default=",".join(OPERATIONS), help="comma-separated render operations")
    args = parser.parse_args()
    if args.loop_memory_probe:
        name, rounds = args.loop_memory_probe.rsplit("=", 1)
        print(json.dumps(loop_memory_probe(name, int(rounds), args.loop_memory_case)))
        return
    only = {name for name in args.only.split(",") if name}
    rows = [] if args.no_render else render_rows(args.quick, only, args.operations.split(","), args.cases.split(","))
    if rows:
        print_table("Rendering: ns per output token", rows, "ns/token")
    if not only:
        print_table("Conversions of the agentic conversation: ns per message", conversion_rows(args.quick),
                    "ns/message", with_operation=False, first="conversion")
    parse_rows = None if args.no_parse else load_parse_rows()
    if parse_rows is not None:
        print_table("Parsing: ns per parsed id", parse_rows(args.quick), "ns/id", with_operation=False)
    if args.loop_memory:
        print_loop_memory(loop_memory_rows(only, args.loop_memory_case), args.loop_memory_case)
    worst = [r for r in rows if r["growth"] is not None and r["growth"] > 1.5]
    unfinished = [r for r in rows if r["growth"] is None]
    print(f"\nrender rows: {len(rows)}, growth above 1.5x: {len(worst)}, unfinished: {len(unfinished)}")


if __name__ == "__main__":
    main()
