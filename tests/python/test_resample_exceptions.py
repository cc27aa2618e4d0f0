"""Exceptions raised while librosa resamples audio that is not at 16 kHz.

An ordinary error keeps the renderer's ValueError text; KeyboardInterrupt,
SystemExit, any other BaseException that is not an Exception, and MemoryError
reach the caller as the very object librosa raised, traceback included. A
failed first import of librosa's dependencies is tried again at the next
render (in a fresh interpreter, where the import has not happened yet).
"""

import base64
import gc
import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import wave

import librosa
import numpy as np
import pytest
import torch  # noqa: F401  (the module attaches to torch's libtorch)

from wkz_renderers import chat, tokenizers, v0

USER = chat.Author(chat.AuthorKind.User)
PREFIX = "Media handler error: Encoding failed: librosa.resample failed for input.wav: "


def pcm_wav(seconds, rate=44100):
    t = np.arange(int(seconds * rate)) / rate
    pcm = np.round(0.3 * np.sin(2 * np.pi * 440.0 * t) * 32767).astype("<i2")
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return out.getvalue(), pcm


def audio_message(data):
    uri = "data:audio/wav;base64," + base64.b64encode(data).decode()
    return [chat.Message(chat.AudioPointer(uri, chat.AudioFormat.Wav, 0, 16000), USER)]


SHORT_WAV, SHORT_PCM = pcm_wav(0.25)
SHORT = audio_message(SHORT_WAV)


@pytest.fixture
def renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


def dmel_of(renderer, messages):
    spans, _ = renderer.render_for_completion(messages)
    (span,) = [s.span for s in spans if type(s.span).__name__ == "DmelTokenSpan"]
    return span.dmel


def passes_through(error, part):
    return any(part in frame.filename for frame in traceback.extract_tb(error.__traceback__))


RENDERS = [
    ("render_for_completion", lambda r, m: r.render_for_completion(m)),
    ("render_for_sft", lambda r, m: r.render_for_sft(m)),
    ("render_for_completion_with_effort", lambda r, m: r.render_for_completion_with_effort(m, 0.5)),
]


class Stop(BaseException):
    pass


class OutOfScratch(MemoryError):
    pass


def numpy_out_of_memory():
    np.empty(1 << 50)  # 8 PiB: numpy's _ArrayMemoryError, a MemoryError subclass


@pytest.mark.parametrize("render", [r for _, r in RENDERS], ids=[n for n, _ in RENDERS])
@pytest.mark.parametrize("make", [
    lambda: KeyboardInterrupt("Ctrl-C"),
    lambda: SystemExit(3),
    lambda: GeneratorExit(),
    lambda: Stop("custom"),
    lambda: MemoryError("no room"),
    lambda: OutOfScratch("scratch"),
    None,  # numpy running out of memory for real
], ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit", "BaseException subclass", "MemoryError",
        "MemoryError subclass", "numpy _ArrayMemoryError"])
def test_exceptions_that_are_not_ordinary_errors_reach_the_caller_as_raised(renderer, monkeypatch, render, make):
    raised = []

    def failing_resample(y, **rates):
        if make is None:
            try:
                numpy_out_of_memory()
            except MemoryError as error:
                raised.append(error)
                raise
        raised.append(make())
        raise raised[-1]

    monkeypatch.setattr(librosa, "resample", failing_resample)
    with pytest.raises(BaseException) as info:
        render(renderer, SHORT)
    assert info.value is raised[0]
    assert passes_through(info.value, __file__)  # the traceback into librosa's stand-in is kept
    # Nothing is left behind: the next render succeeds, and a later failure
    # is its own ValueError.
    monkeypatch.undo()
    assert dmel_of(renderer, SHORT).shape[0] > 0
    with pytest.raises(ValueError, match="^Media handler error: Encoding failed: failed to read "):
        renderer.render_for_completion([chat.Message(chat.AudioPointer("/no/such.wav", chat.AudioFormat.Wav, 0,
                                                                       16000), USER)])


@pytest.mark.parametrize("error, text", [
    (ValueError("bad rate"), "ValueError: bad rate"),
    (OSError(12, "Cannot allocate memory"), "OSError: [Errno 12] Cannot allocate memory"),
    (ZeroDivisionError(), "ZeroDivisionError: "),
    (librosa.util.exceptions.ParameterError("target_sr=0"), "ParameterError: target_sr=0"),
])
def test_ordinary_errors_keep_the_value_error_text(renderer, monkeypatch, error, text):
    def failing_resample(y, **rates):
        raise error

    monkeypatch.setattr(librosa, "resample", failing_resample)
    for _, render in RENDERS:
        with pytest.raises(ValueError) as info:
            render(renderer, SHORT)
        assert type(info.value) is ValueError
        assert str(info.value) == PREFIX + text


def test_an_exception_raised_while_its_text_is_read_reaches_the_caller(renderer, monkeypatch):
    class Unprintable(Exception):
        def __str__(self):
            raise KeyboardInterrupt("while printing")

    def failing_resample(y, **rates):
        raise Unprintable()

    monkeypatch.setattr(librosa, "resample", failing_resample)
    with pytest.raises(KeyboardInterrupt, match="while printing"):
        renderer.render_for_completion(SHORT)


def test_librosa_gets_a_float64_array_of_its_own(renderer, monkeypatch):
    seen = []
    resample = librosa.resample

    def recording_resample(y, **rates):
        seen.append((y, rates))
        return resample(y, **rates)

    monkeypatch.setattr(librosa, "resample", recording_resample)
    dmel_of(renderer, SHORT)
    ((y, rates),) = seen
    assert rates == {"orig_sr": 44100, "target_sr": 16000}
    # An array that owns its memory: no buffer of another object is exported
    # to it, whatever librosa keeps of it or however the call ends.
    assert y.dtype == np.float64 and y.ndim == 1 and y.base is None and y.flags.owndata and y.flags.writeable
    np.testing.assert_array_equal(y, SHORT_PCM.astype(np.float32) / np.float32(32768))


def test_each_thread_gets_its_own_exception(monkeypatch):
    # librosa's Python code lets other threads run in the middle of a render,
    # so several renders are inside the resampler at once.
    def failing_resample(y, **rates):
        time.sleep(0.002)
        raise Stop(threading.current_thread().name)

    monkeypatch.setattr(librosa, "resample", failing_resample)
    caught = {}

    def work():
        renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
        names = []
        for _ in range(5):
            try:
                renderer.render_for_completion(SHORT)
            except Stop as stop:
                names.append(str(stop))
        caught[threading.current_thread().name] = names

    threads = [threading.Thread(target=work, name=f"worker-{i}") for i in range(4)]
    # Renderers belong to the thread that made them. Earlier tests leave some
    # in reference cycles (tracebacks kept by pytest); a collection that a
    # worker triggers would drop them there, which the module reports.
    gc.collect()
    gc.disable()
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        gc.enable()
    assert caught == {thread.name: [thread.name] * 5 for thread in threads}


def test_keyboard_interrupt_from_a_timer_during_a_long_render(renderer, monkeypatch):
    data, _ = pcm_wav(60)
    messages = audio_message(data)
    expected = dmel_of(renderer, messages)  # imports librosa, warms every cache

    # Where the resampling window lies within a render, measured once.
    window = []
    resample = librosa.resample

    def timed_resample(y, **rates):
        window.append(time.perf_counter() - start)
        out = resample(y, **rates)
        window.append(time.perf_counter() - start)
        return out

    monkeypatch.setattr(librosa, "resample", timed_resample)
    start = time.perf_counter()
    renderer.render_for_completion(messages)
    monkeypatch.undo()
    whole = time.perf_counter() - start
    enter, leave = window
    # The interpreter runs a signal handler at the next Python code, so an
    # alarm during decoding interrupts librosa, and one after resampling the
    # caller once the render has returned.
    delays = [enter / 2, enter, (enter + leave) / 2, leave, (leave + whole) / 2]

    armed = False

    def interrupt(signum, frame):
        if armed:
            raise KeyboardInterrupt("alarm")

    outcomes = []
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for delay in delays:
            try:
                armed = True
                signal.setitimer(signal.ITIMER_REAL, delay)
                armed_at = time.perf_counter()
                renderer.render_for_completion(messages)
                time.sleep(max(0.0, armed_at + delay - time.perf_counter()) + 0.05)  # an alarm still to come
                armed = False
                outcomes.append("completed")
            except KeyboardInterrupt as error:
                armed = False
                inside = passes_through(error, os.sep + "librosa" + os.sep)
                outcomes.append("interrupted in librosa" if inside else "interrupted")
            finally:
                armed = False
                signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    # Any other exception (a ValueError above all) fails the test by itself.
    assert "interrupted in librosa" in outcomes, list(zip(delays, outcomes))
    assert torch.equal(dmel_of(renderer, messages), expected)


FIRST_IMPORT = textwrap.dedent("""
    import base64, importlib.abc, sys
    import torch
    from wkz_renderers import chat, tokenizers, v0

    failing, error = sys.argv[1], {"OSError": OSError, "KeyboardInterrupt": KeyboardInterrupt}[sys.argv[2]]

    class FailOnce(importlib.abc.MetaPathFinder):
        armed = True

        def find_spec(self, name, path, target=None):
            if FailOnce.armed and name == failing:
                FailOnce.armed = False
                raise error("cannot load " + name)

    sys.meta_path.insert(0, FailOnce())
    uri = "data:audio/wav;base64," + base64.b64encode(sys.stdin.buffer.read()).decode()
    messages = [chat.Message(chat.AudioPointer(uri, chat.AudioFormat.Wav, 0, 16000),
                             chat.Author(chat.AuthorKind.User))]
    for _ in range(2):
        try:
            spans, _ = v0.Renderer(tokenizers.O200kBaseChatTokenizer()).render_for_completion(messages)
            print("rendered", sum(s.span.token_count() for s in spans))
        except BaseException as failure:
            print(type(failure).__name__, failure)
""")


@pytest.mark.parametrize("failing, error, first", [
    # The import that failed for good before: libllvmlite under a memory cap.
    ("llvmlite.binding.ffi", "OSError", "ValueError " + PREFIX + "OSError: cannot load llvmlite.binding.ffi"),
    ("numba.core.typing", "KeyboardInterrupt", "KeyboardInterrupt cannot load numba.core.typing"),
])
def test_a_failed_first_import_is_tried_again(renderer, failing, error, first):
    run = subprocess.run([sys.executable, "-c", FIRST_IMPORT, failing, error], input=SHORT_WAV,
                         capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr.decode()
    tokens = sum(s.span.token_count() for s in renderer.render_for_completion(SHORT)[0])
    assert run.stdout.decode().splitlines() == [first, f"rendered {tokens}"]
