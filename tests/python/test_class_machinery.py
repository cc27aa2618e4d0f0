"""The Python class machinery, through the test-only module `_wkz_bind_testing`
(tests/python/native), whose classes are built with the same machinery as the
module's own: argument binding and conversion texts, borrow flags, final and
slot-less classes, shared variant objects, thread binding and internal failures.
"""

import gc
import os
import sys
import threading
import types
import weakref

import pytest

sys.path.insert(0, os.environ.get("WKZ_BIND_TESTING_DIR") or os.path.join(os.path.dirname(__file__), "native"))
try:
    import _wkz_bind_testing as t
finally:
    sys.path.pop(0)

S = t.Sample


def raises(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


# (call, exception class, text, note or None)
BINDING_CASES = [
    (lambda: S(), TypeError, "Sample.__new__() missing 1 required positional argument: 'text'", None),
    (lambda: S(*"abcdefghij"), TypeError,
     "Sample.__new__() takes from 1 to 9 positional arguments but 10 were given", None),
    (lambda: S("a", text="b"), TypeError, "Sample.__new__() got multiple values for argument 'text'", None),
    (lambda: S("a", colour=1), TypeError, "Sample.__new__() got an unexpected keyword argument 'colour'", None),
    (lambda: S("a").copy(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), TypeError,
     "Sample.copy() takes from 0 to 9 positional arguments but 10 were given", None),
    (lambda: S("a").hold_shared(), TypeError,
     "Sample.hold_shared() missing 1 required positional argument: 'callback'", None),
    (lambda: S("a").hold_shared(1, 2), TypeError,
     "Sample.hold_shared() takes 1 positional arguments but 2 were given", None),
    (lambda: t.bind_probe(), TypeError, "bind_probe() missing 2 required positional arguments: 'a' and 'b'", None),
    (lambda: t.bind_probe(1, 2), TypeError, "bind_probe() missing 1 required keyword argument: 'k'", None),
    (lambda: t.bind_probe(a=1, b=2, k=3), TypeError,
     "bind_probe() got some positional-only arguments passed as keyword arguments: 'a'", None),
    (lambda: t.Bound(1), TypeError, "Bound.__new__() takes 0 positional arguments but 1 was given", None),
    # conversions: their own class and text, plus the note naming the parameter
    (lambda: S(5), TypeError, "'int' object is not an instance of 'str'", "text"),
    (lambda: S(None), TypeError, "'None' is not an instance of 'str'", "text"),
    (lambda: S("a", ids="12"), TypeError, "Can't extract `str` to `Vec`", "ids"),
    (lambda: S("a", ids={1, 2}), TypeError, "'set' object is not an instance of 'Sequence'", "ids"),
    (lambda: S("a", ids=None), TypeError, "'None' is not an instance of 'Sequence'", "ids"),
    (lambda: S("a", ids=[-1]), OverflowError, "out of range integral type conversion attempted", "ids"),
    (lambda: S("a", ids=[2**32]), OverflowError, "out of range integral type conversion attempted", "ids"),
    (lambda: S("a", count=-1), OverflowError, "out of range integral type conversion attempted", "count"),
    (lambda: S("a", delta=2**31), OverflowError, "out of range integral type conversion attempted", "delta"),
    (lambda: S("a", flag=1), TypeError, "'int' object is not an instance of 'bool'", "flag"),
    (lambda: S("a", count="3"), TypeError, "'str' object cannot be interpreted as an integer", "count"),
    (lambda: S("a", weight="x"), TypeError, "must be real number, not str", "weight"),
    (lambda: t.Holder(t.Color.Red), TypeError, "'Color' object is not an instance of 'Sample'", "sample"),
    (lambda: t.Holder(S("a"), color=0), TypeError, "'int' object is not an instance of 'Color'", "color"),
    (lambda: t.Holder(S("a"), samples=[S("b"), 3]), TypeError,
     "'int' object is not an instance of 'Sample'", "samples"),
]


@pytest.mark.parametrize("call, kind, text, note", BINDING_CASES)
def test_binding_and_conversion_errors(call, kind, text, note):
    error = raises(call)
    assert type(error) is kind
    assert str(error) == text
    assert getattr(error, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_vectorcall_and_tuple_constructor_agree():
    # The class call goes through vectorcall; type.__call__ through tp_new.
    direct = S("a", 3, ids=(1, 2))
    via_new = type.__call__(S, "a", 3, ids=(1, 2))
    for obj in (direct, via_new):
        assert (obj.text, obj.count, obj.ids) == ("a", 3, [1, 2])
    assert str(raises(lambda: type.__call__(S, "a", text="b"))) == (
        "Sample.__new__() got multiple values for argument 'text'")


def test_field_conversions_round_trip():
    class Index:
        def __index__(self):
            return 7

    s = S("é\u2028", count=Index(), flag=True, weight=0.1, ids=b"ab", note=None, big=2**64 - 1,
          delta=-5, ratio=2)
    assert s.text == "é\u2028"
    assert s.count == 7
    assert s.flag is True
    assert s.weight == 0.10000000149011612  # rounded to 32 bits
    assert s.ids == [97, 98]
    assert s.note is None
    assert s.big == 2**64 - 1
    assert (s.delta, s.ratio) == (-5, 2.0)
    assert S("a", weight=1e40).weight == float("inf")
    assert S("a", weight=-1e40).weight == float("-inf")
    assert S("a", ids=range(3)).ids == [0, 1, 2]
    assert S("a", note="x").note == "x"
    with pytest.raises(UnicodeEncodeError):
        S("\ud800")
    np = pytest.importorskip("numpy")
    assert S("a", flag=np.bool_(True)).flag is True
    assert S("a", big=np.uint64(5)).big == 5
    assert str(raises(lambda: S("a", big=-1))) == "can't convert negative int to unsigned"


def test_list_items_come_from_iteration_not_length():
    class Odd:
        def __getitem__(self, i):
            if i < 3:
                return i + 10
            raise IndexError

        def __len__(self):
            raise RuntimeError("length is not available")

    assert S("a", ids=Odd()).ids == [10, 11, 12]

    class Failing:
        def __getitem__(self, i):
            if i == 1:
                raise KeyError("second")
            return 1

        def __len__(self):
            return 5

    error = raises(lambda: S("a", ids=Failing()))
    assert type(error) is KeyError and error.__notes__ == ["while processing 'ids'"]


def test_setters_convert_then_replace_and_refuse_deletion():
    s = S("a", ids=[1])
    s.text = "b"
    s.ids = (4, 5)
    assert (s.text, s.ids) == ("b", [4, 5])
    error = raises(lambda: setattr(s, "ids", "45"))
    assert str(error) == "Can't extract `str` to `Vec`" and error.__notes__ == ["while processing 'ids'"]
    assert s.ids == [4, 5]
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del s.text
    assert s.text == "b"
    with pytest.raises(AttributeError):
        s.ratio = 1.0  # no setter
    with pytest.raises(AttributeError):
        s.unknown = 1


def test_record_values_are_copied_across_the_boundary():
    inner = S("a", ids=[1])
    holder = t.Holder(inner, samples=[inner])
    inner.text = "changed"
    assert holder.sample.text == "a"
    got = holder.sample
    got.text = "again"
    assert holder.sample.text == "a"
    assert holder.samples[0].text == "a"
    assert holder.sample is not holder.sample


def test_copy_keeps_fields_for_omitted_and_ellipsis():
    s = S("a", count=2, note="n")
    c = s.copy(count=..., note=None)
    assert (c.text, c.count, c.note) == ("a", 2, None)
    assert s.copy().note == "n"
    error = raises(lambda: s.copy(text=None))
    assert str(error) == "'None' is not an instance of 'str'" and error.__notes__ == ["while processing 'text'"]


def test_borrow_conflicts_fail_at_once():
    s = S("a")
    # shared + shared: fine
    assert s.hold_shared(lambda: s.text) == "a"
    # exclusive while shared
    error = raises(lambda: s.hold_shared(lambda: setattr(s, "text", "b")))
    assert type(error) is RuntimeError and str(error) == "Already borrowed"
    # shared while exclusive
    error = raises(lambda: s.hold_exclusive(lambda: s.text))
    assert type(error) is RuntimeError and str(error) == "Already mutably borrowed"
    error = raises(lambda: s.hold_exclusive(lambda: s.hold_exclusive(lambda: None)))
    assert str(error) == "Already borrowed"
    # a record argument that is exclusively borrowed cannot be copied out
    error = raises(lambda: s.hold_exclusive(lambda: t.Holder(s)))
    assert str(error) == "Already mutably borrowed" and error.__notes__ == ["while processing 'sample'"]
    assert s.text == "a" and s._borrow_state() == 0


def test_conversion_runs_under_the_receivers_shared_borrow():
    s = S("a", count=1)

    class Sneaky:
        def __index__(self):
            s.count = 99
            return 5

    error = raises(lambda: s.copy(count=Sneaky()))
    assert type(error) is RuntimeError and str(error) == "Already borrowed"
    assert error.__notes__ == ["while processing 'count'"]
    assert s.count == 1 and s._borrow_state() == 0


def test_class_flags():
    # final: no Python subclass
    with pytest.raises(TypeError):
        type("Derived", (S,), {})
    # subclassable base without constructor
    derived = type("Derived", (t.OpenBase,), {})
    with pytest.raises(TypeError):
        t.OpenBase()
    with pytest.raises(TypeError):
        derived()
    # no weak references, no attribute dictionary
    s = S("a")
    with pytest.raises(TypeError):
        weakref.ref(s)
    assert not hasattr(s, "__dict__")
    with pytest.raises(TypeError):
        t.Color()
    # not tracked by the cycle collector
    assert not gc.is_tracked(s)


def test_docstrings_and_text_signatures():
    assert S.__text_signature__ == (
        "(text, count=0, flag=False, weight=0.0, ids=..., note=None, big=0, delta=0, ratio=0.0)")
    assert S.__doc__ == ""
    assert t.Holder.__doc__ == "Holds a sample." and t.Holder.__text_signature__ == "(sample, color=None, samples=...)"
    assert t.OpenBase.__doc__ == "A base Python code may derive from." and t.OpenBase.__text_signature__ is None
    assert t.Color.__doc__ is None and t.Color.__text_signature__ is None
    assert S.__module__ == "wkz_renderers._bind_testing" and S.__qualname__ == S.__name__ == "Sample"
    assert t.panic_with.__text_signature__ == "(message)"


def test_variant_objects_are_shared_and_made_once():
    assert t.Color.from_id(0) is t.Color.Red
    assert t.Holder(S("a"), t.Color.Blue).color is t.Color.Blue
    fresh = t.Color.variants()
    assert fresh[0] is not t.Color.Red and fresh[0].name == "Red"
    results = []
    barrier = threading.Barrier(8)

    def worker():
        barrier.wait()
        results.append(t.Color.from_id(1))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert all(r is t.Color.Green for r in results)


def test_class_attribute_failure_is_chained_and_retried():
    for _ in range(2):  # the cell stays empty; the second use tries again
        error = raises(t.broken_class)
        assert type(error) is RuntimeError
        assert str(error) == "An error occurred while initializing class Broken"
        assert str(error.__cause__) == "An error occurred while initializing `Broken.Value`"
        assert type(error.__cause__.__cause__) is ValueError


def test_class_object_failure_without_error_result_is_an_internal_failure():
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(str(info.exc_value))
    try:
        with pytest.raises(t.internal_failure()) as info:
            t.new_broken_object()
    finally:
        sys.unraisablehook = old_hook
    assert str(info.value) == "failed to create type object for `Broken`"
    # the underlying error was reported first
    assert seen == ["An error occurred while initializing class Broken"]


def test_internal_failure_class():
    failure = t.internal_failure()
    assert issubclass(failure, BaseException) and not issubclass(failure, Exception)
    assert failure.__bases__ == (BaseException,)
    assert failure.__module__ == "wkz_renderers._wkz_renderers" and failure.__name__ == "InternalFailure"
    assert failure.__doc__


def test_broken_invariants_become_the_internal_failure(capfd):
    failure = t.internal_failure()
    cases = [
        (lambda: t.panic_with("invariant broken"), "invariant broken"),
        (lambda: t.panic_with(""), "internal failure (no message available)"),
        (t.throw_cpp_exception, "a C++ exception escaped"),
        (t.throw_unknown, "internal failure (no message available)"),
    ]
    for call, text in cases:
        try:
            call()
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("the internal failure was caught as an Exception")
        except failure as error:
            assert str(error) == text
        err = capfd.readouterr().err
        assert "wkz_renderers: internal failure in thread '" in err
        assert text in err
    t_err = raises(lambda: t.panic_with("located"))
    assert str(t_err) == "located"
    assert "bind_testing_module.cc:" in capfd.readouterr().err


def test_internal_failure_from_python_callback_continues(capfd):
    failure = t.internal_failure()

    def callback():
        t.panic_with("deep")

    with pytest.raises(failure, match="^deep$"):
        t.call_through(callback)
    err = capfd.readouterr().err
    assert "raised by Python code called from native code" in err
    assert "Traceback" in err
    # other errors pass through untouched
    with pytest.raises(KeyError):
        t.call_through(lambda: {}["x"])


def run_on_thread(fn):
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as error:  # noqa: BLE001
            # Without its traceback the error does not hold this frame, so no
            # cycle keeps `fn` (and the thread-bound object in it) alive until
            # a later collection, which may run on another thread.
            box["error"] = error.with_traceback(None)

    th = threading.Thread(target=target)
    th.start()
    th.join()
    return box


def test_thread_bound_objects_refuse_other_threads():
    b = t.Bound()
    assert b.touch() == 3 and b.base_name() == "base"
    box = run_on_thread(b.touch)
    error = box["error"]
    assert type(error) is t.internal_failure()
    text = str(error)
    assert text.startswith(
        "assertion `left == right` failed: _wkz_bind_testing::Bound is unsendable, but sent to another thread\n"
        "  left: ThreadId(")
    left = int(text.split("left: ThreadId(")[1].split(")")[0])
    right = int(text.split("right: ThreadId(")[1].split(")")[0])
    assert left != right
    box = run_on_thread(b.base_name)
    assert "_wkz_bind_testing::BoundBase is unsendable, but sent to another thread" in str(box["error"])
    assert b.touch() == 3


def test_thread_bound_object_dropped_elsewhere_is_leaked_with_unraisable_errors():
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append((type(info.exc_value), str(info.exc_value)))
    try:
        holder = [t.Bound()]

        def drop():
            holder.pop()

        assert run_on_thread(drop) == {"result": None}
    finally:
        sys.unraisablehook = old_hook
    assert seen == [
        (RuntimeError, "_wkz_bind_testing::Bound is unsendable, but is being dropped on another thread"),
        (RuntimeError, "_wkz_bind_testing::BoundBase is unsendable, but is being dropped on another thread"),
    ]


def test_thread_bound_object_dropped_on_its_thread_is_quiet():
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(info)
    try:
        b = t.Bound()
        del b
    finally:
        sys.unraisablehook = old_hook
    assert seen == []


def test_record_objects_are_usable_from_any_thread():
    s = S("a", ids=[1, 2])
    box = run_on_thread(lambda: (s.text, s.copy(text="b").text))
    assert box["result"] == ("a", "b")


def test_lazy_exception_class_is_made_once():
    results = []

    def worker():
        results.append(t.lazy_error())

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    error = t.lazy_error()
    assert all(r is error for r in results)
    assert issubclass(error, ValueError) and error.__module__ == "wkz_renderers._bind_testing"
    assert error.__doc__ is None


def test_bytes_argument():
    assert t.byte_length(b"abc") == 3
    assert t.byte_length(x=type("B", (bytes,), {})(b"ab")) == 2
    for value, name in [(bytearray(b"a"), "bytearray"), (memoryview(b"a"), "memoryview"), ("a", "str")]:
        error = raises(lambda: t.byte_length(value))
        assert str(error) == f"'{name}' object is not an instance of 'bytes'"
        assert error.__notes__ == ["while processing 'x'"]


def test_record_equality_is_structural_and_unhashable():
    assert S("a", ids=[1]) == S("a", ids=[1])
    assert S("a") != S("b")
    assert not (S("a") == "a") and S("a") != "a"
    assert S("a", weight=float("nan")) != S("a", weight=float("nan"))
    assert S("a", weight=0.0) == S("a", weight=-0.0)
    with pytest.raises(TypeError):
        S("a") < S("b")
    with pytest.raises(TypeError):
        hash(S("a"))
    s = S("a")
    # an exclusively borrowed `other` raises the borrow error instead of
    # answering NotImplemented, which would fall back to identity
    assert str(raises(lambda: s.hold_exclusive(lambda: S("a").__eq__(s)))) == "Already mutably borrowed"
    assert str(raises(lambda: s.hold_exclusive(lambda: S("a") == s))) == "Already mutably borrowed"


def test_add_name_keeps_all_in_order_and_attributes_set():
    module = types.ModuleType("m")
    t.add_name(module, "B", 1)
    t.add_name(module, "A", 2)
    assert module.__all__ == ["B", "A"] and (module.B, module.A) == (1, 2)
    # an existing list is extended, a list subclass included
    module = types.ModuleType("m")
    module.__all__ = type("L", (list,), {})(["x"])
    t.add_name(module, "y", 3)
    assert module.__all__ == ["x", "y"] and module.y == 3
    assert t.__all__[:5] == ["Sample", "Holder", "Color", "OpenBase", "Bound"]


class _RefusingModule(types.ModuleType):
    def __setattr__(self, name, value):
        if name != "__all__":
            raise RuntimeError(f"no {name}")
        super().__setattr__(name, value)


class _BrokenAllModule(types.ModuleType):
    @property
    def __all__(self):
        raise KeyError("all")


def test_add_name_failures():
    module = types.ModuleType("m")
    module.__all__ = ("x",)
    error = raises(lambda: t.add_name(module, "y", 1))
    assert type(error) is TypeError and str(error) == "'tuple' object is not an instance of 'list'"
    assert not hasattr(module, "y")

    # a failed attribute setting is the error, and the name stays listed
    module = _RefusingModule("m")
    error = raises(lambda: t.add_name(module, "y", 1))
    assert type(error) is RuntimeError and str(error) == "no y"
    assert module.__all__ == ["y"]

    # only a missing __all__ is made; any other failure to read it is the error
    error = raises(lambda: t.add_name(_BrokenAllModule("m"), "y", 1))
    assert type(error) is KeyError
