"""Training examples of the families that build one example per trained action
and merge them, checked on random conversations against a reference built the
plain way: each action's example is its prompt (the completion prompt of the
conversation before it, rendered whole) followed by the action, and the
examples are merged by a straightforward Python fold (each example that is a
prefix of another is folded into it, weights summed in float32 in input
order). Ids, weights and example boundaries must agree exactly.

The action of an example is taken from a conversation cut after that action in
which every earlier model message weighs 0, so it is the only one trained; its
prompt part is checked against `render_for_completion` of the messages before
it.
"""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from wkz_renderers import chat
from wkz_renderers.renderers import (DeepSeekR1, DeepSeekV3, DeepSeekV4, DeepSeekV31, DeepSeekV41, GptOss, KimiK2,
                                     KimiK25)

USER, MODEL, SYSTEM = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System"))
WORDS = ["the", "weather", " in", "Paris", "\n", "  ", "42", "é", "tool", "{}", "<think>", "ok."]

# name, factory, trainable rule ("model" or "default"), options of the generator
FAMILIES = [
    ("GptOss", GptOss, "model", {"thinking": True}),
    ("KimiK2", KimiK2, "model", {"thinking": True}),
    ("KimiK25", KimiK25, "model", {"thinking": True}),
    ("KimiK25 keeps thinking", lambda: KimiK25(strip_thinking_from_history=False), "model", {"thinking": True}),
    ("DeepSeekV3", DeepSeekV3, "default", {"thinking": True}),
    ("DeepSeekR1", DeepSeekR1, "default", {"thinking": True}),
    ("DeepSeekV31", DeepSeekV31, "default", {"thinking": False}),
    ("DeepSeekV31 thinking", DeepSeekV31.thinking, "default", {"thinking": True}),
    ("DeepSeekV4", DeepSeekV4, "default", {"thinking": True}),
    ("DeepSeekV4 no thinking", lambda: DeepSeekV4(thinking_mode="chat"), "default", {"thinking": True}),
    ("DeepSeekV41", DeepSeekV41, "default", {"thinking": True}),
]


def text(draw):
    return "".join(draw(st.lists(st.sampled_from(WORDS), min_size=1, max_size=4)))


@st.composite
def conversations(draw, thinking):
    """Mostly well-formed agentic conversations: user turns, model turns of
    thinking, text and tool calls, tool results answering the calls, the odd
    system message, end-of-sampling marker and loss weight."""
    messages = []
    if draw(st.booleans()):
        messages.append(chat.Message(chat.Text(text(draw)), SYSTEM))
    calls = 0
    for _ in range(draw(st.integers(2, 5))):
        messages.append(chat.Message(chat.Text(text(draw)), USER))
        for _ in range(draw(st.integers(1, 3))):
            steps = ["think", "text", "call", "end", "think call"] if thinking else ["text", "call", "end"]
            kinds = " ".join(draw(st.lists(st.sampled_from(steps), min_size=1, max_size=3))).split()
            pending = []
            for kind in kinds:
                weight = draw(st.sampled_from([None, None, 0.0, 0.0, 0.5, 2.0]))
                metadata = None if weight is None else chat.MessageMetadata(
                    training_metadata=chat.TrainingMetadata(weight, False))
                if kind == "think":
                    content = chat.Thinking(text(draw))
                elif kind == "text":
                    content = chat.Text(text(draw))
                elif kind == "end":
                    content = chat.ModelEndSampling()
                else:
                    calls += 1
                    call_id = f"functions.lookup:{calls}"
                    pending.append(call_id)
                    content = chat.InvokeTool(chat.StructuredToolCall(
                        "lookup", [chat.ToolArg("q", '"' + str(calls) + '"')], tool_call_id=call_id))
                messages.append(chat.Message(content, MODEL, message_metadata=metadata))
            for call_id in pending:
                messages.append(chat.Message(chat.Text(text(draw)), chat.Author(chat.AuthorKind.Tool, "lookup"),
                                             message_metadata=chat.MessageMetadata(tool_call_id=call_id)))
        if draw(st.integers(0, 24)) == 0:
            messages.append(chat.Message(chat.Text(text(draw)), SYSTEM))
    return messages


def weight_of(message):
    metadata = message.message_metadata
    if metadata is None or metadata.training_metadata is None:
        return None
    return metadata.training_metadata.weight


def trainable(rule, message):
    if message.author.kind != chat.AuthorKind.Model:
        return False
    weight = weight_of(message)
    if rule == "model":
        if type(message.content) is chat.ModelEndSampling:
            return False
        return weight is None or np.float32(weight) > 0
    return weight is None or weight > 0


def actions(rule, messages):
    """Maximal runs of trainable messages, each extended by an end-of-sampling
    message right after it."""
    found, start = [], None
    for i, message in enumerate(messages):
        if start is not None and type(message.content) is chat.ModelEndSampling:
            found.append((start, i + 1))
            start = None
        elif trainable(rule, message):
            if start is None:
                start = i
        elif start is not None:
            found.append((start, i))
            start = None
    if start is not None:
        found.append((start, len(messages)))
    return found


def untrained(message):
    if message.author.kind != chat.AuthorKind.Model:
        return message
    return message.copy(message_metadata=chat.MessageMetadata(training_metadata=chat.TrainingMetadata(0.0, False)))


def ids_of(spans):
    return [t for span in spans for t in span.span.tokens]


def example_of(renderer, messages, start, end):
    """The example of the action [start, end) alone: its prompt and its action."""
    alone = [untrained(m) for m in messages[:start]] + list(messages[start:end])
    prompt, _ = renderer.render_for_completion(messages[:start])
    prompt_alone, _ = renderer.render_for_completion(alone[:start])
    assert ids_of(prompt_alone) == ids_of(prompt)  # weights do not change prompts
    (example,) = renderer.render_for_sft(alone)
    ids = ids_of(example.input_token_spans)
    weights = np.array(example.per_token_loss_weight_unshifted, dtype=np.float32)
    prompt_ids = ids_of(prompt)
    assert ids[:len(prompt_ids)] == prompt_ids
    assert not weights[:len(prompt_ids)].any()
    return ids, weights


def reference_merge(examples):
    slots = [(ids, weights.copy()) for ids, weights in examples]
    out = []
    for i in range(len(slots)):
        if slots[i] is None:
            continue
        anchor = i
        for j in range(i + 1, len(slots)):
            if slots[j] is None:
                continue
            (a_ids, a_weights), (b_ids, b_weights) = slots[anchor], slots[j]
            m = min(len(a_ids), len(b_ids))
            if a_ids[:m] != b_ids[:m]:
                continue
            if len(a_ids) < len(b_ids):
                b_weights[:len(a_weights)] = a_weights + b_weights[:len(a_weights)]
                slots[anchor] = None
                anchor = j
            else:
                a_weights[:len(b_weights)] += b_weights
                slots[j] = None
        out.append(slots[anchor])
        slots[anchor] = None
    return out


def reference_examples(name, renderer, rule, messages):
    found = actions(rule, messages)
    if name == "KimiK2":
        if not messages or messages[-1].author.kind != chat.AuthorKind.Model:
            return []
        found = found[-1:]
    return reference_merge([example_of(renderer, messages, start, end) for start, end in found])


@pytest.mark.parametrize("name, factory, rule, options", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_examples_match_the_per_action_reference(name, factory, rule, options):
    renderer = factory()
    rendered = {"count": 0}

    # GPT-OSS refuses many of the drawn conversations; of 30, fewer than ten
    # were rendered now and then, which failed the count below by chance.
    @settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(conversations(options["thinking"]))
    def check(messages):
        try:
            got = renderer.render_for_sft(messages)
        except ValueError:
            return  # a conversation this family refuses
        rendered["count"] += 1
        expected = reference_examples(name, renderer, rule, messages)
        assert len(got) == len(expected)
        for example, (ids, weights) in zip(got, expected):
            spans = example.input_token_spans
            assert all(type(s.span) is chat.EncodedTextTokenSpan for s in spans)
            assert len(spans) <= 1  # re-coalesced
            assert ids_of(spans) == ids
            got_weights = np.array(example.per_token_loss_weight_unshifted, dtype=np.float32)
            assert got_weights.tobytes() == weights.tobytes()  # -0.0 and +0.0 told apart

    check()
    assert rendered["count"] >= 10
