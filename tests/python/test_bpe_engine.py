"""The BPE engine through the public tokenizers, against tiktoken's Rust
implementation on the same vocabularies and split patterns: the hand-written
o200k scanner, the compiled family patterns (with the class intersection of
the Kimi pattern), and every merge, on generated text.
"""

import base64
import pathlib
import random
import sys
import unicodedata

import pytest
import tiktoken
import unicodedata2
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import wkz_renderers
import wkz_renderers.tokenizers as tk

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from gen_o200k_cases import OTHER_PATTERNS, PATTERN  # noqa: E402

O200K_FILE = pathlib.Path(wkz_renderers.__file__).parent / "data" / "o200k_base.tiktoken"
QWEN3, GLM, KIMI = OTHER_PATTERNS[0], OTHER_PATTERNS[2], OTHER_PATTERNS[3]
NEMOTRON = (r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|"""
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}|"""
            r""" ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""")


def load_ranks(path):
    ranks = {}
    for line in pathlib.Path(path).read_bytes().splitlines():
        if line:
            token, rank = line.split()[:2]
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


def reference(path, pattern):
    return tiktoken.Encoding(name=pathlib.Path(path).stem, pat_str=pattern, mergeable_ranks=load_ranks(path),
                             special_tokens={})


def stable_characters():
    """Characters with one general category from Unicode 14 (Python's tables)
    to 16 (ours), so that no version difference of the engines shows."""
    out = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        cat = unicodedata2.category(c)
        if cat not in ("Cn", "Co", "Cs") and unicodedata.category(c) == cat:
            out.append(c)
    return out


STABLE = stable_characters()
ASCII_HEAVY = list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t\n\r'.,;:!?/()-_\"") + [
    "'s", "'S", "'re", "'ll", "\u017f", "\u00a0", "\u3000", "\u2028", "\u0301", "\u4f60", "\u597d", "\u6587",
    "\u3053", "\uac00", "\U0001f600", "\u200d", "  ", "\n\n", "123", "http://x.y/z"]
texts = st.lists(st.one_of(st.sampled_from(ASCII_HEAVY), st.sampled_from(STABLE)), max_size=80).map("".join)

CASES = [
    ("o200k", lambda: tk.O200kBaseChatTokenizer(), O200K_FILE, PATTERN, False),
    ("qwen3", lambda: tk.Qwen3Tokenizer(), ROOT / "vocab/qwen3.tiktoken", QWEN3, True),
    ("glm", lambda: tk.GlmTokenizer(), ROOT / "vocab/glm.tiktoken", GLM, False),
    ("nemotron", lambda: tk.Nemotron3Tokenizer(), ROOT / "vocab/nemotron3.tiktoken", NEMOTRON, False),
    ("kimi", lambda: tk.KimiK2BaseTokenizer(), ROOT / "vocab/kimi_k2.tiktoken", KIMI, False),
]


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def pair(request):
    _, make, path, pattern, nfc = request.param
    return make(), reference(path, pattern), nfc


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=texts)
def test_ids_equal_tiktoken(pair, text):
    ours, ref, nfc = pair
    expected = ref.encode_ordinary(unicodedata2.normalize("NFC", text) if nfc else text)
    assert ours.encode_ordinary(text) == expected
    assert ours.decode_bytes(expected) == (unicodedata2.normalize("NFC", text) if nfc else text).encode()


def test_pictograph_runs_equal_tiktoken(pair):
    """Runs of emoji and other characters of U+1F000..U+1FFFF (which merge
    from whole characters where the vocabulary allows), next to ASCII, to
    other scripts, to modifiers and joiners and to the edges of that range."""
    ours, ref, nfc = pair
    rng = random.Random(11)
    pools = ["\U0001f600\U0001f44d\U0001f389\u2764\ufe0f", "".join(chr(c) for c in range(0x1F300, 0x1F650)),
             "".join(chr(c) for c in range(0x1F000, 0x1F100)), "".join(chr(c) for c in range(0x1FA70, 0x1FB00)),
             "\U0001effe\U0001efff\U00020000\U00020001", "\U0001f3fb\U0001f3fd\u200d", "ab !?.,\n ", "\u4f60\u597d\u0416\u03b1"]
    for _ in range(300):
        runs = [rng.choice(pools) for _ in range(rng.randrange(1, 6))]
        text = "".join("".join(rng.choice(pool) for _ in range(rng.randrange(1, 13))) for pool in runs)
        text = unicodedata2.normalize("NFC", text) if nfc else text
        assert ours.encode_ordinary(text) == ref.encode_ordinary(text), ascii(text)


@pytest.mark.parametrize("text", ["a" * 200_000, "7" * 200_000, "\u4f60" * 50_000, " " * 100_000 + "x",
                                  "ab" * 100_000, "\n" * 100_000 + "x"])
def test_long_runs_equal_tiktoken(text):
    ours, ref = tk.O200kBaseChatTokenizer(), reference(O200K_FILE, PATTERN)
    # tiktoken merges one long piece in quadratic time: compare on a slice it manages quickly.
    sample = text[:20_000]
    assert ours.encode_ordinary(sample) == ref.encode_ordinary(sample)
    ids = ours.encode_ordinary(text)
    assert ours.decode_bytes(ids) == text.encode()
