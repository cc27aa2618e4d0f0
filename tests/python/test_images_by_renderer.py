"""What every renderer does with an image part, as the README's table of image
parts states it: the table is read from the README, and each of its rows is
checked against every renderer it names, for `render_for_sft` and
`render_for_completion`, with an image location that does not exist (no
renderer reads the file). Every renderer class of the package has a row."""

import re

import pytest
import torch  # noqa: F401  (the module attaches to torch's libtorch)

from readme_tables import as_pattern, make_renderer as make, table_rows
from wkz_renderers import chat, renderers

TABLE_HEAD = "| renderer | an `ImagePointer` in a user message |"
USER, MODEL = chat.Author(chat.AuthorKind.User), chat.Author(chat.AuthorKind.Model)
IMAGE = chat.ImagePointer("missing.png", chat.ImageFormat.Png, 64, 48)
ROWS = [(name, cells[0]) for name, cells in table_rows(TABLE_HEAD)]


def render(renderer, mode, author=USER):
    """The spans of a conversation with the image in a message of `author` (a user's or the model's)."""
    question = chat.Message(chat.Text("What is this?"), USER)
    image = chat.Message(IMAGE, author)
    prompt = [image, question] if author == USER else [question, image]
    if mode == "sft":
        examples = renderer.render_for_sft(prompt + [chat.Message(chat.Text("A cat."), MODEL)])
        return [s for example in examples for s in example.input_token_spans]
    return renderer.render_for_completion(prompt)[0]


def test_the_table_names_every_renderer_once():
    plain = [name for name, _ in ROWS if "(" not in name]
    assert sorted(plain) == sorted(renderers.__all__ + ["v0.Renderer"])


@pytest.mark.parametrize("mode", ["sft", "completion"])
@pytest.mark.parametrize("name, outcome", ROWS, ids=[name for name, _ in ROWS])
def test_an_image_part_is_handled_as_the_readme_says(name, outcome, mode):
    renderer = make(name)
    if "ImageAssetPointerTokenSpan" in outcome:
        (span,) = [s.span for s in render(renderer, mode) if isinstance(s.span, chat.ImageAssetPointerTokenSpan)]
        assert span.location == IMAGE.location and span.num_tokens > 0
    elif outcome[0].startswith("<reminder>"):
        spans = render(renderer, mode)
        text = renderer.tokenizer.decode([t for s in spans for t in s.span.tokens])
        assert text.count(outcome[0]) == 1, text
        if "ValueError" in outcome:  # the row's note on a model message
            with pytest.raises(ValueError):
                render(renderer, mode, MODEL)
    else:
        assert outcome[0] == "ValueError"
        with pytest.raises(ValueError, match=as_pattern(outcome[1])):
            render(renderer, mode)
    # Presets a row names render as the row says too.
    for preset in [code for code in outcome if re.fullmatch(r"\w+\.\w+\(\)", code)]:
        spans = render(make(preset), mode)
        assert [type(s.span).__name__ for s in spans].count("ImageAssetPointerTokenSpan") == 1, preset
