"""Long runs of one kind of character through every tokenizer family.

A megabyte of one letter, of digits, of blanks before a letter, and a run of
one ideograph each make one huge piece or a long alternation of tiny ones;
every family must encode them (no search limit may refuse them) and give the
text back.
"""

import random

import pytest

import wkz_renderers.tokenizers as tk

FAMILIES = ["O200kBaseChatTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "GlmTokenizer", "Nemotron3Tokenizer",
            "DeepSeekV3Tokenizer", "KimiK25Tokenizer"]
MB = 1_000_000
LONG_RUNS = {
    "letters": "a" * MB,
    "digits": "".join(random.Random(3).choice("0123456789") for _ in range(MB)),
    "ideographs": "\u4e2d" * 100_000,
    "blanks then x": " " * MB + "x",
    "tabs between letters": "x" + "\t" * MB + "\ny",
    "newlines then x": "\n" * MB + "x",
    "blanks then newline": " " * MB + "\n",
}


@pytest.mark.parametrize("name", FAMILIES)
def test_long_runs_encode_and_decode_back(name):
    tokenizer = getattr(tk, name)()
    for label, text in LONG_RUNS.items():
        ids = tokenizer.encode_ordinary(text)
        assert tokenizer.decode(ids) == text, label
        # A long run of one character is no reason to emit more tokens than
        # characters.
        assert len(ids) <= len(text), label
