"""MessageList: subscripts and slices checked against a Python list holding the
same messages, membership, iteration over a snapshot, JSON text, the
end-of-sampling marker and the message sources of from_messages."""

import json

import pytest
from hypothesis import given, strategies as st

import wkz_renderers.chat as c

USER = c.Author(c.AuthorKind.User)


def msgs(n):
    return [c.Message(c.Text(str(i)), USER) for i in range(n)]


@pytest.mark.parametrize("n", [0, 1, 3, 7])
def test_integer_subscripts_match_a_list(n):
    items = msgs(n)
    ml = c.MessageList(items)
    assert len(ml) == n and bool(ml) == (n > 0)
    for i in range(-n - 2, n + 2):
        if -n <= i < n:
            assert ml[i] == items[i]
        else:
            with pytest.raises(IndexError, match="^Index out of bounds$"):
                ml[i]
    if n > 1:
        assert ml[True] == items[1]
        assert ml[1] is not ml[1]


@given(n=st.integers(0, 8), start=st.none() | st.integers(-12, 12), stop=st.none() | st.integers(-12, 1000),
       step=st.none() | st.integers(-4, 4).filter(bool))
def test_slices_match_a_list(n, start, stop, step):
    items = msgs(n)
    got = c.MessageList(items)[start:stop:step]
    assert type(got) is list
    assert got == items[start:stop:step]


@pytest.mark.parametrize("index,error,text", [
    (2**63, TypeError, "MessageList indices must be integers or slices"),
    (1.5, TypeError, "MessageList indices must be integers or slices"),
    ("0", TypeError, "MessageList indices must be integers or slices"),
    (slice(None, None, 0), ValueError, None),
    (slice("a", None), TypeError, None),
])
def test_bad_subscripts(index, error, text):
    with pytest.raises(error) as info:
        c.MessageList(msgs(3))[index]
    if text:
        assert str(info.value) == text


def test_not_a_sequence():
    ml = c.MessageList(msgs(2))
    with pytest.raises(TypeError):
        reversed(ml)
    with pytest.raises(TypeError):
        ml[0] = msgs(1)[0]
    with pytest.raises(TypeError):
        del ml[0]
    with pytest.raises(TypeError):
        ml + ml
    with pytest.raises(TypeError):
        c.MessageList(ml)


def test_messages_attribute_is_a_copy():
    ml = c.MessageList(msgs(2))
    got = ml.messages
    got.append(msgs(1)[0])
    got[0].author = c.Author(c.AuthorKind.Tool)
    assert ml == c.MessageList(msgs(2))
    ml.messages = msgs(3)
    assert len(ml) == 3
    assert c.MessageList.default() == c.MessageList([])


def test_membership():
    ml = c.MessageList(msgs(3))
    assert msgs(3)[2] in ml
    assert c.Message(c.Text("x"), USER) not in ml
    with pytest.raises(TypeError) as info:
        1 in ml
    assert info.value.__notes__ == ["while processing 'message'"]


def test_iteration_works_on_a_snapshot():
    ml = c.MessageList(msgs(2))
    it = iter(ml)
    assert iter(it) is it
    ml.append_model_end_sampling()
    assert list(it) == msgs(2)
    assert list(it) == []
    with pytest.raises(StopIteration):
        next(it)
    assert len(list(ml)) == 3


def test_append_model_end_sampling():
    ml = c.MessageList([])
    assert ml.append_model_end_sampling() is None
    ml.append_model_end_sampling()
    marker = c.Message(c.ModelEndSampling(), c.Author(c.AuthorKind.Model), "", c.MessageChannel.Main)
    assert ml.messages == [marker, marker]
    assert ml[-1].channel == "" and ml[-1].message_metadata is None


def test_to_json_is_the_state_text():
    ml = c.MessageList(msgs(2) + [c.Message(c.ToolError("e\u00e9\n"), c.Author(c.AuthorKind.Tool, "t"))])
    text = ml.to_json()
    assert text == ml.__getstate__()
    assert " " not in text.replace("e\u00e9", "")
    data = json.loads(text)
    assert list(data) == ["messages"]
    assert data["messages"][2] == {"author": {"kind": "Tool", "name": "t"}, "channel": "", "channel_enum": None,
                                   "message_metadata": None, "content": {"ToolError": {"text": "e\u00e9\n"}}}
    restored = c.MessageList([])
    restored.__setstate__(text)
    assert restored == ml


def test_from_messages_sources():
    items = msgs(3)
    ml = c.MessageList(items)
    assert c.MessageList.from_messages(ml) == ml
    assert c.MessageList.from_messages(items) == ml
    assert c.MessageList.from_messages(tuple(items)) == ml
    assert c.MessageList.from_messages([]) == c.MessageList([])
    assert ml.copy() == ml and ml.copy(messages=[]) == c.MessageList([])
    for bad in ("abc", 5, [items[0], c.Text("x")], {1: items[0]}):
        with pytest.raises(ValueError) as info:
            c.MessageList.from_messages(bad)
        assert str(info.value) == "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"
        assert info.value.__notes__ == ["while processing 'messages'"]


def test_equality_is_elementwise():
    assert c.MessageList(msgs(2)) == c.MessageList(msgs(2))
    assert c.MessageList(msgs(2)) != c.MessageList(msgs(3))
    assert c.MessageList(msgs(2)) != msgs(2)


@pytest.mark.parametrize("bad,text,notes", [
    ((), "'tuple' object is not an instance of 'list'", ["while processing 'messages'"]),
    (None, "'None' is not an instance of 'list'", ["while processing 'messages'"]),
    ({"role": "user"}, "'dict' object is not an instance of 'list'", ["while processing 'messages'"]),
    ([1], "'int' object is not an instance of 'dict'", None),
    ([{"role": "user", "content": "a"}, None], "'None' is not an instance of 'dict'", None),
])
def test_from_oss_messages_refuses_other_containers(bad, text, notes):
    with pytest.raises(TypeError) as info:
        c.MessageList.from_oss_messages(bad)
    assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == notes


def test_from_oss_messages_takes_list_and_dict_subclasses():
    class Dicts(list):
        pass

    class Entry(dict):
        pass

    got = c.MessageList.from_oss_messages(Dicts([Entry(role="user", content="0"), {"role": "user", "content": "1"}]))
    assert [(m.author, m.content) for m in got] == [(USER, c.Text("0")), (USER, c.Text("1"))]
