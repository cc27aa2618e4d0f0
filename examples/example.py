"""The main job of wkz_renderers, end to end: a conversation becomes exact token
ids for a model, and the ids a model samples become messages again."""

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

from wkz_renderers import chat, tokenizers, v0

tokenizer = tokenizers.O200kBaseChatTokenizer()
renderer = v0.Renderer(tokenizer)

conversation = [
    chat.Message(chat.Text("You are brief."), chat.Author(chat.AuthorKind.System)),
    chat.Message(chat.Text("What is the weather in Zürich?"), chat.Author(chat.AuthorKind.User, "ann")),
]

# The inference prompt and a parser for the model's answer.
spans, parser = renderer.render_for_completion(conversation)
# Text spans carry ids; image, audio and padding spans stand for model inputs of their own.
prompt_ids = [token for span in spans if isinstance(span.span, chat.EncodedTextTokenSpan) for token in span.span.tokens]
print(f"prompt: {len(prompt_ids)} ids {prompt_ids}")
print(f"decoded: {tokenizer.decode(prompt_ids)!r}")
print(f"stop tokens: {renderer.stop()}")

# What a model might sample: a tool call, a short answer, the end of its turn.
answer = [
    chat.Message(chat.InvokeTool(chat.StructuredToolCall("weather", [chat.ToolArg("city", '"Zürich"')])),
                 chat.Author(chat.AuthorKind.Model)),
    chat.Message(chat.Text("Sunny, 21 °C."), chat.Author(chat.AuthorKind.Model)),
    chat.Message(chat.ModelEndSampling(), chat.Author(chat.AuthorKind.Model)),
]
answer_spans, _ = renderer.render_for_completion(answer)
sampled = [token for span in answer_spans if isinstance(span.span, chat.EncodedTextTokenSpan)
           for token in span.span.tokens]
print(f"sampled: {len(sampled)} ids")

for message in parser.parse_tokens(sampled):
    print(f"parsed: {message.author.kind} {message.content!r}")

# Training: one example with a loss weight per token (only the model's turn is trained).
example, = renderer.render_for_sft(conversation + answer)
weights = example.per_token_loss_weight_unshifted
print(f"training example: {len(weights)} tokens, {int(sum(weights))} trained")
