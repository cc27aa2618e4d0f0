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

Besides random conversations, a table of shapes that long training data
takes: agent loops (one request, many rounds of thinking, tool call and tool
result, one answer), sessions of several such requests, tool declarations and
system messages in the middle, weights of 0, -0.0 and others with
end-of-sampling markers, and images (KimiK25).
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
# (the DeepSeek V3 family declares no tools, so its conversations hold no
# declaration)
FAMILIES = [
    ("GptOss", GptOss, "model", {"thinking": True}),
    ("KimiK2", KimiK2, "model", {"thinking": True}),
    ("KimiK25", KimiK25, "model", {"thinking": True}),
    ("KimiK25 keeps thinking", lambda: KimiK25(strip_thinking_from_history=False), "model", {"thinking": True}),
    ("DeepSeekV3", DeepSeekV3, "default", {"thinking": True, "declare": False}),
    ("DeepSeekR1", DeepSeekR1, "default", {"thinking": True, "declare": False}),
    ("DeepSeekV31", DeepSeekV31, "default", {"thinking": False, "declare": False}),
    ("DeepSeekV31 thinking", DeepSeekV31.thinking, "default", {"thinking": True, "declare": False}),
    ("DeepSeekV4", DeepSeekV4, "default", {"thinking": True}),
    ("DeepSeekV4 no thinking", lambda: DeepSeekV4(thinking_mode="chat"), "default", {"thinking": True}),
    ("DeepSeekV41", DeepSeekV41, "default", {"thinking": True}),
]
FACTORIES = {name: (factory, rule) for name, factory, rule, _ in FAMILIES}
FACTORIES["KimiK25 without thinking"] = (KimiK25.disable_thinking, "model")
FACTORIES["DeepSeekV41 no thinking"] = (lambda: DeepSeekV41(thinking_mode="chat"), "default")
TOOL = chat.Author(chat.AuthorKind.Tool, "lookup")


def text(draw):
    return "".join(draw(st.lists(st.sampled_from(WORDS), min_size=1, max_size=4)))


def declaration(name, author):
    parameters = {"type": "object", "properties": {"q": {"type": "string"}}}
    return chat.Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", name, "Looks up.", parameters)]), author)


@st.composite
def conversations(draw, thinking, declare=True):
    """Mostly well-formed agentic conversations: user turns, model turns of
    thinking, text and tool calls, tool results answering the calls (now and
    then a long loop of them), the odd system message, tool declaration,
    end-of-sampling marker and loss weight (-0.0 among them)."""
    messages = []
    if draw(st.booleans()):
        messages.append(chat.Message(chat.Text(text(draw)), SYSTEM))
    calls = 0
    for _ in range(draw(st.integers(2, 5))):
        messages.append(chat.Message(chat.Text(text(draw)), USER))
        if declare and draw(st.integers(0, 9)) == 0:
            messages.append(declaration(f"tool{len(messages)}", draw(st.sampled_from([SYSTEM, USER]))))
        for _ in range(draw(st.sampled_from([1, 2, 3, 1, 2, 3, 8]))):
            steps = ["think", "text", "call", "end", "think call"] if thinking else ["text", "call", "end"]
            kinds = " ".join(draw(st.lists(st.sampled_from(steps), min_size=1, max_size=3))).split()
            pending = []
            for kind in kinds:
                weight = draw(st.sampled_from([None, None, 0.0, -0.0, 0.5, 2.0]))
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
    """One entry per token: its id, or for each token of an image the image
    and the token's place in it."""
    out = []
    for span in spans:
        s = span.span
        if type(s) is chat.EncodedTextTokenSpan:
            out += s.tokens
        else:
            out += [(s.location, s.width, s.height, s.num_tokens, k) for k in range(s.num_tokens)]
    return out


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


def check_against_reference(name, renderer, rule, messages):
    got = renderer.render_for_sft(messages)
    expected = reference_examples(name, renderer, rule, messages)
    assert len(got) == len(expected)
    for example, (ids, weights) in zip(got, expected):
        spans = example.input_token_spans
        kinds = [type(s.span) for s in spans]
        assert all(kinds[k] is not chat.EncodedTextTokenSpan or kinds[k + 1] is not chat.EncodedTextTokenSpan
                   for k in range(len(kinds) - 1))  # re-coalesced
        assert ids_of(spans) == ids
        got_weights = np.array(example.per_token_loss_weight_unshifted, dtype=np.float32)
        assert got_weights.tobytes() == weights.tobytes()  # -0.0 and +0.0 told apart


@pytest.mark.parametrize("name, factory, rule, options", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_examples_match_the_per_action_reference(name, factory, rule, options):
    renderer = factory()
    rendered = {"count": 0}

    # GPT-OSS refuses many of the drawn conversations; of 30, fewer than ten
    # were rendered now and then, which failed the count below by chance.
    @settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(conversations(options["thinking"], options.get("declare", True)))
    def check(messages):
        try:
            got = renderer.render_for_sft(messages)
        except ValueError:
            return  # a conversation this family refuses
        rendered["count"] += 1
        assert len(got) == len(reference_examples(name, renderer, rule, messages))
        check_against_reference(name, renderer, rule, messages)

    check()
    assert rendered["count"] >= 10


def weighted(message, weight):
    if weight is None:
        return message
    return message.copy(message_metadata=chat.MessageMetadata(training_metadata=chat.TrainingMetadata(weight, False)))


def loop(rounds, first=0, think=True, beside=False, weights=(None,), markers=(), image=None):
    """One request, `rounds` rounds of (thinking, tool call, tool result), one
    answer. Round i's model messages weigh weights[i % len]; a marker weight
    m puts an end-of-sampling marker of weight m after round i when
    i % len(markers) picks it (None: no marker)."""
    request = [chat.Message(chat.Text(f"request {first}"), USER)]
    if image:
        request.append(chat.Message(image, USER))
    messages = request
    for i in range(first, first + rounds):
        weight = weights[i % len(weights)]
        call_id = f"functions.lookup:{i}"
        if think:
            messages.append(weighted(chat.Message(chat.Thinking(f"step {i}: look up"), MODEL), weight))
        if beside:
            messages.append(weighted(chat.Message(chat.Text(f"checking {i}"), MODEL), weight))
        messages.append(weighted(chat.Message(chat.InvokeTool(chat.StructuredToolCall(
            "lookup", [chat.ToolArg("q", f'"{i}"')], tool_call_id=call_id)), MODEL), weight))
        if markers and markers[i % len(markers)] is not None:
            messages.append(weighted(chat.Message(chat.ModelEndSampling(), MODEL), markers[i % len(markers)]))
        messages.append(chat.Message(chat.Text(f"result {i}"), TOOL,
                                     message_metadata=chat.MessageMetadata(tool_call_id=call_id)))
    if think:
        messages.append(chat.Message(chat.Thinking("done"), MODEL))
    messages.append(chat.Message(chat.Text(f"answer {first}"), MODEL))
    return messages


def reminded(rounds, every, think=True):
    """A loop with a system message after every `every` rounds (reminders, as
    agent frameworks inject)."""
    messages = loop(rounds, think=think)
    for i in reversed(range(every, rounds, every)):
        messages.insert(1 + i * (3 if think else 2), chat.Message(chat.Text(f"Reminder {i}: be brief."), SYSTEM))
    return messages


def session(*rounds, **options):
    """Requests one after another, each a loop of its rounds."""
    messages, first = [], 0
    for n in rounds:
        messages += loop(n, first, **options)
        first += n
    return messages


IMAGE = chat.ImagePointer("i.png", chat.ImageFormat.Png, 280, 140)
SHAPES = {
    "agent loop": loop(30),
    "agent loop of one round": loop(1),
    "request and answer": loop(0),
    "agent loop without thinking": loop(12, think=False),
    "agent loop with text beside the calls": loop(12, beside=True),
    "session of requests": session(6, 0, 9, 1, 5),
    "session without thinking": session(4, 3, think=False),
    "tools declared in the middle": loop(5)[:4] + [declaration("late", USER)] + loop(5, 5)[1:],
    "system message in the middle": loop(4) + [chat.Message(chat.Text("be brief"), SYSTEM)] + loop(4, 4),
    "system reminders": reminded(12, 3),
    "system reminders without thinking": reminded(12, 3, think=False),
    "tool declared midway": [declaration("lookup", USER)] + loop(6)[:10] + [declaration("late", USER)] + loop(6)[10:],
    "system message, then tools declared midway": ([chat.Message(chat.Text("be brief"), SYSTEM)]
                                                   + [declaration("lookup", USER)] + loop(5)[:7]
                                                   + [declaration("late", USER)] + loop(5)[7:]),
    "first system message after a declaration": ([declaration("lookup", USER)] + loop(3)
                                                   + [chat.Message(chat.Text("be brief"), SYSTEM)] + loop(3, 3)),
    "weights 0, -0.0 and others": session(7, 6, weights=(None, 0.0, -0.0, 0.5, 2.0)),
    "end-of-sampling markers": session(7, 5, weights=(1.0, 0.5), markers=(None, 0.0, -0.0, 3.0)),
    "untrained rounds with markers": loop(9, weights=(0.0, -0.0), markers=(-0.0, None, 0.0)),
    "images in the requests": session(3, 4, image=IMAGE),
    "images in tool results": [m.copy(content=IMAGE) if m.author.kind == chat.AuthorKind.Tool and i % 3 == 0 else m
                               for i, m in enumerate(session(3, 2))] + [
        chat.Message(IMAGE, USER), chat.Message(chat.Text("look"), USER), chat.Message(IMAGE, MODEL)],
}
SHAPE_FAMILIES = ["GptOss", "KimiK2", "KimiK25", "KimiK25 keeps thinking", "KimiK25 without thinking", "DeepSeekV3",
                  "DeepSeekR1", "DeepSeekV31", "DeepSeekV31 thinking", "DeepSeekV4", "DeepSeekV4 no thinking",
                  "DeepSeekV41", "DeepSeekV41 no thinking"]


def refuses(name, shape):
    """What a family cannot render: images outside KimiK25, a system message
    after the first in GptOss, tool declarations in the DeepSeek V3 family,
    reasoning in DeepSeek V3.1 without thinking."""
    return (("images" in shape and not name.startswith("KimiK25"))
            or (name == "GptOss" and shape in ("system message in the middle", "system reminders",
                                               "system reminders without thinking",
                                               "first system message after a declaration"))
            or (name.startswith(("DeepSeekV3", "DeepSeekR1")) and "declar" in shape)
            or (name == "DeepSeekV31" and any(type(m.content) is chat.Thinking for m in SHAPES[shape])))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name", SHAPE_FAMILIES)
def test_shapes_of_long_training_data_match_the_reference(name, shape):
    factory, rule = FACTORIES[name]
    renderer, messages = factory(), SHAPES[shape]
    if refuses(name, shape):
        with pytest.raises(ValueError):
            renderer.render_for_sft(messages)
        return
    check_against_reference(name, renderer, rule, messages)
