"""The README's tables of what each renderer does, read for the tests that
check every row against the module."""

import ast
import pathlib
import re

import torch  # noqa: F401  (the module attaches to torch's libtorch)

from wkz_renderers import renderers, tokenizers, v0

README = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()


def code_spans(text):
    return re.findall(r"`([^`]+)`", text)


def table_rows(head):
    """(renderer as written, [code spans of each further cell]) per renderer the table under `head` names."""
    lines = README[README.index(head):].splitlines()[2:]
    rows = []
    for line in lines:
        if not line.startswith("|"):
            break
        names, *cells = [cell.strip() for cell in line.strip("|").split(" | ")]
        rows += [(name, [code_spans(cell) for cell in cells]) for name in code_spans(names)]
    return rows


def make_renderer(written):
    """A renderer as a table writes it: `Qwen35`, `Qwen3(vision=True)`, `Qwen3.vision()`, `v0.Renderer`."""
    if written == "v0.Renderer":
        return v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    call = ast.parse(written if "(" in written else written + "()", mode="eval").body
    target = call.func
    made = getattr(renderers, target.id) if isinstance(target, ast.Name) else \
        getattr(getattr(renderers, target.value.id), target.attr)
    return made(**{kw.arg: ast.literal_eval(kw.value) for kw in call.keywords})


def as_pattern(text):
    """A table's text as a pattern, `(...)` standing for a pointer's repr."""
    return "^" + ".*".join(re.escape(part) for part in text.split("(...)")) + "$"
