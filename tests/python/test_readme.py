"""The README's Python lines work as written, run the way a user runs them: in
a fresh interpreter, from a directory outside the checkout, with nothing
imported beforehand.

- Every `.venv/bin/python -c "..."` command, inline or on its own line, runs
  and exits 0 (the `help` line prints the class's documentation).
- The Example section's code runs as a script; what its comments promise is
  checked after it (the parser gives back the answer, one loss weight per
  token).
- The Declaring tools section's program runs and reads the call back.
- The Loss weights section's program prints what the README shows it
  printing, for every renderer class, and its table states those figures,
  each renderer in one row; the rules the table states, written out here,
  give every renderer's examples for random weights in rows and turns; its
  function that reads the weights of OpenAI's fine-tuning format sets them.
- Every other Python block of the README is a program to save under the file
  name its first line gives; it must at least compile. A program kept in
  examples/ under that name (for the tests that run it as a file) is the
  README's text.
- tools/check_types.sh checks every Python block with mypy --strict, as
  tools/readme_programs.py writes them out: that it writes every block is
  checked here.
- The README stays a guide: no paragraph (or list item) runs past 150 words,
  the detailed rules living in docs/, and every relative link of the README and
  of docs/ leads to a file (and a heading) that exists.
- The two set-up commands are not run here: `bash tools/example.sh` sets up the
  machine first, so its script, examples/example.py, is run instead, and
  `bash tools/test.sh` runs this test among all the others.
"""

import importlib.util
import os
import pathlib
import random
import re
import shlex
import subprocess
import sys

import pytest

import readme_tables
import wkz_renderers
from wkz_renderers import renderers

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
# This checkout's package, whatever the working directory of the command.
PACKAGE_PARENT = pathlib.Path(wkz_renderers.__file__).resolve().parent.parent
NOT_RUN = {
    "bash tools/example.sh": "sets up the machine first; examples/example.py is run instead",
    "bash tools/test.sh": "the whole suite, this test among it",
}


def sections():
    """(heading, body) of every second-level section of the README."""
    parts = re.split(r"^## (.+)$", README, flags=re.M)
    return list(zip(parts[1::2], parts[2::2]))


def python_blocks():
    return [(heading, block) for heading, body in sections()
            for block in re.findall(r"^```python\n(.*?)^```", body, flags=re.M | re.S)]


def python_commands():
    """Every `.venv/bin/python -c ...` command: inline code spans and indented lines."""
    inline = re.findall(r"`(\.venv/bin/python -c [^`]+)`", README)
    indented = re.findall(r"^    (\.venv/bin/python -c .+)$", README, flags=re.M)
    return inline + indented


def indented_commands():
    return re.findall(r"^    ((?:bash|\.venv/bin/python) .+)$", README, flags=re.M)


def paragraphs(text):
    """The prose paragraphs of a Markdown text, each list item on its own; code, tables and headings left out."""
    text = re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)
    found = []
    for block in re.split(r"\n\s*\n", text):
        lines = [line for line in block.splitlines() if line.strip() and not line.startswith(("    ", "|", "#"))]
        found += [" ".join(item.split()) for item in re.split(r"\n(?=- )", "\n".join(lines)) if item.strip()]
    return found


def heading_anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as dashes."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def run_as_user(argv, cwd):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    return subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=300)


def test_the_readme_has_the_lines_this_test_runs():
    commands = python_commands()
    assert any("help(wkz_renderers.renderers.Qwen3)" in c for c in commands), commands
    assert any(c.endswith('"import torch, wkz_renderers"') for c in commands), commands
    assert [h for h, _ in python_blocks()].count("Example") == 1
    assert set(NOT_RUN) <= set(indented_commands())


@pytest.mark.parametrize("command", python_commands())
def test_python_command_runs_from_any_directory(command, tmp_path):
    argv = shlex.split(command)
    assert argv[0] == ".venv/bin/python"
    result = run_as_user([sys.executable, *argv[1:]], tmp_path)
    assert result.returncode == 0, result.stderr
    if "help(" in command:
        assert "class Qwen3(" in result.stdout
        assert "render_for_sft(self, /, messages)" in result.stdout
        assert "Renders a conversation" in result.stdout


# Run after the Example block, in the same script: what its comments promise.
EXAMPLE_CHECKS = """
assert isinstance(parser, wkz_renderers_v0.Parser)
assert [(m.author, m.content) for m in messages] == [(m.author, m.content) for m in answer], messages
assert len(examples) == 1
ids = [t for s in examples[0].input_token_spans for t in s.span.tokens]
assert len(ids) == len(examples[0].per_token_loss_weight_unshifted) > len(sampled_ids)
print("example: ok")
"""


def test_example_section_runs_as_a_script(tmp_path):
    (block,) = [b for heading, b in python_blocks() if heading == "Example"]
    script = tmp_path / "readme_example.py"
    script.write_text(block + "\nfrom wkz_renderers import v0 as wkz_renderers_v0\n" + EXAMPLE_CHECKS)
    result = run_as_user([sys.executable, script.name], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("example: ok")


def test_the_example_script_runs():
    result = run_as_user([sys.executable, str(ROOT / "examples" / "example.py")], ROOT)
    assert result.returncode == 0, result.stderr
    assert "parsed: AuthorKind.Model" in result.stdout
    assert "training example: " in result.stdout


def test_declaring_tools_runs_as_a_script(tmp_path):
    (block,) = [b for heading, b in python_blocks() if heading == "Declaring tools"]
    script = tmp_path / "declare_tools.py"
    script.write_text(block)
    result = run_as_user([sys.executable, script.name], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "get_weather city='Paris' unit='celsius' days=7"


# Run after the Loss weights section's oss_weights.py: a conversation of
# OpenAI's fine-tuning format, its first answer (a tool call) of weight 0.
OSS_WEIGHTS_CHECKS = """
from wkz_renderers import renderers
conversation = [
    {"role": "user", "content": "Weather in Paris?"},
    {"role": "assistant", "content": "Let me look.", "weight": 0, "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "weather", "arguments": '{"city": "Paris"}'}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "sunny"},
    {"role": "assistant", "content": "Sunny.", "weight": 1},
]
messages = with_weights(conversation)
plain = chat.MessageList.from_oss_messages(conversation).messages
assert [(m.author, m.content) for m in messages] == [(m.author, m.content) for m in plain]
weights = [m.message_metadata.training_metadata.weight if m.message_metadata and m.message_metadata.training_metadata
           else None for m in messages]
kinds = [m.author.kind for m in messages]
tool = kinds.index(chat.AuthorKind.Tool)
assert weights == [None if k != chat.AuthorKind.Model else 0.0 if i < tool else 1.0
                   for i, k in enumerate(kinds)], weights
assert [m.message_metadata.tool_call_id for m in messages if m.author.kind == chat.AuthorKind.Tool] == ["c1"]
(example,) = renderers.Qwen3().render_for_sft(messages)
assert sorted(set(example.per_token_loss_weight_unshifted)) == [0.0, 1.0]
assert len(renderers.Qwen3().render_for_sft(plain)) == 2
print("oss weights: ok")
"""


def test_oss_weights_sets_the_fine_tuning_weight_of_each_message(tmp_path):
    (block,) = [b for heading, b in python_blocks()
                if heading == "Loss weights" and b.startswith("# oss_weights.py\n")]
    script = tmp_path / "oss_weights.py"
    script.write_text(block + OSS_WEIGHTS_CHECKS)
    result = run_as_user([sys.executable, script.name], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "oss weights: ok"


LOSS_WEIGHT_TABLE = "| renderer | the examples | the weights in an example |"


def stated_figures(cells, cases):
    """{case: figure} that a row of the loss weights table states: a cell writes `case`: `figure`, a
    figure after several cases stating it for each of them."""
    stated, pending = {}, []
    for spans in cells:
        for span in spans:
            if span in cases:
                pending.append(span)
            elif pending:
                assert not set(pending) & set(stated), pending
                stated.update(dict.fromkeys(pending, span))
                pending = []
        assert not pending, pending
    return stated


def test_loss_weights_program_prints_what_the_readme_shows_and_the_table_states(tmp_path):
    (body,) = [b for heading, b in sections() if heading == "Loss weights"]
    block, shown = re.search(r"^```python\n(.*?)^```$.*?^```\n(.*?)^```$", body, flags=re.M | re.S).groups()
    script = tmp_path / "loss_weights.py"
    script.write_text(block)
    result = run_as_user([sys.executable, script.name], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == shown
    printed = {}
    for line in shown.splitlines():
        name, cases = line.split(maxsplit=1)
        printed[name] = dict(case.split(": ", 1) for case in cases.split("  "))
    expected_names = [*renderers.__all__, "v0.Renderer"]
    assert sorted(printed) == sorted(expected_names)
    rows = readme_tables.table_rows(LOSS_WEIGHT_TABLE)
    assert sorted(name for name, _ in rows) == sorted(expected_names)
    # Each row states every case the program prints, as it prints it.
    for name, cells in rows:
        assert stated_figures(cells, printed[name]) == printed[name], name


# The loss weights table's rules, written out: the weight of each run of
# trained tokens (as the README's program gives them) of each example that a
# family gives for a conversation of replies to one question asked again
# before each, a reply given as the weights of its model messages.
def model_blocks(replies):
    """(weights, whether it makes up its whole reply) of each block: model messages above 0 in a row."""
    found = []
    for reply in replies:
        block = []
        for weight in [*reply, 0.0]:
            if weight > 0:
                block.append(weight)
            elif block:
                found.append((block, len(block) == len(reply)))
                block = []
    return found


def weight_runs(weights):
    """The weight of each run of equal weights above 0 in `weights`."""
    return [w for previous, w in zip([0.0, *weights], weights) if w > 0 and w != previous]


def kimi_k25_examples(replies):
    examples, folded = [], []
    for block, whole_reply in model_blocks(replies):
        folded += [0.0, block[0]]
        if not whole_reply:
            examples.append(weight_runs(folded))
            folded = []
    return examples + ([weight_runs(folded)] if folded else [])


def one_example(weights):
    return [weight_runs(weights)] if max(weights, default=0.0) > 0 else []


LOSS_WEIGHT_RULES = {
    ("GptOss",): lambda replies: [[max(block)] for block, _ in model_blocks(replies)],
    ("Qwen3", "Qwen35", "Qwen38", "Nemotron3"): lambda replies: [
        weight_runs([max(reply), *reply, max(reply)]) for reply in replies if max(reply) > 0],
    ("Glm52", "Glm53", "Glm53Flash"): lambda replies: [
        weight_runs([w for reply in replies for w in (0.0, max(max(reply), 0.0))])],
    ("KimiK2",): lambda replies: [[block[0]] for block, _ in model_blocks(replies)[-1:]],
    ("KimiK25",): kimi_k25_examples,
    ("DeepSeekV3", "DeepSeekV31", "v0.Renderer"): lambda replies: one_example(
        [w for reply in replies for w in (0.0, *(1.0 if x > 0 else 0.0 for x in reply))]),
    ("DeepSeekR1", "DeepSeekV4", "DeepSeekV41"): lambda replies: [[1.0] for _ in model_blocks(replies)],
}


def test_the_loss_weight_rules_of_the_readme_hold_for_any_weights_in_rows_and_turns():
    from wkz_renderers import chat

    rows = readme_tables.table_rows(LOSS_WEIGHT_TABLE)
    groups = {}
    for name, _ in rows:
        groups.setdefault(next(g for g in LOSS_WEIGHT_RULES if name in g), []).append(name)
    assert {tuple(names) for names in groups.values()} == set(LOSS_WEIGHT_RULES)  # the table's rows
    user, model = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model"))
    question = chat.Message(chat.Text("Capital of France?"), user)
    texts = {1: ["Paris."], 2: ["Paris", ", France."], 3: ["Paris", ", France", "."]}

    def conversation(replies):
        messages = []
        for reply in replies:
            messages.append(question)
            for text, weight in zip(texts[len(reply)], reply):
                metadata = chat.MessageMetadata(training_metadata=chat.TrainingMetadata(weight, False))
                messages.append(chat.Message(chat.Text(text), model, message_metadata=metadata))
        return messages

    rng = random.Random(72)
    shapes = {tuple(tuple(rng.choice([0.0, -0.0, 0.25, 0.5, 2.0]) for _ in range(rng.randint(1, 3)))
                    for _ in range(rng.randint(1, 3))) for _ in range(150)}
    for names, rule in LOSS_WEIGHT_RULES.items():
        for name in names:
            made = readme_tables.make_renderer(name)
            for replies in sorted(shapes):
                examples = made.render_for_sft(conversation(replies))
                found = [weight_runs(e.per_token_loss_weight_unshifted) for e in examples]
                assert found == rule(replies), (name, replies)


@pytest.mark.parametrize("heading, block", [(h, b) for h, b in python_blocks() if h != "Example"],
                         ids=lambda value: value[:40] if isinstance(value, str) else None)
def test_program_blocks_name_their_file_and_compile(heading, block):
    first = block.splitlines()[0]
    assert re.fullmatch(r"# [\w./-]+\.py", first), f"{heading}: a program block starts with its file name"
    compile(block, first[2:], "exec")


def test_program_files_of_examples_are_the_readme_text():
    # A program that tests run as a file (test_ray_render.py) is kept in examples/ under the
    # name its block gives, and stays the README's text.
    named = {block.splitlines()[0][2:]: block for _, block in python_blocks()}
    kept = [path for path in sorted((ROOT / "examples").glob("*.py")) if path.name in named]
    assert "render_dataset_ray.py" in [path.name for path in kept]
    for path in kept:
        assert path.read_text(encoding="utf-8") == named[path.name], f"examples/{path.name} differs from the README"


def test_the_type_check_writes_out_every_python_block():
    spec = importlib.util.spec_from_file_location("readme_programs", ROOT / "tools" / "readme_programs.py")
    readme_programs = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(readme_programs)
    written = readme_programs.programs(README)
    assert [code for _, code in written] == [block for _, block in python_blocks()]
    assert len({name for name, _ in written}) == len(written)


def test_no_paragraph_runs_past_150_words():
    long = [(len(p.split()), p[:60]) for p in paragraphs(README) if len(p.split()) > 150]
    assert not long, long


def test_relative_links_lead_to_files_and_headings_that_exist():
    documents = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    linked = set()
    for document in documents:
        for target in re.findall(r"\]\(([^)\s]+)\)", document.read_text(encoding="utf-8")):
            if re.match(r"\w+://", target):
                continue
            path, _, anchor = target.partition("#")
            file = (document.parent / path).resolve() if path else document
            assert file.is_file(), f"{document.name}: {target}"
            linked.add(file)
            if anchor and file.suffix == ".md":
                headings = re.findall(r"^#+ (.+)$", file.read_text(encoding="utf-8"), flags=re.M)
                assert anchor in {heading_anchor(h) for h in headings}, f"{document.name}: {target}"
    # Every file of docs/ is reached from the README or from another file of docs/.
    assert set(documents[1:]) <= linked, sorted(str(d) for d in set(documents[1:]) - linked)
