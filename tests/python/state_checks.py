"""A check of the JSON state hook shared by the chat and span tests."""

import json

import pytest


def assert_refused_unchanged(obj, state, message=None):
    """`obj.__setstate__(state)` raises ValueError (with `message`, when given)
    and leaves `obj` as it was: fields read before the failing one are not kept.
    `state` is JSON text or a value to dump. Compared by debug text and state,
    which also hold for NaN fields and tensors."""
    text = state if isinstance(state, str) else json.dumps(state)
    before = (repr(obj), obj.__getstate__())
    with pytest.raises(ValueError) as info:
        obj.__setstate__(text)
    if message is not None:
        assert str(info.value) == message
    assert (repr(obj), obj.__getstate__()) == before
