"""Two builds of the module compared through Python in the one-core bench's
regime: every peer encodes a part before each of our calls on it.

    python bench/python_ab.py <o200k|qwen3> <package dir A> <package dir B> <corpus>...

A package dir holds a built `wkz_renderers` package (python/ of a checkout,
or a copy of it). Each side runs in a process of its own, pinned to CORE
(default 5): two tokenizer objects of one family in one process share one
encoder and its caches, so the second to encode a part would find its
pieces cached. Each corpus is cut into parts of 250,000 bytes; every part is
encoded once by each side, the side going first alternating from part to
part. Prints, per corpus, the median and the geometric mean over the parts
of A's time / B's time (above 1: B is faster). Two identical builds measure
0.99-1.02 against each other here, but one run over 24-28 parts of 250 KB
varies by about 3% from the next: RUNS=N repeats the whole comparison in
new processes and adds a line over the parts of all runs.
"""
import math
import os
import statistics
import subprocess
import sys
import time

PART = 250_000


def worker(family, package):
    sys.path.insert(0, package)
    import torch  # noqa: F401  (the module binds to the libtorch torch loaded)
    import wkz_renderers.tokenizers  # noqa: F401  (this package, before the bench's own)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import tokenizer_bench
    sides, _ = tokenizer_bench.unseen_sides(family)
    for fn in sides.values():
        fn("Hello")
    ours = sides.pop("ours")
    parts = {}
    print("ready", flush=True)
    for line in sys.stdin:
        corpus, k = line.rsplit(" ", 1)
        if corpus not in parts:
            data = open(corpus, "rb").read()
            parts[corpus] = [data[i:i + PART].decode("utf-8", errors="ignore")
                             for i in range(0, len(data) - PART + 1, PART)]
        part = parts[corpus][int(k)]
        for fn in sides.values():
            fn(part.encode().decode())
        text = part.encode().decode()  # a str of its own
        start = time.perf_counter()
        ids = ours(text)
        print(time.perf_counter() - start, flush=True)
        del ids


def main():
    if sys.argv[1] == "--worker":
        return worker(sys.argv[2], sys.argv[3])
    family, package_a, package_b, corpora = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    env = dict(os.environ, RAYON_NUM_THREADS="1")

    def spawn(package):
        side = subprocess.Popen(["taskset", "-c", os.environ.get("CORE", "5"), sys.executable, __file__, "--worker",
                                 family, os.path.abspath(package)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if side.stdout.readline().strip() != "ready":
            raise SystemExit(f"the side of {package} did not start")
        return side

    def timed(side, corpus, k):
        side.stdin.write(f"{corpus} {k}\n")
        side.stdin.flush()
        return float(side.stdout.readline())

    def report(corpus, ratios, label=""):
        geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"{family} {corpus}{label}: A/B time median {statistics.median(ratios):.3f}, "
              f"geometric mean {geo:.3f} over {len(ratios)} parts", flush=True)

    runs = int(os.environ.get("RUNS", "1"))
    every = {corpus: [] for corpus in corpora}
    for run in range(runs):
        # New processes each run, to which every part is again unseen.
        a, b = spawn(package_a), spawn(package_b)
        for corpus in corpora:
            ratios = []
            for k in range(os.path.getsize(corpus) // PART):
                if k % 2 == 0:
                    ta = timed(a, corpus, k)
                    tb = timed(b, corpus, k)
                else:
                    tb = timed(b, corpus, k)
                    ta = timed(a, corpus, k)
                ratios.append(ta / tb)
            every[corpus] += ratios
            report(corpus, ratios, f" (run {run + 1})" if runs > 1 else "")
        for side in (a, b):
            side.stdin.close()
            side.wait()
    if runs > 1:
        for corpus in corpora:
            report(corpus, every[corpus], f" (all {runs} runs)")


if __name__ == "__main__":
    main()
