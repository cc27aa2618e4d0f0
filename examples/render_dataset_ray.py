# render_dataset_ray.py
# usage: python render_dataset_ray.py conversations.jsonl out_dir [--fail-fast] [--cpus N] [--piece-bytes N]
from __future__ import annotations  # annotations stay text, so Ray ships the class without importing the module

import argparse, json, os, pickle, sys
from array import array
from typing import Any

if not os.environ.get("RAY_ADDRESS"):
    # No cluster named: a Ray of this machine alone, whose node Ray keeps at 127.0.0.1 only
    # with this set before it is imported (otherwise it takes the machine's network address).
    os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import pyarrow as pa
import pyarrow.fs
import pyarrow.parquet as pq
import ray
import torch  # first: the module attaches to torch's libtorch
from wkz_renderers import renderers

PIECE_BYTES = 8 << 20  # about a thousand conversations of 2,000 tokens per piece
COUNTS = ("conversations", "examples", "tokens", "errors")


def make_renderer() -> renderers.Qwen3:
    return renderers.Qwen3.instruct()  # the renderer: change it here


def filesystem(path: str) -> tuple[pyarrow.fs.FileSystem, str]:
    """The file system of a local path (made absolute) or a URI such as s3://bucket/key."""
    fs, name = pyarrow.fs.FileSystem.from_uri(path if "://" in path else os.path.abspath(path))
    return fs, name


def piece_bounds(size: int, pieces: int, piece: int) -> tuple[int, int]:
    return piece * size // pieces, (piece + 1) * size // pieces


def count_newlines(batch: dict[str, np.ndarray], path: str, size: int, pieces: int) -> dict[str, np.ndarray]:
    """The newlines in each piece's bytes [start, end), which number the lines of the pieces after it."""
    fs, name = filesystem(path)
    with fs.open_input_file(name) as file:
        counts = [file.read_at(end - start, start).count(b"\n")
                  for start, end in (piece_bounds(size, pieces, int(piece)) for piece in batch["id"])]
    return {"id": batch["id"], "newlines": np.array(counts, np.int64)}


class RenderPieces:
    """Renders pieces of the input, a piece being the lines that start in its bytes [start, end),
    into out_dir/examples/part-<piece>.parquet and the lines it refuses into out_dir/errors/."""

    def __init__(self, pickled_renderer: bytes, path: str, size: int, pieces: int, out: str, fail_fast: bool):
        import torch  # first, in the worker too
        import wkz_renderers  # noqa: F401
        self.pickled_renderer, self.path, self.size, self.pieces = pickled_renderer, path, size, pieces
        self.out, self.fail_fast = out, fail_fast

    def __call__(self, batch: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        done = [self.render_piece(int(piece), int(before))
                for piece, before in zip(batch["piece"], batch["newlines_before"])]
        counts = {name: np.array([d[0][i] for d in done], np.int64) for i, name in enumerate(COUNTS)}
        return {**counts, "stopped_at": np.array([d[1] for d in done], object)}

    def piece_lines(self, piece: int, newlines_before: int) -> tuple[int, list[bytes]]:
        """The number of the piece's first line and the piece's lines."""
        start, end = piece_bounds(self.size, self.pieces, piece)
        fs, name = filesystem(self.path)
        with fs.open_input_file(name) as file:
            begin = max(start - 1, 0)  # the byte before the piece says whether a line starts at `start`
            data = file.read_at(end - begin, begin)
            first_line = newlines_before
            if start > 0:
                newline = data.find(b"\n")
                if newline < 0 or begin + newline >= end - 1:
                    return first_line, []  # no line starts in the piece
                first_line += newline > 0
                data = data[newline + 1:]
            parts, position = [data], end
            while position < self.size and not parts[-1].endswith(b"\n"):  # the last line's rest
                more = file.read_at(min(1 << 16, self.size - position), position)
                newline = more.find(b"\n")
                parts.append(more if newline < 0 else more[:newline + 1])
                position += len(more)
        lines = b"".join(parts).split(b"\n")
        return first_line, lines[:-1] if lines[-1] == b"" else lines

    def render_piece(self, piece: int, newlines_before: int) -> tuple[tuple[int, int, int, int], str]:
        """The piece's counts, and with --fail-fast the first line refused ("" if none)."""
        from wkz_renderers import chat
        # A renderer belongs to the thread that made it, and Ray Data calls this on a thread other
        # than __init__'s and drops the instance on yet another: so each call makes its own (2 us).
        renderer: renderers.Qwen3 = pickle.loads(self.pickled_renderer)
        first_line, lines = self.piece_lines(piece, newlines_before)
        numbers, example_numbers, ids, weights, ends = array("q"), array("i"), array("I"), array("f"), array("i", [0])
        errors: list[tuple[int, str, str]] = []
        conversations = 0
        for number, line in enumerate(lines, first_line):
            if not line.strip():
                continue
            try:
                examples = renderer.render_for_sft(chat.MessageList.from_oss_messages(json.loads(line)))
                rendered = []
                for example in examples:
                    example_ids = array("I")
                    for span in example.input_token_spans:
                        if not isinstance(span.span, chat.EncodedTextTokenSpan):
                            raise ValueError(f"{type(span.span).__name__}: this program renders text, and "
                                             "images and audio have no token ids")
                        example_ids.extend(span.span.tokens)
                    rendered.append((example_ids, array("f", example.per_token_loss_weight_unshifted)))
            except MemoryError:
                raise
            except Exception as error:
                if self.fail_fast:
                    return (0, 0, 0, 1), f"line {number} of {self.path}: {type(error).__name__}: {error}"
                errors.append((number, type(error).__name__, str(error)))
                continue
            conversations += 1
            for index, (example_ids, example_weights) in enumerate(rendered):
                numbers.append(number)
                example_numbers.append(index)
                ids.extend(example_ids)
                weights.extend(example_weights)
                ends.append(len(ids))
        fs, root = filesystem(self.out)
        if numbers:
            offsets = pa.array(np.frombuffer(ends, np.int32))
            pq.write_table(pa.table({
                "line": pa.array(np.frombuffer(numbers, np.int64)),
                "example": pa.array(np.frombuffer(example_numbers, np.int32)),
                "input_ids": pa.ListArray.from_arrays(offsets, pa.array(np.frombuffer(ids, np.uint32)), pa.list_(pa.uint32())),
                "weights": pa.ListArray.from_arrays(offsets, pa.array(np.frombuffer(weights, np.float32)), pa.list_(pa.float32())),
            }), f"{root}/examples/part-{piece:08d}.parquet", filesystem=fs)
        if errors:
            numbers_, types, messages = zip(*errors)
            pq.write_table(pa.table({"line": pa.array(numbers_, pa.int64()), "type": pa.array(types, pa.string()),
                                     "message": pa.array(messages, pa.string())}),
                           f"{root}/errors/part-{piece:08d}.parquet", filesystem=fs)
        return (conversations, len(numbers), len(ids), len(errors)), ""


def main() -> None:
    parser = argparse.ArgumentParser(description="Renders a JSONL file of conversations to Parquet on Ray Data.")
    parser.add_argument("conversations", help="a path or URI that every node of the cluster can read")
    parser.add_argument("out_dir", help="a new or empty folder (path or URI) that every node can write")
    parser.add_argument("--fail-fast", action="store_true", help="stop at the first line that is refused")
    parser.add_argument("--cpus", type=int, help="CPUs of the local Ray (default: all of them)")
    parser.add_argument("--piece-bytes", type=int, default=PIECE_BYTES, help="input bytes a task renders")
    args = parser.parse_args()
    path = args.conversations if "://" in args.conversations else os.path.abspath(args.conversations)
    out = args.out_dir if "://" in args.out_dir else os.path.abspath(args.out_dir)
    in_fs, in_name = filesystem(path)
    size = in_fs.get_file_info(in_name).size
    if size is None:
        sys.exit(f"{path}: no such file")
    out_fs, out_root = filesystem(out)
    if out_fs.get_file_info(pyarrow.fs.FileSelector(out_root, allow_not_found=True, recursive=True)):
        sys.exit(f"{out} already holds files: give a new or empty folder, so that two runs never mix")
    for folder in ("examples", "errors"):
        out_fs.create_dir(f"{out_root}/{folder}")
    if size == 0:
        print(f"{path} is empty: no conversations")
        return

    address = os.environ.get("RAY_ADDRESS")
    if address:
        ray.init(address=address)
    else:  # never a cluster that an earlier `ray start` on this machine left behind
        ray.init(address="local", num_cpus=args.cpus, include_dashboard=False)
    cpus = int(ray.cluster_resources().get("CPU", 1))
    nodes = sum(node["Alive"] for node in ray.nodes())
    pieces = min(size, max(4 * cpus, -(-size // args.piece_bytes)))
    print(f"Ray: {cpus} CPUs on {nodes} node{'s' * (nodes > 1)}, {pieces} pieces of {path}", flush=True)
    bounds = {"path": path, "size": size, "pieces": pieces}
    counted = ray.data.range(pieces).map_batches(count_newlines, fn_kwargs=bounds, batch_format="numpy").take_all()
    newlines = np.zeros(pieces, np.int64)
    for row in counted:
        newlines[row["id"]] = row["newlines"]
    before = np.concatenate([[0], np.cumsum(newlines)[:-1]])
    rendered = ray.data.from_items(
        [{"piece": piece, "newlines_before": int(n)} for piece, n in enumerate(before)], override_num_blocks=pieces,
    ).map_batches(
        RenderPieces, fn_constructor_args=(pickle.dumps(make_renderer()), path, size, pieces, out, args.fail_fast),
        batch_size=1, batch_format="numpy", num_cpus=1, compute=ray.data.ActorPoolStrategy(size=cpus))
    totals = dict.fromkeys(COUNTS, 0)
    for batch in rendered.iter_batches(batch_size=None, batch_format="numpy"):
        for name in COUNTS:
            totals[name] += int(batch[name].sum())
        for stopped_at in batch["stopped_at"]:
            if stopped_at:
                sys.exit(f"render_dataset_ray: stopped at {stopped_at}")
    print(", ".join(f"{totals[name]} {name}" for name in COUNTS))
    if totals["conversations"] + totals["errors"] == 0:
        print(f"{path} holds no conversations, only blank lines")
    elif totals["errors"]:
        print(f"the lines refused are in {out}/errors/")


if __name__ == "__main__":
    main()
