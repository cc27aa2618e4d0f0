"""Message builders and span helpers shared by the tests of the chat formats."""

from wkz_renderers import chat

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
