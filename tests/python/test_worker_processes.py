"""Renderers and messages cross to worker processes: a renderer pickles as its
class and constructor arguments, messages as their records, so a spawned worker
rebuilds both and renders the same ids as the parent.

A renderer belongs to the thread that made it, and a process pool pickles its
tasks on a thread of its own; so the renderer is pickled here, on its own
thread, and travels as bytes (as a task argument or once per worker through the
pool's initializer). Messages are not bound to a thread and travel as they are.
The workers are spawned (a fresh interpreter, as on macOS and Windows); each
imports this module, and so torch, before it unpickles a renderer."""

import concurrent.futures
import json
import multiprocessing
import os
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np

import torch  # noqa: F401  (first: the module attaches to torch's libtorch)

import wkz_renderers
from wkz_renderers import chat, renderers, tokenizers, v0

USER = chat.Author(chat.AuthorKind.User)
MODEL = chat.Author(chat.AuthorKind.Model)


def renderers_with_arguments():
    # Non-default arguments, so that a renderer rebuilt from its class alone
    # would render other ids. (Each worker builds the tokenizers it meets:
    # few families keep the spawned workers quick.)
    return [
        renderers.Qwen3(strip_thinking_from_history=False, vision=True),
        renderers.GptOss.high(current_date="2031-02-03", model_identity="You are a test."),
        renderers.DeepSeekV4(reasoning_effort="max"),
        renderers.Nemotron3.ultra_medium(),
    ]


def conversation(n):
    return chat.MessageList([
        chat.Message(chat.Text(f"Question {n}: what is {n} + {n}?"), USER),
        chat.Message(chat.Thinking(f"{n} + {n} = {2 * n}."), MODEL),
        chat.Message(chat.Text(f"{2 * n}."), MODEL),
        chat.Message(chat.ModelEndSampling(), MODEL),
    ])


def render(renderer, messages):
    """Training ids and weights, and the prompt ids of the first message."""
    examples = renderer.render_for_sft(messages)
    prompt, _ = renderer.render_for_completion(list(messages)[:1])
    return ([[list(s.span.tokens) for s in e.input_token_spans] for e in examples],
            [e.per_token_loss_weight_unshifted for e in examples],
            [list(s.span.tokens) for s in prompt])


def render_pickled(job):
    pickled_renderer, messages = job
    return render(pickle.loads(pickled_renderer), messages)


worker_renderer = None


def load_worker_renderer(pickled_renderer):
    global worker_renderer
    worker_renderer = pickle.loads(pickled_renderer)


def render_with_worker_renderer(messages):
    return render(worker_renderer, messages)


def test_spawned_workers_render_the_parents_ids():
    pairs = [(renderer, conversation(n)) for n, renderer in enumerate(renderers_with_arguments())]
    # A plain list of messages crosses as well as a MessageList.
    pairs.append((renderers.Qwen3.instruct(), list(conversation(7))))
    expected = [render(renderer, messages) for renderer, messages in pairs]
    jobs = [(pickle.dumps(renderer), messages) for renderer, messages in pairs]
    spawn = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as executor:
        assert list(executor.map(render_pickled, jobs)) == expected

    # One renderer per worker, made once by the initializer; only messages travel per task.
    renderer = renderers.Qwen3(strip_thinking_from_history=False, vision=True)
    dataset = [conversation(n) for n in range(8)]
    with spawn.Pool(2, initializer=load_worker_renderer, initargs=(pickle.dumps(renderer),)) as pool:
        assert pool.map(render_with_worker_renderer, dataset) == [render(renderer, m) for m in dataset]


# The README's recipe for a dataset on all cores, run as written on a small JSONL
# file: byte ranges cut at line ends, workers that write ids, weights and example
# ends per piece. Its pieces laid end to end must equal a loop in this process.

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

TOOLS = json.dumps([{"type": "function", "function": {
    "name": "lookup", "description": "Look a word up.",
    "parameters": {"type": "object", "properties": {"word": {"type": "string"}}}}}])


def dataset_line(n):
    messages = [{"role": "system", "content": f"Be brief, number {n}."}]
    if n % 3 == 0:
        messages.insert(0, {"role": "tool_declare", "content": TOOLS})
        messages += [
            {"role": "user", "content": f"What does word {n} mean?"},
            {"role": "assistant", "content": None, "tool_calls": [{
                "id": f"call_{n}", "type": "function",
                "function": {"name": "lookup", "arguments": json.dumps({"word": f"w{n}"})}}]},
            {"role": "tool", "name": "lookup", "tool_call_id": f"call_{n}", "content": "a small bird"},
        ]
    for turn in range(1 + n % 3):
        messages += [{"role": "user", "content": f"Question {n}.{turn}: Zürich, 日本語? " * (1 + n % 5)},
                     {"role": "assistant", "content": f"Answer {n}.{turn}. " * (1 + n % 7)}]
    return json.dumps(messages, ensure_ascii=n % 2 == 0)


def run_recipe(tmp_path, lines, processes):
    recipe = re.search(r"```python\n(# render_dataset\.py.*?)```", README.read_text(encoding="utf-8"), re.S)
    script = tmp_path / "render_dataset.py"
    script.write_text(recipe.group(1), encoding="utf-8")
    data = tmp_path / "conversations.jsonl"
    data.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    package_root = str(pathlib.Path(wkz_renderers.__file__).parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, str(script), str(data), str(tmp_path / "out"), str(processes)],
                          capture_output=True, text=True, env=env, timeout=120), data


def test_readme_recipe_writes_the_ids_and_weights_of_a_plain_loop(tmp_path):
    lines = [dataset_line(n) for n in range(23)]
    lines[5:5] = ["", "   "]  # blank lines are skipped
    result, _ = run_recipe(tmp_path, lines, 2)
    assert result.returncode == 0, result.stderr

    renderer = renderers.Qwen3.instruct()
    ids, weights, ends = [], [], []
    for line in lines:
        if line.strip():
            for example in renderer.render_for_sft(chat.MessageList.from_oss_messages(json.loads(line))):
                ids += [t for s in example.input_token_spans for t in s.span.tokens]
                weights += example.per_token_loss_weight_unshifted
                ends.append(len(weights))

    out = tmp_path / "out"
    pieces = sorted(p.name[len("ids-"):] for p in out.glob("ids-*.bin"))
    assert len(pieces) > 2  # several pieces, so that cutting and ordering count
    loaded = [[np.fromfile(out / f"{name}-{piece}", dtype)
               for name, dtype in (("ids", np.uint32), ("weights", np.float32), ("ends", np.int64))]
              for piece in pieces]
    assert np.concatenate([piece_ids for piece_ids, _, _ in loaded]).tolist() == ids
    assert np.concatenate([piece_weights for _, piece_weights, _ in loaded]).tolist() == weights
    offsets = np.cumsum([0] + [len(piece_ids) for piece_ids, _, _ in loaded])
    assert np.concatenate([e + o for (_, _, e), o in zip(loaded, offsets)]).tolist() == ends
    assert result.stdout.strip() == (f"{len(pieces)} pieces: 23 conversations, {len(ends)} examples, "
                                     f"{len(ids)} tokens")


def test_readme_recipe_names_the_line_of_a_refused_conversation(tmp_path):
    lines = [dataset_line(0), dataset_line(1), json.dumps([{"role": "moderator", "content": "x"}])]
    result, data = run_recipe(tmp_path, lines, 1)
    assert result.returncode != 0
    offset = len((lines[0] + "\n" + lines[1] + "\n").encode())
    assert f"in the conversation at byte {offset} of {data}" in result.stderr
