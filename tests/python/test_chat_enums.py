"""The enumeration classes AuthorKind, MessageChannel, ImageFormat and
AudioFormat: shared variant objects, from_id, from_str, variants(), integer
conversion, hash, equality and pickling."""

import copy
import pickle

import pytest

import wkz_renderers.chat as c

ImageFormat = c.ImageFormat

TABLES = [
    (c.AuthorKind, ["User", "Model", "Tool", "System"]),
    (c.MessageChannel, ["Main", "Analysis", "Final", "Commentary", "ToolArtifact"]),
    (ImageFormat, ["Png", "Jpeg", "Webp"]),
    (c.AudioFormat, ["Wav", "Mp3", "Flac", "Dmel", "Mel"]),
]

tables = pytest.mark.parametrize("cls,names", TABLES, ids=[t[0].__name__ for t in TABLES])


@tables
def test_variants_by_id(cls, names):
    for id_, name in enumerate(names):
        variant = getattr(cls, name)
        assert variant is cls.from_id(id_)
        assert variant.name == name and variant.value == id_ and int(variant) == id_
        assert repr(variant) == f"{cls.__name__}.{name}"
        assert variant == id_ and not variant != id_
        assert pickle.loads(pickle.dumps(variant)) is variant
        assert copy.copy(variant) is variant and copy.deepcopy(variant) is variant
        fn, args = variant.__reduce__()
        assert fn == cls.from_id and args == (id_,)


@tables
def test_variants_are_new_objects(cls, names):
    variants = cls.variants()
    assert isinstance(variants, tuple) and len(variants) == len(names)
    for id_, variant in enumerate(variants):
        assert variant == getattr(cls, names[id_]) and variant is not getattr(cls, names[id_])
    assert cls.variants()[0] is not variants[0]


@tables
def test_from_str_lower_cases_then_matches_exactly(cls, names):
    for name in names:
        variant = getattr(cls, name)
        for spelling in (name, name.upper(), name.lower(), name.swapcase()):
            assert cls.from_str(spelling) is variant
    for bad in (" " + names[0].lower(), names[0].lower() + " ", "tool_artifact", "jpg", ""):
        with pytest.raises(ValueError) as info:
            cls.from_str(bad)
        assert str(info.value) == f"INVALID_ARGUMENT: No value in enum with name matching {bad}"
    with pytest.raises(TypeError) as info:
        cls.from_str(1)
    assert info.value.__notes__ == ["while processing 'name'"]


def test_from_str_uses_full_unicode_lower_casing():
    # U+0130 lower-cases to "i" + U+0307, so it matches nothing; the Kelvin sign
    # lower-cases to "k".
    with pytest.raises(ValueError):
        c.AuthorKind.from_str("SYST\u0130M")
    assert c.MessageChannel.from_str("TOOLARTIFACT") is c.MessageChannel.ToolArtifact


@tables
@pytest.mark.parametrize("bad,error,text", [
    (-1, ValueError, "No enum matching -1"),
    (2**31, OverflowError, None),
    (-(2**31) - 1, OverflowError, None),
    ("0", TypeError, None),
])
def test_from_id_refusals(cls, names, bad, error, text):
    with pytest.raises(error) as info:
        cls.from_id(bad)
    if text:
        assert str(info.value) == text
    if error is not ValueError:
        assert info.value.__notes__ == ["while processing 'id'"]


@tables
def test_from_id_past_the_last_variant(cls, names):
    with pytest.raises(ValueError, match=f"^No enum matching {len(names)}$"):
        cls.from_id(len(names))


def test_equality_with_integers_and_other_classes():
    assert c.AuthorKind.Model == True  # noqa: E712
    assert c.AuthorKind.User == False  # noqa: E712
    assert (c.AuthorKind.User == 0.0) is False
    assert (c.AuthorKind.User == 2**40) is False
    assert (c.AuthorKind.User == c.MessageChannel.Main) is False
    assert c.AuthorKind.User != c.MessageChannel.Main
    with pytest.raises(TypeError):
        c.AuthorKind.User < c.AuthorKind.Model
    with pytest.raises(TypeError):
        [10, 11][c.AuthorKind.Model]  # no __index__


def test_hash_depends_on_the_id_only():
    assert hash(c.AuthorKind.User) == hash(c.MessageChannel.Main) == -3737345886862931216
    assert hash(c.AuthorKind.Model) == 1742378985846435984
    assert {c.AuthorKind.User: 1}.get(0) is None
    assert {c.AuthorKind.User: 1}[c.AuthorKind.from_str("user")] == 1


def test_variant_objects_are_immutable_and_classes_uncallable():
    with pytest.raises(AttributeError):
        c.AuthorKind.User.name = "x"
    with pytest.raises(TypeError):
        c.AuthorKind()
    with pytest.raises(TypeError):
        ImageFormat()


def test_getters_return_the_shared_variant_objects():
    assert c.Author(c.AuthorKind.Tool).kind is c.AuthorKind.Tool
    m = c.Message(c.Text("a"), c.Author(c.AuthorKind.User), channel_enum=c.MessageChannel.Analysis)
    assert m.channel_enum is c.MessageChannel.Analysis
    h = c.StreamingMessageHeader(c.Author(c.AuthorKind.User), c.MessageChannel.Final)
    assert h.channel is h.channel is c.MessageChannel.Final
    assert c.ImagePointer("a", ImageFormat.Webp, 1, 1).format is ImageFormat.Webp


def test_first_use_from_several_threads_gives_one_object():
    import threading
    seen = []
    barrier = threading.Barrier(8)

    def read():
        barrier.wait()
        seen.append(c.MessageChannel.from_id(1))

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(s is c.MessageChannel.Analysis for s in seen)
