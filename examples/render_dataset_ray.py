# render_dataset_ray.py
# usage: python render_dataset_ray.py conversations.jsonl out_dir [--fail-fast] [--cpus N] [--piece-bytes N]
from __future__ import annotations  # annotations as text: Ray ships the class below without importing them

import argparse, json, os, pickle, sys
from array import array

if not os.environ.get("RAY_ADDRESS"):
    # No cluster named: a Ray of this machine alone, which keeps its node at 127.0.0.1 only when
    # this is set before Ray is imported (otherwise it takes the machine's network address).
    os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import pyarrow as pa
import pyarrow.fs
import pyarrow.parquet as pq
import ray
import torch  # first: the module attaches to torch's libtorch
from wkz_renderers import renderers

PIECE_BYTES = 8 << 20  # about 1,200 conversations of 3,000 tokens: a task of about half a second
COUNTS = ("conversations", "examples", "tokens", "errors")


def make_renderer() -> renderers.Qwen3:
    return renderers.Qwen3.instruct()  # the renderer: change it here


def filesystem(path: str) -> tuple[pyarrow.fs.FileSystem, str]:
    """The file system of a path or a URI (s3://bucket/key and the others pyarrow reads)."""
    fs, name = pyarrow.fs.FileSystem.from_uri(path if "://" in path else os.path.abspath(path))
    return fs, name


def piece_bounds(size: int, pieces: int, piece: int) -> tuple[int, int]:
    return piece * size // pieces, (piece + 1) * size // pieces


def count_newlines(batch: dict[str, np.ndarray], path: str, size: int, pieces: int) -> dict[str, np.ndarray]:
    """The newlines in each piece's bytes, from which each piece numbers its lines."""
    fs, name = filesystem(path)
    with fs.open_input_file(name) as file:
        counts = [file.read_at(end - start, start).count(b"\n")
                  for start, end in (piece_bounds(size, pieces, int(piece)) for piece in batch["id"])]
    return {"id": batch["id"], "newlines": np.array(counts, np.int64)}


class RenderPieces:
    """Renders pieces of the input (a piece: the lines that start in its bytes [start, end)) into
    out/examples/part-<piece>.parquet, and the lines it refuses into out/errors/part-<piece>.parquet."""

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
        """The number of the piece's first line, and the piece's lines."""
        start, end = piece_bounds(self.size, self.pieces, piece)
        fs, name = filesystem(self.path)
        with fs.open_input_file(name) as file:
            begin = max(start - 1, 0)  # the byte before the piece tells whether a line starts at `start`
            data = file.read_at(end - begin, begin)
            first_line = newlines_before
            if start > 0:
                newline = data.find(b"\n")
                if newline < 0 or begin + newline >= end - 1:
                    return first_line, []  # no line starts in the piece
                first_line += newline > 0
                data = data[newline + 1:]
            parts, position = [data], end
            while position < self.size and not parts[-1].endswith(b"\n"):  # the rest of the last line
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
        # than __init__'s, then drops the instance on another: each call makes its own (2 us).
        renderer: renderers.Qwen3 = pickle.loads(self.pickled_renderer)
        first_line, lines = self.piece_lines(piece, newlines_before)
        numbers, indexes, ids, weights, ends = array("q"), array("i"), array("I"), array("f"), array("i", [0])
        errors: list[tuple[int, str, str]] = []
        conversations = 0
        for number, line in enumerate(lines, first_line):
            if not line.strip():
                continue
            try:
                examples = renderer.render_for_sft(chat.MessageList.from_oss_messages(json.loads(line)))
                rendered = []
                for example in examples:
                    token_lists = []
                    for span in example.input_token_spans:
                        if not isinstance(span.span, chat.EncodedTextTokenSpan):
                            raise ValueError(f"{type(span.span).__name__}: this program renders text, "
                                             "and images and audio have no token ids")
                        token_lists.append(span.span.tokens)
                    rendered.append((token_lists, example.per_token_loss_weight_unshifted))
            except MemoryError:
                raise
            except Exception as error:
                if self.fail_fast:
                    return (0, 0, 0, 1), f"line {number} of {self.path}: {type(error).__name__}: {error}"
                errors.append((number, type(error).__name__, str(error)))
                continue
            conversations += 1
            for index, (token_lists, example_weights) in enumerate(rendered):
                numbers.append(number)
                indexes.append(index)
                for tokens in token_lists:
                    ids.fromlist(tokens)
                weights.fromlist(example_weights)
                ends.append(len(ids))
        fs, root = filesystem(self.out)
        if numbers:
            offsets = pa.array(np.frombuffer(ends, np.int32))
            table = pa.table({
                "line": pa.array(np.frombuffer(numbers, np.int64)),
                "example": pa.array(np.frombuffer(indexes, np.int32)),
                "input_ids": pa.ListArray.from_arrays(offsets, np.frombuffer(ids, np.uint32), pa.list_(pa.uint32())),
                "weights": pa.ListArray.from_arrays(offsets, np.frombuffer(weights, np.float32),
                                                    pa.list_(pa.float32())),
            })
            # Token ids take too many values for a dictionary to pay, and lz4 is the cheapest codec.
            pq.write_table(table, f"{root}/examples/part-{piece:08d}.parquet", filesystem=fs,
                           compression="lz4", use_dictionary=["weights"], write_statistics=False)
        if errors:
            columns = list(zip(*errors))
            pq.write_table(pa.table([pa.array(columns[0], pa.int64()), pa.array(columns[1], pa.string()),
                                     pa.array(columns[2], pa.string())], names=["line", "type", "message"]),
                           f"{root}/errors/part-{piece:08d}.parquet", filesystem=fs)
        return (conversations, len(numbers), len(ids), len(errors)), ""


def main() -> None:
    parser = argparse.ArgumentParser(description="Renders a JSONL file of conversations to Parquet on Ray Data.")
    parser.add_argument("conversations", help="a path or URI that every node of the cluster can read")
    parser.add_argument("out_dir", help="a new or empty folder (path or URI) that every node can write to")
    parser.add_argument("--fail-fast", action="store_true", help="stop at the first line refused")
    parser.add_argument("--cpus", type=int, help="CPUs of the local Ray (default: all of this machine's)")
    parser.add_argument("--piece-bytes", type=int, default=PIECE_BYTES, help="input bytes rendered by a task")
    args = parser.parse_args()
    path, out = (p if "://" in p else os.path.abspath(p) for p in (args.conversations, args.out_dir))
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

    if os.environ.get("RAY_ADDRESS"):
        ray.init()  # joins the cluster RAY_ADDRESS names
    else:  # a Ray of its own, never the cluster an earlier `ray start` left its address for
        ray.init(address="local", num_cpus=args.cpus, include_dashboard=False)
    cpus = int(ray.cluster_resources().get("CPU", 1))
    nodes = sum(node["Alive"] for node in ray.nodes())
    pieces = min(size, max(4 * cpus, -(-size // args.piece_bytes)))
    print(f"Ray: {cpus} CPUs on {nodes} node{'s' * (nodes > 1)}, {pieces} pieces of {path}", flush=True)

    # First each piece's newlines, so that every piece knows the number of its first line.
    counted = ray.data.range(pieces).map_batches(
        count_newlines, fn_kwargs={"path": path, "size": size, "pieces": pieces}, batch_format="numpy")
    newlines = np.zeros(pieces, np.int64)
    for row in counted.iter_rows():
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
