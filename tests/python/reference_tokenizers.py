"""The published tokenizer.json files the differential tests compare against.

They live in shared/vocab/reference beside the repository clone. Where a file
is absent the checks that need it skip, except in CI (environment CI=true),
where they fail: there a skip would let the checks go unrun without a word.
"""

import gzip
import os
import pathlib

import pytest

REFERENCE = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "vocab" / "reference"


def in_ci():
    return os.environ.get("CI", "").strip().lower() in ("true", "1")


def reference_path(name):
    """The path of reference file `name`; skips the calling test where it is absent, fails it in CI."""
    path = REFERENCE / name
    if not path.is_file():
        message = f"reference tokenizer {path} is absent (shared/ must sit beside the repository clone)"
        if in_ci():
            pytest.fail(message, pytrace=False)
        pytest.skip(message)
    return path


def reference_tokenizer(name):
    """PyPI `tokenizers`' Tokenizer of reference file `name` (gzip where it ends in .gz)."""
    from tokenizers import Tokenizer

    path = reference_path(name)
    data = path.read_bytes()
    return Tokenizer.from_str((gzip.decompress(data) if path.suffix == ".gz" else data).decode("utf-8"))
