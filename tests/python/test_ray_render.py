"""render_dataset_ray.py, the README's program on Ray Data (kept as
examples/render_dataset_ray.py, which test_readme.py holds to the README's
text), against a plain loop in this process over the same JSONL file:

- the Parquet rows (line, example, input_ids, weights, with the column types
  the README gives) equal, row for row in the file's order, what the loop
  renders, and the errors table names exactly the lines the loop sees refused,
  with the exception's type and text; the counts printed agree;
- however the file is cut into pieces: one, a few, many, and one piece per
  byte of a file of blank lines, CRLF ends and no final newline (in this
  process, without Ray: the program's newline count and its renderer class
  called on batches as Ray Data calls them);
- a conversation whose examples hold an image span (a vision renderer) goes
  to the errors table with a message that says why;
- on the local Ray the program starts when no cluster is named, and on a
  two-node cluster started on this machine (`ray start` at 127.0.0.2 and at
  127.0.0.3, each with its own CPU count, a small object store and its own
  temporary folder) joined through RAY_ADDRESS; token authentication is on in
  both, and every process either leaves behind is ended, whatever the outcome;
- --fail-fast stops the run at a refused line, naming it; an output folder
  that holds files is refused before Ray starts; an empty input says so.

The fixture: a few hundred generated conversations (system messages, one to
four turns, tool declarations, calls and results), blank and whitespace lines
among them, and a few lines every renderer here refuses (not JSON, not
UTF-8, not a list of messages, a refused role, an image, an audio part).

In CI (CI=true) a missing Ray fails rather than skips.
"""

import base64
import importlib.util
import io
import json
import os
import pathlib
import pickle
import random
import re
import shutil
import sys
import wave
from array import array

import numpy as np
import pytest

import torch  # noqa: F401  (first: the module attaches to torch's libtorch)

import wkz_renderers
from wkz_renderers import chat, renderers

if os.environ.get("CI") == "true":
    import ray  # noqa: F401  (CI installs it: a missing Ray is a failure there)
else:
    pytest.importorskip("ray")
import pyarrow as pa
import pyarrow.parquet as pq

import ray_nodes

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = ROOT / "examples" / "render_dataset_ray.py"
PACKAGE_PARENT = pathlib.Path(wkz_renderers.__file__).resolve().parent.parent
COUNTS_LINE = re.compile(r"^(\d+) conversations, (\d+) examples, (\d+) tokens, (\d+) errors$", re.M)
EXAMPLE_TYPES = {"line": pa.int64(), "example": pa.int32(), "input_ids": pa.list_(pa.uint32()),
                 "weights": pa.list_(pa.float32())}
ERROR_TYPES = {"line": pa.int64(), "type": pa.string(), "message": pa.string()}
NOT_TEXT = "this program renders text, and images and audio have no token ids"

TOOLS = [{"type": "function", "function": {
    "name": "lookup", "description": "Look a word up.",
    "parameters": {"type": "object", "properties": {"word": {"type": "string"}, "limit": {"type": "integer"}},
                   "required": ["word"]}}}]
WORDS = ("render token weight piece line batch actor node object store parquet arrow byte range "
         "conversation model answer question tool call result système 東京 ünïcode").split()


def png_data_uri():
    from PIL import Image
    buffer = io.BytesIO()
    Image.new("RGB", (28, 28), (200, 30, 30)).save(buffer, "PNG")
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode()


def wav_base64():
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(b"\0\0" * 1600)
    return base64.b64encode(buffer.getvalue()).decode()


def conversation(rng, n):
    def text(low, high):
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))

    messages = []
    if rng.random() < 0.25:
        messages.append({"role": "tool_declare", "content": json.dumps(TOOLS)})
    if rng.random() < 0.7:
        messages.append({"role": "system", "content": f"You are assistant {n}. {text(3, 30)}"})
    for turn in range(rng.randint(1, 4)):
        messages.append({"role": "user", "content": text(1, 60)})
        if messages[0]["role"] == "tool_declare" and rng.random() < 0.5:
            call_id = f"call_{n}_{turn}"
            messages.append({"role": "assistant", "content": None, "tool_calls": [{
                "id": call_id, "type": "function",
                "function": {"name": "lookup", "arguments": json.dumps({"word": text(1, 3), "limit": turn})}}]})
            messages.append({"role": "tool", "name": "lookup", "tool_call_id": call_id, "content": text(1, 40)})
        messages.append({"role": "assistant", "content": text(1, 120)})
    return messages


def refused_lines():
    """Lines every renderer of this test refuses (a vision renderer renders the image, then the
    program refuses its span)."""
    return [
        b'{"role": "user", "content": "not closed"',
        b'[{"role": "user", "content": "\xff\xfe not UTF-8"}]',
        json.dumps({"role": "user", "content": "a message, not a list"}).encode(),
        json.dumps([{"role": "developer", "content": "Be brief."}, {"role": "user", "content": "Hi"}]).encode(),
        json.dumps([{"role": "user", "content": [{"type": "text", "text": "What is this?"},
                                                  {"type": "image_url", "image_url": {"url": png_data_uri()}}]},
                    {"role": "assistant", "content": "A red square."}]).encode(),
        json.dumps([{"role": "user", "content": [{"type": "input_audio",
                                                  "input_audio": {"data": wav_base64(), "format": "wav"}}]},
                    {"role": "assistant", "content": "Silence."}]).encode(),
    ]


def write_fixture(path, count=300):
    rng = random.Random(71)
    lines = [json.dumps(conversation(rng, n), ensure_ascii=rng.random() < 0.5).encode() for n in range(count)]
    for bad in refused_lines():
        lines.insert(rng.randrange(len(lines)), bad)
    for _ in range(count // 10):
        lines.insert(rng.randrange(len(lines)), rng.choice([b"", b"   ", b"\t", b" \r"]))
    path.write_bytes(b"\n\n" + b"\n".join(lines) + b"\n")
    return path


@pytest.fixture(scope="module")
def fixture_file(tmp_path_factory):
    return write_fixture(tmp_path_factory.mktemp("ray-input") / "conversations.jsonl")


def plain_loop(path, renderer):
    """(rows, errors) of every line of `path`, rendered one after another in this process."""
    rows, errors = [], []
    for number, line in enumerate(path.read_bytes().split(b"\n")):
        if not line.strip():
            continue
        try:
            examples = renderer.render_for_sft(chat.MessageList.from_oss_messages(json.loads(line)))
        except Exception as error:
            errors.append((number, type(error).__name__, str(error)))
            continue
        images = [s.span for e in examples for s in e.input_token_spans
                  if not isinstance(s.span, chat.EncodedTextTokenSpan)]
        if images:
            errors.append((number, "ValueError", f"{type(images[0]).__name__}: {NOT_TEXT}"))
            continue
        for index, example in enumerate(examples):
            ids = [t for s in example.input_token_spans for t in s.span.tokens]
            rows.append((number, index, ids, list(array("f", example.per_token_loss_weight_unshifted))))
    return rows, errors


@pytest.fixture(scope="module")
def expected(fixture_file):
    rows, errors = plain_loop(fixture_file, renderers.Qwen3.instruct())
    assert len(errors) == len(refused_lines()) and len({r[0] for r in rows}) >= 290
    assert any(index > 0 for _, index, _, _ in rows)  # conversations of several examples
    return rows, errors


def read_output(out):
    """(rows, errors) of an output folder, its files read in name order, the column types checked."""
    def table(folder, types):
        files = sorted((out / folder).glob("*.parquet"))
        tables = [pq.read_table(f) for f in files]
        for t in tables:
            assert {f.name: f.type for f in t.schema} == types, t.schema
        return pa.concat_tables(tables) if tables else pa.table({k: pa.array([], t) for k, t in types.items()})

    examples, errors = table("examples", EXAMPLE_TYPES), table("errors", ERROR_TYPES)
    rows = list(zip(*(examples.column(name).to_pylist() for name in EXAMPLE_TYPES)))
    return [tuple(r) for r in rows], sorted(zip(*(errors.column(name).to_pylist() for name in ERROR_TYPES)))


def counts_of(rows, errors):
    return (len({r[0] for r in rows}), len(rows), sum(len(r[2]) for r in rows), len(errors))


def load_program():
    spec = importlib.util.spec_from_file_location("render_dataset_ray", PROGRAM)
    program = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(program)
    return program


def render_in_process(program, path, out, pieces, renderer):
    """The program's two passes over `pieces` pieces, called here as Ray Data calls them."""
    size = path.stat().st_size
    newlines = program.count_newlines({"id": np.arange(pieces)}, str(path), size, pieces)["newlines"]
    before = np.concatenate([[0], np.cumsum(newlines)[:-1]])
    for folder in ("examples", "errors"):
        (out / folder).mkdir(parents=True)
    worker = program.RenderPieces(pickle.dumps(renderer), str(path), size, pieces, str(out), False)
    done = worker({"piece": np.arange(pieces), "newlines_before": before})
    assert set(done["stopped_at"]) == {""}
    return tuple(int(done[name].sum()) for name in ("conversations", "examples", "tokens", "errors"))


@pytest.mark.parametrize("pieces", [1, 5, 64, 331])
def test_pieces_render_the_rows_of_a_plain_loop(fixture_file, expected, tmp_path, pieces):
    counts = render_in_process(load_program(), fixture_file, tmp_path, pieces, renderers.Qwen3.instruct())
    assert read_output(tmp_path) == (expected[0], sorted(expected[1]))
    assert counts == counts_of(*expected)


def test_a_piece_per_byte_keeps_every_line_number(tmp_path):
    rng = random.Random(5)
    good = [json.dumps(conversation(rng, n)).encode() for n in range(3)]
    path = tmp_path / "edges.jsonl"
    path.write_bytes(b"\n\n" + good[0] + b"\r\n   \n" + good[1] + b"\n\n{oops\n\n" + good[2])  # no final newline
    rows, errors = plain_loop(path, renderers.Qwen3.instruct())
    assert sorted({r[0] for r in rows}) == [2, 4, 8] and [e[0] for e in errors] == [6]
    render_in_process(load_program(), path, tmp_path / "out", path.stat().st_size, renderers.Qwen3.instruct())
    assert read_output(tmp_path / "out") == (rows, errors)


def test_an_image_span_goes_to_the_errors_table(fixture_file, tmp_path):
    vision = renderers.Qwen3.vision_instruct()
    rows, errors = plain_loop(fixture_file, vision)
    image_errors = [e for e in errors if e[2].startswith("ImageAssetPointerTokenSpan: ")]
    assert len(image_errors) == 1
    render_in_process(load_program(), fixture_file, tmp_path, 7, vision)
    assert read_output(tmp_path) == (rows, sorted(errors))


# Runs of the program ----------------------------------------------------------

def run_program(env, *args, timeout=300):
    process, out, err = ray_nodes.run_in_session([sys.executable, str(PROGRAM), *map(str, args)],
                                                 {**env, "PYTHONPATH": str(PACKAGE_PARENT)}, timeout=timeout)
    return process, out, err


def check_run(process, out, err, output, expected):
    assert process.returncode == 0, err[-5000:]
    counts = COUNTS_LINE.search(out)
    assert counts, out
    assert tuple(map(int, counts.groups())) == counts_of(*expected)
    assert read_output(output) == (expected[0], sorted(expected[1]))


def piece_bytes(path, pieces):
    return path.stat().st_size // pieces + 1


def test_on_the_local_ray_it_starts(fixture_file, expected, tmp_path):
    temp_dir = ray_nodes.short_temp_dir("ray1-")
    env = ray_nodes.ray_env(temp_dir, ray_nodes.new_token(), PACKAGE_PARENT)
    process = None
    try:
        process, out, err = run_program(env, fixture_file, tmp_path / "out", "--cpus", 2,
                                        "--piece-bytes", piece_bytes(fixture_file, 24))
        check_run(process, out, err, tmp_path / "out", expected)
        assert re.search(r"^Ray: 2 CPUs on 1 node", out, re.M), out
    finally:
        ray_nodes.end_processes({process.pid} if process else set(), [temp_dir])
        shutil.rmtree(temp_dir, ignore_errors=True)


@pytest.fixture(scope="module")
def two_nodes():
    with ray_nodes.TwoNodes(2, 1, ray_nodes.new_token(), PACKAGE_PARENT) as nodes:
        yield nodes


def test_on_two_nodes_joined_through_ray_address(two_nodes, fixture_file, expected, tmp_path):
    process, out, err = run_program(two_nodes.driver_env(), fixture_file, tmp_path / "out",
                                    "--piece-bytes", piece_bytes(fixture_file, 36))
    two_nodes.sessions.add(process.pid)
    check_run(process, out, err, tmp_path / "out", expected)
    assert re.search(r"^Ray: 3 CPUs on 2 nodes", out, re.M), out


def test_fail_fast_stops_at_a_refused_line(two_nodes, fixture_file, expected, tmp_path):
    process, out, err = run_program(two_nodes.driver_env(), fixture_file, tmp_path / "out", "--fail-fast")
    two_nodes.sessions.add(process.pid)
    assert process.returncode == 1, err[-5000:]
    # (Ray's nodes may log to the driver's stderr after it.)
    (stopped,) = [line for line in err.splitlines() if line.startswith("render_dataset_ray: ")]
    assert stopped in {f"render_dataset_ray: stopped at line {n} of {fixture_file}: {kind}: {message}"
                       for n, kind, message in expected[1]}, stopped
    assert not COUNTS_LINE.search(out)


def test_an_output_folder_that_holds_files_is_refused(fixture_file, tmp_path):
    (tmp_path / "out" / "examples").mkdir(parents=True)
    (tmp_path / "out" / "examples" / "part-00000000.parquet").write_bytes(b"an earlier run")
    process, out, err = run_program(ray_nodes.ray_env(tmp_path, ray_nodes.new_token(), PACKAGE_PARENT),
                                    fixture_file, tmp_path / "out")
    assert process.returncode == 1
    assert err.strip() == f"{tmp_path / 'out'} already holds files: give a new or empty folder, so that two runs never mix"
    assert [p.name for p in (tmp_path / "out").rglob("*")] == ["examples", "part-00000000.parquet"]


def test_an_empty_input_says_so(tmp_path):
    (tmp_path / "empty.jsonl").write_bytes(b"")
    process, out, err = run_program(ray_nodes.ray_env(tmp_path, ray_nodes.new_token(), PACKAGE_PARENT),
                                    tmp_path / "empty.jsonl", tmp_path / "out")
    assert process.returncode == 0, err
    assert out == f"{tmp_path / 'empty.jsonl'} is empty: no conversations\n"
