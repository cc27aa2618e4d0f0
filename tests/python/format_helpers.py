"""Message builders and span helpers shared by the tests of the chat formats."""

from wkz_renderers import chat, tokenizers, v0
from wkz_renderers.renderers import (DeepSeekR1, DeepSeekV3, DeepSeekV4, DeepSeekV31, DeepSeekV41, Glm52, Glm53,
                                     Glm53Flash, GptOss, KimiK2, KimiK25, Nemotron3, Qwen3, Qwen35, Qwen38)

USER, MODEL, SYSTEM, TOOL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System", "Tool"))


def msg(author, content, weight=None):
    """A message, with training metadata of `weight` when one is given."""
    metadata = None if weight is None else chat.MessageMetadata(training_metadata=chat.TrainingMetadata(weight, False))
    return chat.Message(content, author, message_metadata=metadata)


def call(name, **args):
    """A model message calling `name` with arguments given as JSON texts."""
    return msg(MODEL, chat.InvokeTool(chat.StructuredToolCall(name, [chat.ToolArg(k, v) for k, v in args.items()])))


def ids_of(spans):
    """The ids of a list of text token spans."""
    out = []
    for span in spans:
        out.extend(span.span.tokens)
    return out


def prompt_text(renderer, messages):
    """The decoded text of the completion prompt of `messages`."""
    spans, _ = renderer.render_for_completion(messages)
    return renderer.tokenizer.decode(ids_of(spans))


def answer_after_prompt(renderer, history, turn):
    """The ids of `turn` as the model samples them after the prompt of `history`."""
    prompt, _ = renderer.render_for_completion(history)
    examples = renderer.render_for_sft(history + turn)
    ids = ids_of(examples[-1].input_token_spans)
    start = len(ids_of(prompt))
    assert ids[:start] == ids_of(prompt)
    return ids[start:]


def v0_answer(renderer, history, turn):
    """v0 has no generation prefix: the rendered turn alone is the continuation."""
    spans, _ = renderer.render_for_completion(turn)
    return ids_of(spans)


# Every class that renders and parses tool calls: how to make one, and how to
# take the ids the model samples for a turn after a history.
TOOL_CALL_FAMILIES = {
    "KimiK2": (KimiK2, answer_after_prompt),
    "KimiK25": (KimiK25, answer_after_prompt),
    "Qwen3": (Qwen3, answer_after_prompt),
    "DeepSeekV3": (DeepSeekV3, answer_after_prompt),
    "DeepSeekR1": (DeepSeekR1, answer_after_prompt),
    "DeepSeekV31": (DeepSeekV31, answer_after_prompt),
    "DeepSeekV4": (lambda: DeepSeekV4(thinking_mode="chat"), answer_after_prompt),
    "DeepSeekV41": (lambda: DeepSeekV41(thinking_mode="chat"), answer_after_prompt),
    "Qwen35": (Qwen35, answer_after_prompt),
    "Qwen38": (Qwen38, answer_after_prompt),
    "Nemotron3": (Nemotron3, answer_after_prompt),
    "Nemotron3Ultra": (lambda: Nemotron3(ultra=True), answer_after_prompt),
    "Glm52": (Glm52, answer_after_prompt),
    "Glm53": (Glm53, answer_after_prompt),
    "Glm53Flash": (Glm53Flash, answer_after_prompt),
    "GptOss": (lambda: GptOss("low", "2025-06-28"), answer_after_prompt),
    "v0": (lambda: v0.Renderer(tokenizers.O200kBaseChatTokenizer()), v0_answer),
}

# The DeepSeek V3-family formats have no place for tool declarations.
NO_TOOL_DECLARATIONS = {"DeepSeekV3", "DeepSeekR1", "DeepSeekV31"}
