"""The README's Ray Data program against its all-cores recipe, at several CPU counts.

  PYTHONPATH=python .venv/bin/python bench/ray_bench.py [--conversations N] [--cpus 1,2,4,8] [--dir DIR]

Writes bench/parallel.py's dataset (OpenAI-style conversations of about 300 to
3,000 tokens, deterministic), then for each CPU count P, one after the other:

- recipe: the "Rendering a dataset on all cores" code of README.md, taken
  from the README as written, with P worker processes;
- Ray: the "Rendering a dataset across machines" program of README.md
  (render_dataset_ray.py), as written, on the local Ray it starts with
  `--cpus P` (token authentication on, everything on 127.0.0.1; whatever
  Ray leaves running is ended after each run).

Both are timed as whole commands (start-up, imports and shut-down included).
Before any figure is printed, every run's output must equal the first
recipe run's: the Parquet rows' ids, weights and example ends laid end to end
hash the same as the recipe's pieces (as bench/parallel.py hashes them).

Start-up is reported apart: each side's fixed cost is the same command on the
first 100 conversations (for Ray: starting Ray, the newline count, starting
the actors, which import torch, and stopping), and throughput is also given
with that cost taken off: (N - 100) / (wall - fixed). `Ray start+stop` is
ray.init() and ray.shutdown() alone at that CPU count.

With --piece-cost, only Ray's cost per piece (per task) instead: the first
3,000 conversations rendered at the largest CPU count, in pieces of 8 MiB and
in pieces of 2 KiB (about three pieces a line, most of them holding no line
start): the difference in wall time over the difference in pieces, and the
pieces per second the driver kept the actors fed with.

With --two-nodes, only the Ray program on a two-node cluster started on this
machine instead (as tests/python/test_ray_render.py starts one: 127.0.0.2 and
127.0.0.3, half the largest CPU count each), joined through RAY_ADDRESS: the
wall time of the dataset and of its first 100 conversations, and the time per
conversation with and without that fixed cost.

Also printed: where a piece's time goes in the Ray program's worker, measured
in this process on the dataset's first pieces (reading the bytes, rendering
with the JSON and flattening, building the Arrow table, writing Parquet),
and the load average around each run (the machine is shared).
"""

import argparse
import hashlib
import importlib.util
import json
import os
import pathlib
import pickle
import shutil
import sys
import tempfile
import time

import numpy as np

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "tests" / "python"))
import parallel  # noqa: E402
import ray_nodes  # noqa: E402

FEW = 100
PIECE_COST_CONVERSATIONS = 3000
STAGE_PIECES = 3


def parquet_digests(out):
    """SHA-256 of the examples' ids, weights and ends, over the part files in name order."""
    import pyarrow.parquet as pq
    ids, weights, ends = hashlib.sha256(), hashlib.sha256(), hashlib.sha256()
    token = examples = 0
    for part in sorted((out / "examples").glob("part-*.parquet")):
        table = pq.read_table(part, columns=["input_ids", "weights"])
        for chunk_ids, chunk_weights in zip(table.column("input_ids").chunks, table.column("weights").chunks):
            ids.update(np.asarray(chunk_ids.flatten()).astype(np.uint32, copy=False).tobytes())
            weights.update(np.asarray(chunk_weights.flatten()).astype(np.float32, copy=False).tobytes())
            lengths = np.asarray(chunk_ids.value_lengths()).astype(np.int64)
            ends.update((np.cumsum(lengths) + token).tobytes())
            token += int(lengths.sum())
            examples += len(lengths)
    return {"ids": ids.hexdigest(), "weights": weights.hexdigest(), "ends": ends.hexdigest()}, examples


def timed(argv, env):
    """Wall seconds and the load average before and after; whatever the command leaves running is ended."""
    load_before = os.getloadavg()[0]
    start = time.perf_counter()
    process, out, err = ray_nodes.run_in_session(argv, env, timeout=3600)
    wall = time.perf_counter() - start
    ray_nodes.end_processes({process.pid}, [env["RAY_TMPDIR"]] if "RAY_TMPDIR" in env else [])
    if process.returncode != 0:
        sys.exit(f"{argv[1:]} failed:\n{err[-5000:]}")
    return wall, (load_before, os.getloadavg()[0])


RAY_START_STOP = """
import os, sys, time
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
import ray
start = time.perf_counter()
ray.init(address="local", num_cpus=int(sys.argv[1]), include_dashboard=False)
ray.shutdown()
print(time.perf_counter() - start)
"""


def stage_costs(program_path, data, scratch):
    """Seconds per piece of each stage of the Ray program's worker, on the first pieces of the
    dataset at the program's piece size, in this process."""
    spec = importlib.util.spec_from_file_location("render_dataset_ray", program_path)
    program = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(program)
    from wkz_renderers import renderers
    size = data.stat().st_size
    pieces = max(STAGE_PIECES, -(-size // program.PIECE_BYTES))
    spent = {"read": 0.0, "Arrow table": 0.0, "Parquet write": 0.0}

    def timing(name, function):
        def timed_call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                spent[name] += time.perf_counter() - start
        return timed_call

    class ParquetShim:
        write_table = staticmethod(timing("Parquet write", program.pq.write_table))

    program.pq = ParquetShim
    arrow_table = program.pa.table
    program.pa.table = timing("Arrow table", arrow_table)  # (the columns are built in its arguments)
    program.RenderPieces.piece_lines = timing("read", program.RenderPieces.piece_lines)
    for folder in ("examples", "errors"):
        (scratch / folder).mkdir(parents=True)
    worker = program.RenderPieces(pickle.dumps(renderers.Qwen3.instruct()), str(data), size, pieces, str(scratch),
                                  False)
    worker({"piece": np.array([0]), "newlines_before": np.array([0])})  # warm: the tokenizer is built once
    for name in spent:
        spent[name] = 0.0
    start = time.perf_counter()
    conversations = 0
    for piece in range(1, STAGE_PIECES + 1):  # the pieces after the first start mid-file: numbers unused here
        conversations += int(worker({"piece": np.array([piece]), "newlines_before": np.array([0])})["conversations"][0])
    total = time.perf_counter() - start
    program.pa.table = arrow_table
    shutil.rmtree(scratch)
    spent = {name: seconds / STAGE_PIECES for name, seconds in spent.items()}
    rest = total / STAGE_PIECES - sum(spent.values())
    return [("read the piece's bytes", spent["read"]), ("JSON, render, flatten into arrays", rest),
            ("Arrow table", spent["Arrow table"]), ("Parquet write (lz4)", spent["Parquet write"])], \
        conversations / STAGE_PIECES


def piece_cost(program, data, work, cpus, python_path):
    sample = work / "sample.jsonl"
    with open(data, "rb") as lines, open(sample, "wb") as out:
        out.writelines(line for _, line in zip(range(PIECE_COST_CONVERSATIONS), lines))
    temp_root = ray_nodes.short_temp_dir("raybench-")
    env = ray_nodes.ray_env(temp_root, ray_nodes.new_token(), python_path)
    walls = {}
    for piece_bytes in (8 << 20, 2048):
        out = work / f"pieces-{piece_bytes}"
        argv = [sys.executable, str(program), str(sample), str(out), "--cpus", str(cpus), "--piece-bytes", str(piece_bytes)]
        walls[piece_bytes] = timed(argv, env)[0]
        shutil.rmtree(out)
    shutil.rmtree(temp_root, ignore_errors=True)
    size = sample.stat().st_size
    pieces = {b: min(size, max(4 * cpus, -(-size // b))) for b in walls}
    extra = walls[2048] - walls[8 << 20]
    per_piece = extra / (pieces[2048] - pieces[8 << 20])
    print(f"\n{PIECE_COST_CONVERSATIONS} conversations ({size / 1e6:.1f} MB) at {cpus} CPUs: "
          f"{pieces[8 << 20]} pieces in {walls[8 << 20]:.1f} s, {pieces[2048]} pieces in {walls[2048]:.1f} s: "
          f"{per_piece * 1e3:.2f} ms of wall time per piece more, {1 / per_piece:.0f} pieces a second "
          f"({per_piece * cpus * 1e3:.1f} ms per piece per actor)")


def two_nodes(program, data, few, work, cpus, python_path):
    n = sum(1 for _ in open(data, "rb"))
    with ray_nodes.TwoNodes(cpus // 2, cpus - cpus // 2, ray_nodes.new_token(), python_path) as nodes:
        env = nodes.driver_env()
        walls = {}
        load_before = os.getloadavg()[0]
        for name, path in (("all", data), ("first 100", few)):
            out = work / f"two-nodes-{len(walls)}"
            argv = [sys.executable, str(program), str(path), str(out)]
            start = time.perf_counter()
            process, _, err = ray_nodes.run_in_session(argv, env, timeout=3600)
            walls[name] = time.perf_counter() - start
            nodes.sessions.add(process.pid)
            if process.returncode != 0:
                sys.exit(f"the program on two nodes failed:\n{err[-5000:]}")
            shutil.rmtree(out)
    print(f"\ntwo nodes of {cpus // 2} and {cpus - cpus // 2} CPUs, {n} conversations: {walls['all']:.1f} s "
          f"({walls['all'] / n * 1e6:.0f} us per conversation), first {FEW}: {walls['first 100']:.1f} s; "
          f"less that: {(walls['all'] - walls['first 100']) / (n - FEW) * 1e6:.0f} us per conversation; "
          f"load average {load_before:.1f}-{os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--conversations", type=int, default=250_000)
    parser.add_argument("--cpus", default="1,2,4,8")
    parser.add_argument("--dir", help="where to put the data and outputs (default: a new temporary directory)")
    parser.add_argument("--piece-cost", action="store_true", help="measure Ray's cost per piece alone")
    parser.add_argument("--two-nodes", action="store_true", help="time the program on two local nodes alone")
    args = parser.parse_args()
    cpu_counts = [int(c) for c in args.cpus.split(",")]
    python_path = ROOT / "python"

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="ray-bench-") as work:
        work = pathlib.Path(work)
        data, few = work / "conversations.jsonl", work / "few.jsonl"
        recipe, program = work / "render_dataset.py", work / "render_dataset_ray.py"
        recipe.write_text(parallel.recipe_source(), encoding="utf-8")
        program.write_text(parallel.readme_program("render_dataset_ray.py"), encoding="utf-8")
        start = time.perf_counter()
        parallel.write_dataset(data, args.conversations)
        with open(data, "rb") as lines, open(few, "wb") as out:
            out.writelines(next(lines) for _ in range(min(FEW, args.conversations)))
        print(f"{args.conversations} conversations, {data.stat().st_size / 1e6:.0f} MB of JSONL, "
              f"written in {time.perf_counter() - start:.1f} s", flush=True)

        if args.two_nodes:
            two_nodes(program, data, few, work, max(cpu_counts), python_path)
            return
        if args.piece_cost:
            piece_cost(program, data, work, max(cpu_counts), python_path)
            return
        import torch  # noqa: F401
        stages, per_piece = stage_costs(program, data, work / "stages")
        total = sum(seconds for _, seconds in stages)
        print(f"\nRay program's worker, per piece of {per_piece:.0f} conversations (this process, one core):")
        print("| stage | ms per piece | share |\n|---|---|---|")
        for name, seconds in stages:
            print(f"| {name} | {seconds * 1e3:.0f} | {seconds / total:.0%} |")
        print(f"| all | {total * 1e3:.0f} | |", flush=True)

        temp_root = ray_nodes.short_temp_dir("raybench-")
        env = ray_nodes.ray_env(temp_root, ray_nodes.new_token(), python_path)
        expected, results = None, []
        for cpus in cpu_counts:
            row = {"cpus": cpus}
            for side in ("recipe", "Ray"):
                out = work / f"{side}-{cpus}"
                argv = ([sys.executable, str(recipe), str(data), str(out), str(cpus)] if side == "recipe" else
                        [sys.executable, str(program), str(data), str(out), "--cpus", str(cpus)])
                os.sync()
                row[side] = timed(argv, env)
                digests = (parallel.recipe_digests(out)[0] if side == "recipe" else parquet_digests(out)[0])
                expected = expected or digests
                differing = [name for name in expected if digests[name] != expected[name]]
                if differing:
                    sys.exit(f"{side} at {cpus} CPUs: {', '.join(differing)} differ from the first recipe run's")
                shutil.rmtree(out)
                fixed_argv = [*argv[:2], str(few), str(work / "few-out"), *argv[4:]]
                row[side + " fixed"] = timed(fixed_argv, env)
                shutil.rmtree(work / "few-out")
            ray_start = ray_nodes.run_in_session([sys.executable, "-c", RAY_START_STOP, str(cpus)], env, 600)
            ray_nodes.end_processes({ray_start[0].pid}, [temp_root])
            row["Ray start+stop"] = float(ray_start[1].strip().splitlines()[-1])
            results.append(row)
            print(f"{cpus} CPUs done: recipe {row['recipe'][0]:.1f} s, Ray {row['Ray'][0]:.1f} s", flush=True)
        shutil.rmtree(temp_root, ignore_errors=True)

        n = args.conversations
        print(f"\nQwen3.instruct(), {n} conversations; every run's output equal to the first recipe run's")
        print("| CPUs | recipe s | Ray s | recipe conv/s | Ray conv/s | Ray / recipe | "
              "recipe fixed s | Ray fixed s | Ray start+stop s | recipe conv/s less fixed | "
              "Ray conv/s less fixed | Ray / recipe less fixed | load avg before-after |")
        print("|" + "---|" * 13)
        for row in results:
            recipe_wall, ray_wall = row["recipe"][0], row["Ray"][0]
            recipe_fixed, ray_fixed = row["recipe fixed"][0], row["Ray fixed"][0]
            recipe_steady = (n - FEW) / (recipe_wall - recipe_fixed)
            ray_steady = (n - FEW) / (ray_wall - ray_fixed)
            loads = [row[k][1] for k in ("recipe", "Ray")]
            print(f"| {row['cpus']} | {recipe_wall:.1f} | {ray_wall:.1f} | {n / recipe_wall:.0f} | {n / ray_wall:.0f} | "
                  f"{recipe_wall / ray_wall:.2f}x | {recipe_fixed:.1f} | {ray_fixed:.1f} | {row['Ray start+stop']:.1f} | "
                  f"{recipe_steady:.0f} | {ray_steady:.0f} | {ray_steady / recipe_steady:.2f}x | "
                  f"{min(l[0] for l in loads):.1f}-{max(l[1] for l in loads):.1f} |")


if __name__ == "__main__":
    main()
