"""Ordinary encoding through the Python tokenizer classes against tiktoken,
PyPI `tokenizers`, fastokens, bpe-openai and kitoken, in one run, on the same
inputs.

  PYTHONPATH=python taskset -c 3 .venv/bin/python bench/tokenizer_bench.py [--quick] [--unseen-only] [--json FILE]

--json FILE writes the one-core table on unseen text as JSON as well (the
head, the load averages before and after, and per family, corpus and side the
median MB/s and how many times faster ours is than that side), which
bench/plot_one_core.py draws. --unseen-only stops after the one-core runs
(the table on unseen text, the worst cases and decoding).

First table, one core on unseen text: prose, code, CJK, multilingual (the
message catalogues of fourteen non-CJK languages) and random characters of
many scripts, 2 MB each, cut into parts of 250,000 bytes. Every side encodes
every part once, the sides taking turns and the order rotating from part to
part, so that load on the machine falls on all alike and no side meets a
part twice (a side's caches only ever hold pieces of earlier parts); each
call gets a str of its own, so no side reads the UTF-8 form a str keeps
after another side asked for it. A side's figure is its median MB/s over the
parts; the figure beside it is how many times faster ours is, the median
over the parts of our MB/s over that side's on the same part (its time over
ours, above 1 where ours is faster), so one part hit by a burst of load elsewhere moves
neither. The ids of every timed call are compared with ours; a side that
differs on a corpus is shown as "ids differ". fastokens is built from the
family's rank file and pattern (`Tokenizer.from_tiktoken`, no special
tokens, RAYON_NUM_THREADS=1), kitoken from the rank file (`Kitoken.from_tiktoken_file`, its own split
rules), bpe-openai ships o200k_base only; pin the process with taskset.
Then the worst cases below at 1 MB against fastokens, kitoken and `tokenizers`
(tiktoken merges a long piece in quadratic time and bpe-openai refuses one),
each call on a variant of the case the side has not seen: fastokens keeps
the ids of whole pieces, a megabyte-long one included, so a repeated text
times its cache (5 ms on random lowercase letters, 350 ms on new ones). Each
side runs in a process of its own, so that one that aborts (kitoken's regex
overflows the stack on a megabyte of white space) is reported and the rest
goes on.
Then decoding of the ids of 250,000 bytes of prose and of CJK, to str and to
bytes, against every peer that decodes o200k_base.

The other tables: every side runs single-threaded (tiktoken's encode_ordinary and one
`tokenizers` encode call use the calling thread only; RAYON_NUM_THREADS=1 is
set besides). Before any figure is taken, each peer's ids are checked equal to
ours on the whole input. Figures are the best pass of at least three passes
over at least one second.

Corpora, each cut to 2 MB of UTF-8 (inputs come from the machine, nothing is
downloaded):
  prose  the Python documentation topics (pydoc_data), the licence texts of
         /usr/share/common-licenses and the standard library's docstrings;
  code   the standard library's sources;
  CJK    the Chinese, Japanese and Korean message catalogues of the installed
         Debian packages (/usr/share/locale/*/LC_MESSAGES/*.mo).
Texts are brought to NFC first, so that peers without the Qwen3 NFC step see
what our NFC families encode. For a family with a tokenizer.json, the
spellings of its added tokens are taken out of the corpora (`tokenizers`
matches them even in ordinary text).

Worst cases (ours only; their ids are checked against a peer on a
20,000-character version): "a" x 1,000,000; 1,000,000 digits; 1,000,000
random lowercase letters (one piece); 100,000 x one
ideograph; 1,000,000 spaces then "x"; 1,000,000 tabs then "x"; "-" x
1,000,000; 500,000 no-break spaces. Each is timed at a quarter and at the
full size, to show the time per MB stays flat.

Build time and resident memory are measured in fresh subprocesses: the time
from nothing built to the first encoded text, and the growth of VmRSS over it
(after the library itself is imported).

The reference tokenizer.json files are read from shared/vocab/reference
beside the repository clone (or the directory WKZ_REFERENCE_VOCAB names); a family whose file is absent loses its
`tokenizers` column.
"""

import argparse
import ast
import gettext
import gzip
import itertools
import json
import os
import pathlib
import random
import subprocess
import sys
import sysconfig
import textwrap
import time
import unicodedata

os.environ.setdefault("RAYON_NUM_THREADS", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

import torch  # noqa: E402,F401  (the native module binds to the libtorch torch loaded)
import tiktoken  # noqa: E402
from tiktoken.load import load_tiktoken_bpe  # noqa: E402
from tokenizers import Tokenizer as HfTokenizer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
import wkz_renderers.tokenizers as tk  # noqa: E402

REFERENCE = pathlib.Path(os.environ.get("WKZ_REFERENCE_VOCAB") or ROOT.parent / "shared" / "vocab" / "reference")
O200K_FILE = ROOT / "python" / "wkz_renderers" / "data" / "o200k_base.tiktoken"
SIZE = 2_000_000

O200K_PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
])
QWEN3_PATTERN = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"""
                 r"""|\s*[\r\n]+|\s+(?!\S)|\s+""")
GLM_PATTERN = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"""
               r"""|\s*[\r\n]+|\s+(?!\S)|\s+""")
QWEN35_PATTERN = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"""
                  r"""| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
NEMOTRON_PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*""",
    r"""\p{N}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
])
KIMI_PATTERN = "|".join([
    r"""[\p{Han}]+""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+"""
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*"""
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
])

# family: (our class, tiktoken rank file and pattern or None, tokenizer.json or None)
FAMILIES = {
    "o200k": ("O200kBaseChatTokenizer", (O200K_FILE, O200K_PATTERN), None),
    "qwen3": ("Qwen3Tokenizer", (ROOT / "vocab" / "qwen3.tiktoken", QWEN3_PATTERN), "qwen3.tokenizer.json"),
    "glm": ("GlmTokenizer", (ROOT / "vocab" / "glm.tiktoken", GLM_PATTERN), "glm5.tokenizer.json.gz"),
    "qwen35": ("Qwen35Tokenizer", (ROOT / "vocab" / "qwen35.tiktoken", QWEN35_PATTERN), None),
    "nemotron3": ("Nemotron3Tokenizer", (ROOT / "vocab" / "nemotron3.tiktoken", NEMOTRON_PATTERN),
                  "mistral_nemo.tokenizer.json"),
    "kimi": ("KimiK2BaseTokenizer", (ROOT / "vocab" / "kimi_k2.tiktoken", KIMI_PATTERN), None),
    "deepseek_v3": ("DeepSeekV3Tokenizer", None, "deepseek_v3.tokenizer.json"),
}


# --- Corpora -------------------------------------------------------------------

def stdlib_files():
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    return sorted(lib.glob("*.py")) + sorted(lib.glob("*/*.py"))


def cut(text, size=SIZE):
    data = unicodedata.normalize("NFC", text).encode("utf-8")
    if len(data) < size:
        raise SystemExit(f"corpus holds only {len(data)} bytes, {size} needed")
    return data[:size].decode("utf-8", errors="ignore")


def prose_corpus(size=SIZE):
    parts = []
    topics = pathlib.Path(sysconfig.get_paths()["stdlib"]) / "pydoc_data" / "topics.py"
    namespace = {}
    exec(compile(topics.read_text(encoding="utf-8"), str(topics), "exec"), namespace)
    parts += [namespace["topics"][k] for k in sorted(namespace["topics"])]
    parts += [p.read_text(encoding="utf-8", errors="replace")
              for p in sorted(pathlib.Path("/usr/share/common-licenses").glob("*")) if p.is_file()]
    for path in stdlib_files():
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc and len(doc) > 200:
                    parts.append(doc)
    return cut("\n\n".join(parts), size)


def code_corpus(size=SIZE):
    return cut("".join(p.read_text(encoding="utf-8", errors="replace") for p in stdlib_files()), size)


def cjk_corpus(size=SIZE):
    messages = []
    for lang in ("zh_CN", "ja", "ko", "zh_TW"):
        for path in sorted(pathlib.Path("/usr/share/locale", lang, "LC_MESSAGES").glob("*.mo")):
            try:
                with path.open("rb") as f:
                    catalog = gettext.GNUTranslations(f)._catalog
            except (OSError, UnicodeDecodeError, ValueError):  # unreadable or not a catalogue
                continue
            messages += [v for k, v in sorted(catalog.items(), key=lambda kv: str(kv[0])) if k and isinstance(v, str)]
    return cut("\n".join(messages), size)


def catalogue_corpus(langs, size):
    """The translated messages of every language, one message of each in turn,
    so that every part of the text holds every language (one after another,
    the first languages alone would fill it)."""
    per_lang = []
    for lang in langs:
        messages = []
        for path in sorted(pathlib.Path("/usr/share/locale", lang, "LC_MESSAGES").glob("*.mo")):
            try:
                with path.open("rb") as f:
                    catalog = gettext.GNUTranslations(f)._catalog
            except (OSError, UnicodeDecodeError, ValueError):
                continue
            messages += [v for k, v in sorted(catalog.items(), key=lambda kv: str(kv[0])) if k and isinstance(v, str)]
        per_lang.append(messages)
    interleaved = [m for group in itertools.zip_longest(*per_lang) for m in group if m is not None]
    return cut("\n".join(interleaved), size)


MULTILINGUAL = ("de", "fr", "es", "ru", "uk", "pl", "tr", "el", "he", "ar", "hi", "th", "vi", "pt_BR")


def random_corpus(size):
    """Random characters: ASCII letters, digits, punctuation and blanks mixed with
    Latin-1, Cyrillic, Greek, Arabic, Devanagari, Hangul, CJK and emoji, in
    runs of random length."""
    rng = random.Random(17)
    ranges = [(0x20, 0x7E), (0x20, 0x7E), (0xA0, 0xFF), (0x400, 0x4FF), (0x370, 0x3FF), (0x600, 0x6FF),
              (0x900, 0x97F), (0xAC00, 0xD7A3), (0x4E00, 0x9FFF), (0x1F300, 0x1F64F)]
    out, n = [], 0
    while n < size + 64:
        lo, hi = rng.choice(ranges)
        run = "".join(chr(rng.randint(lo, hi)) for _ in range(rng.randint(1, 12)))
        out.append(run + rng.choice(" \n ,."))
        n += len(out[-1].encode())
    return cut("".join(out), size)


def worst_cases(n_bytes, variant=0):
    """One text of each worst case. Each variant is a text no encoder has seen
    before: the random cases from a seed of their own, the runs of one
    character `variant` characters longer than the case's base length (a
    cache of whole pieces would answer a repeated text from memory)."""
    rng = random.Random(5 + variant)
    n = n_bytes + variant
    return {
        '"a" x N': "a" * n,
        "N digits": "".join(rng.choice("0123456789") for _ in range(n_bytes)),
        "N random lowercase letters": "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(n_bytes)),
        "N/10 x one ideograph": "\u4e2d" * (n_bytes // 10 + variant),
        'N spaces then "x"': " " * n + "x",
        'N tabs then "x"': "\t" * n + "x",
        '"-" x N': "-" * n,
        "N/2 x U+00A0": "\u00a0" * (n_bytes // 2 + variant),
    }


# tiktoken merges a long piece in quadratic time, and bpe-openai refuses one.
WORST_CASE_SIDES = ("ours", "fastokens", "kitoken", "tokenizers")


def worst_case_ms(family, n_bytes, rounds=2):
    """Milliseconds of every side on each worst case, best of `rounds` calls,
    each on a variant of the case the side has not seen, after two untimed
    calls on others. A side runs in a process of its own (kitoken aborts the
    process on long runs of white space, its regex overflowing the stack); a
    case during which the process dies is reported as "crashes" and the side
    goes on with the next case in a new process. Before timing, a side's ids
    are compared with ours on a 20,000-byte variant; where they differ the
    figure is "ids differ"."""
    cases = list(worst_cases(1))
    result = {case: {} for case in cases}
    present = unseen_sides(family)[0]
    for side in WORST_CASE_SIDES:
        if side not in present:
            continue
        remaining = list(cases)
        while remaining:
            child = subprocess.run([sys.executable, __file__, "--worst-case-child",
                                    json.dumps([family, side, n_bytes, rounds, remaining])],
                                   capture_output=True, text=True, timeout=3600)
            started = None
            for line in child.stdout.splitlines():
                kind, case, figure = json.loads(line)
                if kind == "start":
                    started = case
                else:
                    result[case][side] = figure
                    remaining.remove(case)
                    started = None
            if child.returncode != 0:
                if started is None:
                    raise SystemExit(f"worst cases of {side} {family} failed:\n{child.stderr}")
                result[started][side] = "crashes"
                remaining.remove(started)
    return result


def worst_case_child(family, side, n_bytes, rounds, cases):
    """The child of worst_case_ms: one JSON line as each case starts and one
    with its figure (ms, or "ids differ")."""
    sides, _ = unseen_sides(family, names={side})
    ours, fn = sides["ours"], sides[side]
    check = worst_cases(20_000, variant=100)
    variants = [worst_cases(n_bytes, variant) for variant in range(rounds + 2)]
    warm, timed = variants[:2], variants[2:]
    for case in cases:
        print(json.dumps(["start", case, None]), flush=True)
        if fn(check[case]) != ours(check[case]):
            print(json.dumps(["done", case, "ids differ"]), flush=True)
            continue
        # Untimed, on variants of their own: the first megabyte-sized calls
        # of a process pay for memory the allocator maps afresh, the ids'
        # list of the interpreter included (ours on a megabyte of digits,
        # Qwen3, call after call: 9.3, 9.0, 6.9, 6.4, then 6.3-6.4 ms).
        for texts in warm:
            fn(texts[case])
        best = float("inf")
        for texts in timed:
            text = texts[case].encode().decode()
            start = time.perf_counter()
            fn(text)
            best = min(best, 1000 * (time.perf_counter() - start))
        print(json.dumps(["done", case, best]), flush=True)


# --- Encoders ----------------------------------------------------------------

def tiktoken_encoding(name, rank_file):
    path, pattern = rank_file
    return tiktoken.Encoding(name, pat_str=pattern, mergeable_ranks=load_tiktoken_bpe(str(path)), special_tokens={})


def hf_tokenizer(file_name):
    path = REFERENCE / file_name
    if not path.exists():
        return None
    if path.suffix == ".gz":
        return HfTokenizer.from_str(gzip.open(path).read().decode("utf-8"))
    return HfTokenizer.from_file(str(path))


def rank_file(family):
    """(rank file, split pattern) of a family whose rank file is present, else None."""
    tik = FAMILIES[family][1]
    return tik if tik is not None and tik[0].exists() else None


def fastokens_encoder(family):
    """fastokens built from the same rank file and pattern, no special tokens."""
    try:
        import fastokens
    except ImportError:
        return None
    tik = rank_file(family)
    if tik is None:
        return None
    t = fastokens.Tokenizer.from_tiktoken(str(tik[0]), pattern=tik[1], special_tokens={})
    return lambda text: t.encode_ordinary(text).ids


def bpe_openai_encoder(family):
    """bpe-openai ships o200k_base only."""
    if family != "o200k":
        return None
    try:
        import bpe_openai
    except ImportError:
        return None
    return bpe_openai.get_encoding("o200k_base").encode_ordinary


def kitoken_encoder(family):
    """kitoken reads the rank file with its own split rules; it is listed where
    its ids equal ours."""
    try:
        import kitoken
    except ImportError:
        return None
    tik = rank_file(family)
    if tik is None:
        return None
    return kitoken.Kitoken.from_tiktoken_file(str(tik[0])).encode


def peers(family):
    """The family's encoders by side, and the spellings of the reference's added tokens."""
    cls, tik, hf = FAMILIES[family]
    out = {"ours": getattr(tk, cls)().encode_ordinary}
    spellings = []
    if rank_file(family) is not None:
        out["tiktoken"] = tiktoken_encoding(family, tik).encode_ordinary
    if hf is not None:
        hf_tok = hf_tokenizer(hf)
        if hf_tok is not None:
            out["tokenizers"] = lambda text, t=hf_tok: t.encode(text, add_special_tokens=False).ids
            spellings = sorted({t.content for t in hf_tok.get_added_tokens_decoder().values()}, key=len, reverse=True)
    return out, spellings


def without_spellings(text, spellings):
    """`tokenizers` turns an added token's spelling into its id even in ordinary
    text (Mistral NeMo's "[PREFIX]", say), where the other sides encode the
    letters; the corpora drop every such spelling, until none is left."""
    while True:
        found = [s for s in spellings if s in text]
        if not found:
            return text
        for s in found:
            text = text.replace(s, "")


def best_seconds(fn, text, min_time, min_passes=3):
    best, spent, passes = float("inf"), 0.0, 0
    while passes < min_passes or spent < min_time:
        start = time.perf_counter()
        fn(text)
        elapsed = time.perf_counter() - start
        best, spent, passes = min(best, elapsed), spent + elapsed, passes + 1
    return best


def check_equal(family, name, ids, expected, text):
    if ids != expected:
        first = next((i for i, (a, b) in enumerate(zip(ids, expected)) if a != b), min(len(ids), len(expected)))
        raise SystemExit(f"{family}: {name} ids differ from ours at index {first} on {text[:60]!r}...")


# --- One core, unseen text -----------------------------------------------------

UNSEEN_SIDES = ("ours", "fastokens", "tiktoken", "bpe-openai", "kitoken", "tokenizers")


def unseen_sides(family, names=None):
    """Every side's encoder for the family (only those in `names` besides ours
    and the reference peers, when given), and the reference's spellings."""
    encoders, spellings = peers(family)
    sides = {"ours": encoders["ours"]}
    for name, make in (("fastokens", fastokens_encoder), ("bpe-openai", bpe_openai_encoder),
                       ("kitoken", kitoken_encoder)):
        if names is not None and name not in names:
            continue
        fn = make(family)
        if fn is not None:
            sides[name] = fn
    for name in ("tiktoken", "tokenizers"):
        if name in encoders:
            sides[name] = encoders[name]
    return sides, spellings


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def unseen_rates(family, corpora, part_size):
    """MB/s of every side on every corpus and its ratio to ours. Each part of a
    corpus is encoded once by every side (the sides take turns, the order
    rotating from part to part, so load on the machine falls on them alike).
    A side's figure is the median of its MB/s over the parts, and each ratio
    how many times faster ours is: the median over the parts of our MB/s over
    the side's (its time over ours) on the same part (two calls
    close in time), so that a part slowed by a burst of load elsewhere moves
    neither. The ids of every timed call are compared with ours; a side whose
    ids differ anywhere on a corpus is left out of that corpus (None), since
    its figure would not be for the same work."""
    sides, spellings = unseen_sides(family)
    names = list(sides)
    for fn in sides.values():  # whatever a side builds on its first call
        fn("Hello")
    result = {}
    for corpus, text in corpora.items():
        data = without_spellings(text, spellings).encode()
        parts = []
        for i in range(0, len(data) - part_size + 1, part_size):
            parts.append(data[i:i + part_size].decode("utf-8", errors="ignore"))
        rates = {name: [] for name in names}
        differs = set()
        for k, part in enumerate(parts):
            mb = len(part.encode()) / 1e6
            order = names[k % len(names):] + names[:k % len(names)]
            ids = {}
            for name in order:
                text = part.encode().decode()  # a str of its own: no side reads a UTF-8 form another made
                start = time.perf_counter()
                ids[name] = sides[name](text)
                rates[name].append(mb / (time.perf_counter() - start))
            for name in names:
                if name != "ours" and ids[name] != ids["ours"]:
                    differs.add(name)
        result[corpus] = {}
        for name in names:
            if name in differs:
                result[corpus][name] = None
            else:
                ratio = median(o / r for o, r in zip(rates["ours"], rates[name]))
                result[corpus][name] = (median(rates[name]), ratio)
    return result


def decode_rates(texts):
    """MB/s of decode (to str) and decode_bytes of o200k ids by every side that
    has them, best of fifteen rounds, the sides taking turns in each round;
    every side's output is checked equal to ours first."""
    import fastokens
    import kitoken
    try:
        import bpe_openai
        bo = bpe_openai.get_encoding("o200k_base")
    except ImportError:
        bo = None
    ours = tk.O200kBaseChatTokenizer()
    tik = tiktoken_encoding("o200k", FAMILIES["o200k"][1])
    fa = fastokens.Tokenizer.from_tiktoken(str(O200K_FILE), pattern=O200K_PATTERN, special_tokens={})
    ki = kitoken.Kitoken.from_tiktoken_file(str(O200K_FILE))
    result = {}
    for corpus, text in texts.items():
        ids = ours.encode_ordinary(text)
        sides = {("ours", "str"): lambda: ours.decode(ids), ("ours", "bytes"): lambda: ours.decode_bytes(ids),
                 ("tiktoken", "str"): lambda: tik.decode(ids), ("tiktoken", "bytes"): lambda: tik.decode_bytes(ids),
                 ("fastokens", "str"): lambda: fa.decode(ids), ("kitoken", "str"): lambda: ki.decode(ids)}
        if bo is not None:
            sides[("bpe-openai", "str")] = lambda: bo.decode(ids)
            sides[("bpe-openai", "bytes")] = lambda: bo.decode_bytes(ids)
        for key, fn in sides.items():
            out = fn()
            if isinstance(out, str) and out != text or isinstance(out, bytes) and out != text.encode():
                raise SystemExit(f"{key} decodes {corpus} differently")
        best = {}
        for _ in range(15):
            for key, fn in sides.items():
                start = time.perf_counter()
                fn()
                best[key] = min(best.get(key, float("inf")), time.perf_counter() - start)
        mb = len(text.encode()) / 1e6
        result[corpus] = {key: mb / seconds for key, seconds in best.items()}
    return result


# --- Build time and memory, in fresh processes --------------------------------

BUILD_SCRIPT = textwrap.dedent("""
    import json, os, sys, time
    os.environ["RAYON_NUM_THREADS"] = "1"
    def rss_kb():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    kind, family, arg1, arg2 = sys.argv[1:5]
    if kind == "ours":
        import torch
        sys.path.insert(0, arg2)
        import wkz_renderers.tokenizers as tk
        build = lambda: getattr(tk, arg1)().encode_ordinary
    elif kind == "tiktoken":
        import tiktoken
        from tiktoken.load import load_tiktoken_bpe
        path, pattern = json.loads(arg1)
        build = lambda: tiktoken.Encoding(family, pat_str=pattern, mergeable_ranks=load_tiktoken_bpe(path),
                                          special_tokens={}).encode_ordinary
    else:
        import gzip
        from tokenizers import Tokenizer
        def build():
            if arg1.endswith(".gz"):
                t = Tokenizer.from_str(gzip.open(arg1).read().decode("utf-8"))
            else:
                t = Tokenizer.from_file(arg1)
            return lambda text: t.encode(text, add_special_tokens=False).ids
    before = rss_kb()
    start = time.perf_counter()
    encode = build()
    encode("Hello world")
    print(json.dumps({"seconds": time.perf_counter() - start, "rss_mb": (rss_kb() - before) / 1024}))
""")


def build_cost(kind, family):
    cls, tik, hf = FAMILIES[family]
    if kind == "ours":
        args = [cls, str(ROOT / "python")]
    elif kind == "tiktoken":
        args = [json.dumps([str(tik[0]), tik[1]]), "-"]
    else:
        args = [str(REFERENCE / hf), "-"]
    runs = []
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", BUILD_SCRIPT, kind, family, *args], capture_output=True,
                                text=True, timeout=600)
        if result.returncode != 0:
            raise SystemExit(f"build measurement of {kind} {family} failed:\n{result.stderr}")
        runs.append(json.loads(result.stdout))
    return min(r["seconds"] for r in runs), min(r["rss_mb"] for r in runs)


def write_unseen_json(path, table, corpora, load_before):
    """The one-core table as data: ratios are how many times faster ours is
    than the side, our MB/s over its (None where a
    side's ids differed from ours on that corpus)."""
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True)
    record = {
        "head": head.stdout.strip() or None,
        "cpus": sorted(os.sched_getaffinity(0)),
        "load_before": list(load_before),
        "load_after": list(os.getloadavg()),
        "corpus_mb": {name: len(text.encode()) / 1e6 for name, text in corpora.items()},
        "part_bytes": 250_000,
        "table": table,
    }
    with open(path, "w") as out:
        json.dump(record, out, indent=1)


# --- Main ----------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timing (0.3 s per figure)")
    parser.add_argument("--families", default=",".join(FAMILIES))
    parser.add_argument("--unseen-only", action="store_true", help="only the one-core runs: the table on unseen text, then the worst cases "
                        "and decoding (no throughput, per-MB worst-case or build tables)")
    parser.add_argument("--unseen-families", default="o200k,qwen3")
    parser.add_argument("--json", metavar="FILE", help="also write the one-core table on unseen text as JSON")
    parser.add_argument("--worst-case-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worst_case_child:
        return worst_case_child(*json.loads(args.worst_case_child))
    min_time = 0.3 if args.quick else 1.0
    families = args.families.split(",")

    size = 1_000_000 if args.quick else 2_000_000
    unseen = {"prose": prose_corpus(size), "code": code_corpus(size), "CJK": cjk_corpus(size),
              "multilingual": catalogue_corpus(MULTILINGUAL, size), "random": random_corpus(size)}
    print("## One core, unseen text: median MB/s over the parts; in brackets how many times faster ours is "
          "(the median over the parts of the peer's time / ours on the same part)\n")
    print("| family | corpus | " + " | ".join("ours MB/s" if name == "ours" else f"{name} MB/s (ours × faster)"
                                             for name in UNSEEN_SIDES) + " |")
    print("|---|---|" + "---|" * len(UNSEEN_SIDES))
    load_before = os.getloadavg()
    unseen_table = {}
    for family in args.unseen_families.split(","):
        rates = unseen_rates(family, unseen, 250_000)
        unseen_table[family] = {corpus: {name: None if figure is None else {"mb_s": figure[0], "ratio": figure[1]}
                                         for name, figure in by_side.items()}
                                for corpus, by_side in rates.items()}
        for corpus, by_side in rates.items():
            cells = []
            for name in UNSEEN_SIDES:
                figure = by_side.get(name)
                if name not in by_side:
                    cells.append("-")
                elif figure is None:
                    cells.append("ids differ")
                elif name == "ours":
                    cells.append(f"{figure[0]:.1f}")
                else:
                    cells.append(f"{figure[0]:.1f} ({figure[1]:.2f}x)")
            print(f"| {family} | {corpus} | " + " | ".join(cells) + " |", flush=True)
    if args.json:
        write_unseen_json(args.json, unseen_table, unseen, load_before)

    print("\n## Worst cases, one core, 1 MB texts no side has seen: ms; in brackets how many times faster ours "
          "is (the peer's time / ours)\n")
    print("| family | case | " + " | ".join("ours ms" if name == "ours" else f"{name} ms (ours × faster)"
                                           for name in WORST_CASE_SIDES) + " |")
    print("|---|---|" + "---|" * len(WORST_CASE_SIDES))
    for family in args.unseen_families.split(","):
        for case, by_side in worst_case_ms(family, 1_000_000).items():
            cells = []
            for name in WORST_CASE_SIDES:
                figure = by_side.get(name, "-")
                if isinstance(figure, str):
                    cells.append(figure)
                elif name == "ours":
                    cells.append(f"{figure:.1f}")
                else:
                    cells.append(f"{figure:.1f} ({figure / by_side['ours']:.1f}x)")
            print(f"| {family} | {case} | " + " | ".join(cells) + " |", flush=True)

    print("\n## Decoding o200k ids, MB/s of text; in brackets how many times faster ours is (the peer's time / "
          "ours)\n")
    rates = decode_rates({"prose": unseen["prose"][:250_000], "CJK": unseen["CJK"][:250_000]})
    names = ["ours", "tiktoken", "fastokens", "bpe-openai", "kitoken"]
    print("| corpus | output | " + " | ".join("ours MB/s" if name == "ours" else f"{name} MB/s (ours × faster)"
                                             for name in names) + " |")
    print("|---|---|" + "---|" * len(names))
    for corpus, by_side in rates.items():
        for output in ("str", "bytes"):
            cells = []
            for name in names:
                rate = by_side.get((name, output))
                if rate is None:
                    cells.append("-")
                elif name == "ours":
                    cells.append(f"{rate:.0f}")
                else:
                    cells.append(f"{rate:.0f} ({by_side[('ours', output)] / rate:.1f}x)")
            print(f"| {corpus} | {output} | " + " | ".join(cells) + " |", flush=True)
    if args.unseen_only:
        return

    corpora = {"prose": prose_corpus(), "code": code_corpus(), "CJK": cjk_corpus()}
    print("corpora:", ", ".join(f"{k} {len(v.encode()) / 1e6:.2f} MB" for k, v in corpora.items()))
    print("\n## Throughput, MB/s; × faster: how many times faster ours is (the peer's time / ours)\n")
    print("| family | corpus | ours MB/s | tiktoken MB/s | ours × faster than tiktoken | tokenizers MB/s"
          " | ours × faster than tokenizers |")
    print("|---|---|---|---|---|---|---|")
    for family in families:
        encoders, spellings = peers(family)
        for corpus, text in corpora.items():
            text = without_spellings(text, spellings)
            mb = len(text.encode()) / 1e6
            expected = encoders["ours"](text)
            rates = {}
            for name, fn in encoders.items():
                if name != "ours":
                    check_equal(family, name, fn(text), expected, text)
                rates[name] = mb / best_seconds(fn, text, min_time)
            cells = []
            for peer in ("tiktoken", "tokenizers"):
                if peer in rates:
                    cells += [f"{rates[peer]:.1f}", f"{rates['ours'] / rates[peer]:.1f}x"]
                else:
                    cells += ["-", "-"]
            print(f"| {family} | {corpus} | {rates['ours']:.1f} | " + " | ".join(cells) + " |", flush=True)

    print("\n## Worst cases, ours, ms per MB (at N = 250,000 / 1,000,000 bytes)\n")
    small, large = worst_cases(250_000), worst_cases(1_000_000)
    check = worst_cases(20_000)
    print("| family | " + " | ".join(large) + " |")
    print("|---|" + "---|" * len(large))
    for family in families:
        encoders, _ = peers(family)
        ours = encoders["ours"]
        peer_name = "tokenizers" if "tokenizers" in encoders else "tiktoken"
        for case, text in check.items():
            check_equal(family, peer_name, encoders[peer_name](text), ours(text), text)
        cells = []
        for case in large:
            per_mb = []
            for inputs in (small, large):
                text = inputs[case]
                per_mb.append(1000 * best_seconds(ours, text, min_time) / (len(text.encode()) / 1e6))
            cells.append(f"{per_mb[0]:.1f} / {per_mb[1]:.1f}")
        print(f"| {family} | " + " | ".join(cells) + " |", flush=True)

    print("\n## Build: seconds to the first encoded text / VmRSS growth in MB (best of 3 processes)\n")
    print("| family | ours | tiktoken | tokenizers |")
    print("|---|---|---|---|")
    for family in families:
        cls, tik, hf = FAMILIES[family]
        cells = []
        for kind, present in (("ours", True), ("tiktoken", rank_file(family) is not None),
                              ("tokenizers", hf is not None and (REFERENCE / hf).exists())):
            if present:
                seconds, rss = build_cost(kind, family)
                cells.append(f"{seconds:.2f} s / {rss:.0f} MB")
            else:
                cells.append("-")
        print(f"| {family} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
