"""What every renderer does with an audio part, as the README's table in "Audio
input" states it: the table is read from the README, and each of its rows is
checked against every renderer it names, for `render_for_sft` and
`render_for_completion`, with an audio file that exists and one that does not.
Every renderer class of the package has a row."""

import math
import struct
import wave

import pytest
import torch  # noqa: F401  (the module attaches to torch's libtorch)

from readme_tables import as_pattern, make_renderer as make, table_rows
from wkz_renderers import chat, renderers

TABLE_HEAD = "| renderer | an `AudioPointer` in a user message |"
USER, MODEL = chat.Author(chat.AuthorKind.User), chat.Author(chat.AuthorKind.Model)
RATE, FRAMES = 16000, 1600
ROWS = [(name, cells[0]) for name, cells in table_rows(TABLE_HEAD)]


def render(renderer, mode, location):
    audio = chat.Message(chat.AudioPointer(location, chat.AudioFormat.Wav, FRAMES, RATE), USER)
    question = chat.Message(chat.Text("What is this?"), USER)
    if mode == "sft":
        examples = renderer.render_for_sft([audio, question, chat.Message(chat.Text("A tone."), MODEL)])
        return [s for example in examples for s in example.input_token_spans]
    return renderer.render_for_completion([audio, question])[0]


@pytest.fixture
def tone(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with wave.open("tone.wav", "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(RATE)
        file.writeframes(b"".join(struct.pack("<h", round(8000 * math.sin(i / 10))) for i in range(FRAMES)))
    return "tone.wav"


def test_the_table_names_every_renderer_once():
    names = [name for name, _ in ROWS]
    assert sorted(names) == sorted(renderers.__all__ + ["v0.Renderer"])


@pytest.mark.parametrize("mode", ["sft", "completion"])
@pytest.mark.parametrize("name, outcome", ROWS, ids=[name for name, _ in ROWS])
def test_an_audio_part_is_handled_as_the_readme_says(name, outcome, mode, tone):
    renderer = make(name)
    for location in (tone, "missing.wav"):
        if "DmelTokenSpan" in outcome:
            if location == tone:
                spans = render(renderer, mode, location)
                assert [type(s.span).__name__ for s in spans].count("DmelTokenSpan") == 1
            else:
                with pytest.raises(ValueError, match=as_pattern(outcome[-1])):
                    render(renderer, mode, location)
        elif outcome[0].startswith("<reminder>"):
            spans = render(renderer, mode, location)
            text = renderer.tokenizer.decode([t for s in spans for t in s.span.tokens])
            assert text.count(outcome[0]) == 1, text
        else:
            assert outcome[0] == "ValueError"
            with pytest.raises(ValueError, match=as_pattern(outcome[1])):
                render(renderer, mode, location)
