"""o200k_base encoding throughput: our BPE core against tiktoken, same input,
same run, ids checked equal before any figure is reported.

  .venv/bin/python bench/bpe_vs_tiktoken.py [build/bench-dir]

The build dir must hold bench/bpe_compare (configure with -DWKZ_BUILD_BENCH=ON).
Corpora are built locally: prose from the docstrings of the standard library,
code from its sources, CJK from a fixed-seed generator; worst cases are long
runs. Both sides run single-threaded; figures are best-of-N passes.
"""

import ast
import pathlib
import random
import subprocess
import sys
import sysconfig
import tempfile
import time

import tiktoken
from tiktoken.load import load_tiktoken_bpe

ROOT = pathlib.Path(__file__).resolve().parent.parent
VOCAB = ROOT / "python/wkz_renderers/data/o200k_base.tiktoken"
O200K = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""",
    r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
    r"""\s*[\r\n]+""",
    r"""\s+(?!\S)""",
    r"""\s+""",
])
SIZE = 2_000_000
# The Kimi split pattern (class intersection), run by both sides over the
# o200k_base ranks: measures the Kimi scanner, and the compiled-pattern split
# stage with the same text plus a redundant last alternative (which keeps the
# core from selecting the scanner).
KIMI = (r"""[\p{Han}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*"""
        r"""[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?"""
        r"""[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*"""
        r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")


def stdlib_files():
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in lib.glob("*.py"))


def prose():
    parts = []
    for path in stdlib_files():
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc and len(doc) > 200:
                    parts.append(doc)
    return "\n\n".join(parts)[:SIZE]


def code():
    return "".join(p.read_text(encoding="utf-8", errors="replace") for p in stdlib_files())[:SIZE]


def cjk():
    rng = random.Random(7)
    # A skewed pick over common ideographs, kana and Hangul syllables, with
    # sentence punctuation, approximates running CJK text.
    han = [chr(c) for c in range(0x4E00, 0x4E00 + 2500)]
    kana = [chr(c) for c in range(0x3041, 0x3094)]
    hangul = [chr(c) for c in range(0xAC00, 0xAC00 + 800)]
    out, size = [], 0
    while size < SIZE:
        script = rng.random()
        n = rng.randint(4, 30)
        if script < 0.6:
            s = "".join(han[int(rng.paretovariate(1.2)) % len(han)] for _ in range(n))
        elif script < 0.85:
            s = "".join(rng.choice(kana) if rng.random() < 0.6 else rng.choice(han[:500]) for _ in range(n))
        else:
            s = " ".join("".join(rng.choice(hangul) for _ in range(rng.randint(1, 4))) for _ in range(n // 3 + 1))
        s += rng.choice(["。", "，", "、", "！", "？", "。\n", "「", "」"])
        out.append(s)
        size += len(s.encode())
    return "".join(out)


def worst_cases():
    return {
        "worst_a_1MB": "a" * 1_000_000,
        "worst_digits_1MB": "".join(str(i % 10) for i in range(1_000_000)),
        "worst_han_100K_chars": "你" * 100_000,
        "worst_spaces_1MB_x": " " * 1_000_000 + "x",
    }


def time_tiktoken(enc, text, min_seconds=1.0):
    best, total, passes, ids = float("inf"), 0.0, 0, None
    while passes < 3 or (total < min_seconds and passes < 1000):
        t0 = time.perf_counter()
        ids = enc.encode_ordinary(text)
        dt = time.perf_counter() - t0
        best, total, passes = min(best, dt), total + dt, passes + 1
    return ids, best


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/bench")
    tool = build / "bench/bpe_compare"
    enc = tiktoken.Encoding(name="o200k_local", pat_str=O200K, mergeable_ranks=load_tiktoken_bpe(str(VOCAB)),
                            special_tokens={})
    corpora = {"prose": prose(), "code": code(), "cjk": cjk()}
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, text in {**corpora, **worst_cases()}.items():
            p = pathlib.Path(tmp) / name
            p.write_bytes(text.encode("utf-8"))
            paths[name] = p
        out = subprocess.run([str(tool), str(VOCAB), *map(str, paths.values())], check=True, capture_output=True,
                             text=True).stdout
        ours = {}
        for line in out.splitlines():
            path, nbytes, ntokens, secs = line.split()
            ours[pathlib.Path(path).name] = (int(nbytes), int(ntokens), float(secs))
        print(f"{'corpus':24} {'MB':>6} {'tokens':>9} {'ours MB/s':>10} {'tiktoken MB/s':>14} {'ours × faster':>13}")
        for name, text in corpora.items():
            nbytes, ntokens, secs = ours[name]
            ids_ours = list(map(int, (paths[name].with_suffix(".ids").read_text().split())))
            ids_tt, tt_secs = time_tiktoken(enc, text)
            if ids_ours != ids_tt:
                raise SystemExit(f"{name}: ids differ from tiktoken")
            mb = nbytes / 1e6
            print(f"{name:24} {mb:6.2f} {ntokens:9d} {mb / secs:10.1f} {mb / tt_secs:14.1f} {tt_secs / secs:12.2f}x")
        kimi = tiktoken.Encoding(name="kimi_split", pat_str=KIMI, mergeable_ranks=enc._mergeable_ranks,
                                 special_tokens={})
        for label, pattern in (("kimi-scanned", KIMI), ("kimi-compiled", KIMI + r"|\s+")):
            pattern_file = pathlib.Path(tmp) / f"{label}.pattern"
            pattern_file.write_text(pattern)
            out = subprocess.run([str(tool), "--pattern-file", str(pattern_file), str(VOCAB),
                                  *(str(paths[n]) for n in corpora)], check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                path, nbytes, ntokens, secs = line.split()
                name = pathlib.Path(path).name
                ids_ours = list(map(int, (paths[name].with_suffix(".ids").read_text().split())))
                ids_tt, tt_secs = time_tiktoken(kimi, corpora[name])
                if ids_ours != ids_tt:
                    raise SystemExit(f"{name}: ids differ from tiktoken under the Kimi pattern ({label})")
                mb = int(nbytes) / 1e6
                print(f"{label + ' ' + name:24} {mb:6.2f} {int(ntokens):9d} {mb / float(secs):10.1f}"
                      f" {mb / tt_secs:14.1f} {tt_secs / float(secs):6.2f}x")
        for name in worst_cases():
            nbytes, ntokens, secs = ours[name]
            text = worst_cases()[name]
            # tiktoken merges a long piece in quadratic time; check ids on a prefix-sized sample only.
            sample = text[:20000]
            ids_tt = enc.encode_ordinary(sample)
            paths[name].write_bytes(sample.encode())
            subprocess.run([str(tool), str(VOCAB), str(paths[name])], check=True, capture_output=True)
            ids_ours = list(map(int, (paths[name].with_suffix(".ids").read_text().split())))
            if ids_ours != ids_tt:
                raise SystemExit(f"{name}: ids differ from tiktoken on a 20,000-character sample")
            print(f"{name:24} {nbytes / 1e6:6.2f} {ntokens:9d} {nbytes / 1e6 / secs:10.1f}"
                  f"   {secs * 1e3 / (nbytes / 1e6):.1f} ms/MB")


if __name__ == "__main__":
    main()
