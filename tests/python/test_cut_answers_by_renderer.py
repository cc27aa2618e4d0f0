"""What every parser makes of an answer cut short, as the README's table of cut
answers states it: the table is read from the README, and each of its rows is
checked against every renderer it names. The answers are rendered training
examples past their prompt, a text and a tool call, cut inside the text and
inside the call's argument. Every renderer class of the package has a row."""

import json

import pytest
import torch  # noqa: F401  (the module attaches to torch's libtorch)

from readme_tables import make_renderer as make, table_rows
from wkz_renderers import chat, renderers

TABLE_HEAD = "| renderer | text cut short | a tool call cut short |"
SYSTEM, USER, MODEL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("System", "User", "Model"))
# The families whose formats have no place for a tool declaration.
NO_DECLARATIONS = {"DeepSeekV3", "DeepSeekR1", "DeepSeekV31"}

TEXT = "Sunny and warm, twenty-one degrees in the city today."
CITY = "Paris, the capital of France"
TOOL = chat.ToolSpecJson("function", "get_weather", "The weather in a city",
                         {"type": "object", "properties": {"city": {"type": "string"}}})
ANSWERS = {
    # answer, the text its ids are cut after, what a parser that keeps the cut text gives back
    "text": ([chat.Message(chat.Text(TEXT), MODEL)], " twenty", "Sunny and warm, twenty"),
    "call": ([chat.Message(chat.InvokeTool(chat.StructuredToolCall(
        "get_weather", [chat.ToolArg("city", json.dumps(CITY))], tool_call_id="functions.get_weather:0")), MODEL)],
        " capital", None),
}


ROWS = [(name, {"text": text, "call": call}) for name, (text, call) in table_rows(TABLE_HEAD)]


def ids_of(spans):
    return [t for s in spans for t in s.span.tokens]


def answer_ids(renderer, name, answer):
    """(parser, the ids of the whole answer): the training example's ids past the prompt's."""
    conversation = [chat.Message(chat.Text("Weather in Paris?"), USER)]
    if name not in NO_DECLARATIONS:
        conversation.insert(0, chat.Message(chat.ToolDeclareJson([TOOL]), SYSTEM))
    prompt, parser = renderer.render_for_completion(conversation)
    end_of_turn = [chat.Message(chat.ModelEndSampling(), MODEL)]
    whole = ids_of(renderer.render_for_sft(conversation + answer + end_of_turn)[-1].input_token_spans)
    assert whole[:len(ids_of(prompt))] == ids_of(prompt)
    return parser, whole[len(ids_of(prompt)):]


def cut_after(renderer, ids, text):
    """The shortest head of `ids` that decodes to a text ending in `text`."""
    return next(ids[:k] for k in range(1, len(ids)) if renderer.tokenizer.decode(ids[:k]).endswith(text))


def test_the_table_names_every_renderer_once():
    assert sorted(name for name, _ in ROWS) == sorted(renderers.__all__ + ["v0.Renderer"])


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("name, cells", ROWS, ids=[name for name, _ in ROWS])
def test_a_cut_answer_is_parsed_as_the_readme_says(name, cells, answer):
    renderer = make(name)
    messages, cut_text, kept = ANSWERS[answer]
    parser, whole = answer_ids(renderer, name, messages)
    assert whole[-1] in renderer.stop()  # how a finished answer is told from a cut one
    cut = cut_after(renderer, whole, cut_text)
    outcome = cells[answer]
    if outcome[0] == "ValueError":
        with pytest.raises(ValueError) as raised:
            parser.parse_tokens(cut)
        assert type(raised.value.kind).__name__ == outcome[1]
        return
    contents = [m.content for m in parser.parse_tokens(cut)]
    assert [type(c).__name__ for c in contents] == ["Text", "ModelEndSampling"], contents
    if kept is not None:
        assert contents[0].text == kept
    else:  # the call's markup, up to the cut in its argument
        assert contents[0].text.startswith(outcome[0].removesuffix("..."))
        assert contents[0].text.endswith(CITY[:CITY.index(cut_text.strip()) + len(cut_text.strip())])


def test_v0_gives_back_a_closed_message_without_the_end_of_sampling():
    renderer = make("v0.Renderer")
    for messages, _, _ in ANSWERS.values():
        parser, whole = answer_ids(renderer, "v0.Renderer", messages)
        assert renderer.tokenizer.decode(whole[-2:]) == "<|end_message|><|content_model_end_sampling|>"
        assert [m.content for m in parser.parse_tokens(whole[:-1])] == [messages[0].content]
