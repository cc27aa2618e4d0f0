"""render_for_sft of one saved conversation, timed in several builds of the
module side by side.

    python bench/sft_ab.py RENDERER CONVERSATION PACKAGE_DIR...

RENDERER names a class of `wkz_renderers.renderers` (DeepSeekV4, GptOss...);
CONVERSATION is a file holding a `MessageList` JSON state (what
`MessageList.__getstate__` returns); each PACKAGE_DIR holds a built
`wkz_renderers` package (python/ of a checkout). Every build runs in a
process of its own pinned to CORE (default 5), renders the conversation
REPEAT times (default 9) and reports its best wall time and best CPU time
(which leaves out what other processes on the core took); the builds take
turns, ROUNDS times (default 3), so a drift of the machine reaches them all.
Prints
each build's best per round and overall, its ratio to the first build, and a
digest of the examples (ids and the bits of every weight, so -0.0 and +0.0
differ): the builds must agree on it.
"""
import hashlib
import os
import struct
import subprocess
import sys
import time


def worker(renderer_name, conversation, package, repeat):
    sys.path.insert(0, package)
    import torch  # noqa: F401  (the module binds to the libtorch torch loaded)
    from wkz_renderers import chat, renderers

    messages = chat.MessageList([])
    with open(conversation, encoding="utf-8") as f:
        messages.__setstate__(f.read())
    renderer = getattr(renderers, renderer_name)()
    examples = renderer.render_for_sft(messages)
    digest = hashlib.sha256()
    tokens = 0
    for example in examples:
        for span in example.input_token_spans:
            span = span.span
            digest.update(type(span).__name__.encode())
            ids = getattr(span, "tokens", None)
            if ids is None:
                digest.update(repr(span).encode())
                continue
            digest.update(struct.pack(f"<{len(ids)}I", *ids))
            tokens += len(ids)
        weights = example.per_token_loss_weight_unshifted
        digest.update(struct.pack(f"<{len(weights)}f", *weights))
    del examples
    best = cpu = float("inf")
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        examples = renderer.render_for_sft(messages)
        best = min(best, time.perf_counter() - start)
        cpu = min(cpu, time.process_time() - start_cpu)
        del examples
    print(best, cpu, tokens, digest.hexdigest(), flush=True)


def main():
    if sys.argv[1] == "--worker":
        return worker(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    renderer_name, conversation, packages = sys.argv[1], sys.argv[2], sys.argv[3:]
    core = os.environ.get("CORE", "5")
    repeat = int(os.environ.get("REPEAT", "9"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    best = {package: [] for package in packages}
    cpu = {package: [] for package in packages}
    digests = {}
    for r in range(rounds):
        for package in packages if r % 2 == 0 else reversed(packages):
            out = subprocess.run(["taskset", "-c", core, sys.executable, os.path.abspath(__file__), "--worker",
                                  renderer_name, conversation, package, str(repeat)],
                                 check=True, capture_output=True, text=True).stdout.split()
            best[package].append(float(out[0]))
            cpu[package].append(float(out[1]))
            digests[package] = (int(out[2]), out[3])
    first, first_cpu = min(best[packages[0]]), min(cpu[packages[0]])
    for package in packages:
        runs = " / ".join(f"{t * 1e3:.2f}" for t in best[package])
        cpu_runs = " / ".join(f"{t * 1e3:.2f}" for t in cpu[package])
        tokens, digest = digests[package]
        print(f"{package}: {runs} ms, best {min(best[package]) * 1e3:.2f} ms ({min(best[package]) / first:.3f}x); "
              f"CPU {cpu_runs} ms, best {min(cpu[package]) * 1e3:.2f} ms ({min(cpu[package]) / first_cpu:.3f}x); "
              f"{tokens:,} tokens, digest {digest[:16]}")
    if len({d for _, d in digests.values()}) != 1:
        print("the builds' examples differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
