"""Runs every family's main operations while memory runs out, in a process of
its own, and prints one JSON row per family: what each operation raised, and
whether the objects it used and the process were as before afterwards.

  python memory_exhaustion_runs.py limit
      The address space is capped (RLIMIT_AS) just above what the process
      maps already, so that the next mapping fails, and each operation is
      given a workload far larger than that: the module's own allocator
      (jemalloc) and the C libraries run out as they would on a full machine.
  python memory_exhaustion_runs.py table LIBRARY
      The test allocator table (LIBRARY, preloaded before the package) serves
      every block of the module and refuses the k-th block and all after it,
      then the k-th block alone, for every k an operation reaches: each
      allocation point of the operation fails, as memory running out for good
      and as one passing shortage.

Run by test_memory_exhaustion.py; by hand for a closer look.
"""

import base64
import ctypes
import json
import math
import os
import pickle
import random
import resource
import struct
import sys
import tempfile
import unicodedata
import wave

MODE = sys.argv[1]
LIBC = ctypes.CDLL(None)
if MODE == "table":
    TABLE = ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
    TABLE.wkz_test_table_blocks_made.restype = ctypes.c_ulonglong
    TABLE.wkz_test_table_fail_after.argtypes = [ctypes.c_long]
    TABLE.wkz_test_table_refuse.argtypes = [ctypes.c_long, ctypes.c_long]

import torch  # noqa: E402  (maps much of the address space, as in real use)

import wkz_renderers  # noqa: E402
from wkz_renderers import chat, tokenizers, v0  # noqa: E402

import parse_corpus  # noqa: E402

USER, MODEL = parse_corpus.USER, parse_corpus.MODEL
# What an operation raises besides MemoryError is reported, the module's
# internal failure (a BaseException) included; an interrupt still stops the run.
STOPS = (KeyboardInterrupt, SystemExit)
# Text for the tokenizers: precomposed and decomposed accents (the NFC
# check and normalisation), CJK and plain words.
TEXT = "héllo wörld e\u0301 日本語 plain words, " * 8


def span_ids(spans):
    return parse_corpus.span_ids(spans)


def conversation(renderer):
    """A prompt and a trained turn (thinking, text, a tool call) that the family renders."""
    rng = random.Random(7)
    for prompt, thinking in ((parse_corpus.PROMPT, True), (parse_corpus.PROMPT, False),
                             (parse_corpus.PROMPT[1:], True), (parse_corpus.PROMPT[1:], False)):
        turn = parse_corpus.turn(rng, thinking)
        try:
            renderer.render_for_sft(prompt + turn)
            renderer.render_for_completion(prompt)
        except ValueError:
            continue
        return prompt, prompt + turn
    raise AssertionError("no conversation renders")


class Family:
    """A family's renderer with a small conversation and what its operations give on it."""

    def __init__(self, make):
        self.renderer = make()
        self.prompt, self.conversation = conversation(self.renderer)
        self.prompt_list = chat.MessageList(self.prompt)
        self.examples = self.renderer.render_for_sft(self.conversation)
        spans, self.parser = self.renderer.render_for_completion(self.prompt_list)
        self.spans = spans
        self.answer = span_ids(self.examples[-1].input_token_spans)[len(span_ids(spans)):]
        self.messages = self.parser.parse_tokens(self.answer)
        self.pickled = pickle.dumps(self.examples[-1])
        self.ids = self.renderer.tokenizer.encode_ordinary(TEXT)

    def still_works(self):
        """The small conversation renders, parses (with the parser that saw the failure), pickles and
        encodes as it did before anything failed, and the objects handed in are unchanged."""
        r = self.renderer
        spans, parser = r.render_for_completion(self.prompt_list)
        return (r.render_for_sft(self.conversation) == self.examples and spans == self.spans
                and self.parser.parse_tokens(self.answer) == self.messages
                and self.parser.parse([chat.TokenSpan(chat.EncodedTextTokenSpan(self.answer))]) == self.messages
                and parser.parse_tokens(self.answer) == self.messages
                and pickle.dumps(self.examples[-1]) == self.pickled
                and pickle.loads(self.pickled) == self.examples[-1]
                and r.tokenizer.encode_ordinary(TEXT) == self.ids
                and self.prompt_list == chat.MessageList(self.prompt))


# ---- RLIMIT_AS ------------------------------------------------------------------------------------

def mapped_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


def under_address_limit(action, headroom=16 << 20):
    """What `action` raises with the address space capped `headroom` bytes above what is mapped."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + headroom, hard))
    try:
        action()
        return "completed"
    except MemoryError:
        return "MemoryError"
    except STOPS:
        raise
    except BaseException as error:  # reported, and the test fails on it
        return f"{type(error).__name__}: {str(error)[:200]}"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def long_answer(family, repeats):
    """A parser, and the spans of one answer to it whose text runs on for `repeats` million more
    ids: the answer to a turn of many words, with a span of a million copies of its commonest id put
    in `repeats` times where the words are (the same span object each time, so the list costs
    nothing). Without those, the spans are the short answer."""
    r = family.renderer
    prompt = [chat.Message(chat.Text("q"), USER)]
    prompt_ids = span_ids(r.render_for_completion(prompt)[0])
    full = span_ids(r.render_for_sft(prompt + [chat.Message(chat.Text(" ".join(["word"] * 64)), MODEL)])
                    [-1].input_token_spans)
    answer = full[len(prompt_ids):]
    word = max(set(answer), key=answer.count)
    at = answer.index(word)
    run = chat.TokenSpan(chat.EncodedTextTokenSpan([word] * 1_000_000))
    head = chat.TokenSpan(chat.EncodedTextTokenSpan(answer[:at]))
    tail = chat.TokenSpan(chat.EncodedTextTokenSpan(answer[at:]))
    return r.render_for_completion(prompt)[1], [head] + [run] * repeats + [tail], [head, tail]


def limit_row(family):
    r = family.renderer
    # Twenty thousand short turns: where a family makes one SFT example per
    # model turn, the examples grow with the square of the length; where it
    # makes one, they may fit.
    many = [chat.Message(chat.Text(f"m{i}"), USER if i % 2 == 0 else MODEL) for i in range(20000)]
    # Four thousand turns of a megabyte each, every one the same object: the
    # list is small, the text to render is four gigabytes.
    big = "word " * 200_000
    pair = [chat.Message(chat.Text(big), USER), chat.Message(chat.Text(big), MODEL)]
    long_list = chat.MessageList(pair * 2000)
    long_list_copy = chat.MessageList(pair * 2000)
    parser, spans, short = long_answer(family, 4000)
    short_messages = parser.parse(short)
    text = "word " * 60_000_000
    row = {
        "render_for_sft": under_address_limit(lambda: r.render_for_sft(long_list)),
        "render_for_sft, 20000 turns": under_address_limit(lambda: r.render_for_sft(many)),
        "render_for_completion": under_address_limit(lambda: r.render_for_completion(long_list)),
        "parse": under_address_limit(lambda: parser.parse(spans)),
        "pickle": under_address_limit(lambda: pickle.dumps(long_list)),
        "encode": under_address_limit(lambda: r.tokenizer.encode_ordinary(text)),
    }
    row["unchanged"] = (family.still_works() and long_list == long_list_copy
                        and parser.parse(short) == short_messages)
    return row


# ---- audio and dmel tensors, where libtorch allocates -----------------------------------------------

def wav_file(directory, seconds, rate=16000):
    """A 16-bit mono WAV of two tones, `seconds` long."""
    frames = int(seconds * rate)
    samples = [round(8000 * math.sin(i * 0.17) + 3000 * math.sin(i * 0.93)) for i in range(rate)]
    second = struct.pack(f"<{rate}h", *samples)
    path = os.path.join(directory, f"{seconds}s.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        whole, rest = divmod(frames, rate)
        w.writeframes(second * whole + second[:2 * rest])
    return path


class Audio:
    """The v0 renderer with an audio clip and a dmel span of `rows` rows (its levels vary, so that
    the span is written in the dense form), and what they give."""

    def __init__(self, directory, clip_seconds, rows):
        self.renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
        self.clip = wav_file(directory, clip_seconds)
        self.spans = self.render(self.clip)
        self.levels = (torch.arange(rows * 80, dtype=torch.int64) % 13).to(torch.uint8).reshape(rows, 80)
        self.span = chat.DmelTokenSpan(self.levels, 5)
        self.pickled = pickle.dumps(self.span)
        self.state = self.span.__getstate__()

    def render(self, path):
        message = chat.Message(chat.AudioPointer(path, chat.AudioFormat.Wav, 0, 16000), USER)
        return self.renderer.render_for_completion([message])[0]

    def actions(self):
        """Every operation that hands libtorch a tensor to make or read."""
        return {
            "DmelTokenSpan": lambda: chat.DmelTokenSpan(self.levels, 5),
            "_dmel_to_tensor_container_bytes": lambda: wkz_renderers._dmel_to_tensor_container_bytes(self.levels),
            "pickle": lambda: pickle.dumps(self.span),
            "unpickle": lambda: pickle.loads(self.pickled),
            "__getstate__": lambda: self.span.__getstate__(),
            "dmel": lambda: self.span.dmel,
        }

    def still_works(self):
        """The clip renders as before, and the span still holds its levels, pickles and gives its
        state as before."""
        return (self.render(self.clip) == self.spans and pickle.dumps(self.span) == self.pickled
                and self.span.__getstate__() == self.state and torch.equal(self.span.dmel, self.levels))


# Free address space for the audio and dmel runs: from far too little to about what the operation
# needs, so that the module's allocations and libtorch's each run out somewhere.
AUDIO_HEADROOMS_MB = (16, 32, 48, 64, 96, 128)


def audio_limit_row():
    """Five minutes of audio rendered, and each dmel operation on a span of a million rows (80 MB),
    with each amount of free address space in AUDIO_HEADROOMS_MB: the encoder runs out at different
    steps (decoding, padding, the STFT, the filterbank product, quantising), the dmel operations in
    the module's buffers or in the tensor libtorch makes."""
    with tempfile.TemporaryDirectory() as directory:
        audio = Audio(directory, 1, 1_000_000)
        long_clip = wav_file(directory, 300)
        target = chat.DmelTokenSpan.default()
        actions = {**audio.actions(), "__setstate__": lambda: target.__setstate__(audio.state),
                   "render": lambda: audio.render(long_clip)}
        row = {}
        for name, action in actions.items():
            row[name] = {}
            for megabytes in AUDIO_HEADROOMS_MB:
                # Free memory the C library keeps mapped would be used before any new mapping.
                LIBC.malloc_trim(0)
                row[name][megabytes] = under_address_limit(action, megabytes << 20)
        row["unchanged"] = audio.still_works() and target == chat.DmelTokenSpan.default()
    return row


# ---- the failing allocator table ------------------------------------------------------------------

def blocks_made():
    return TABLE.wkz_test_table_blocks_made()


def each_failure(action, same, prepare=lambda: None):
    """Runs `action(prepared)` while the table refuses blocks, `prepared` made by `prepare()` before
    each run with the table still serving:
    - refusing from the k-th block on, for k = 0, 1, ... until the action completes (N blocks);
    - refusing the k-th block alone, for each k below N: one failure that the code around it must
      not mistake for anything else (a handler that made an error text would succeed here). Code
      that does without the block (a stable sort falls back to sorting in place) completes, with
      the result of a run that was refused nothing.
    A run that does not complete must raise MemoryError, and afterwards `same(prepared)` must say
    that the objects the action used, and the process, are as they were.
    Returns {"failures": count, "problems": [...]}."""
    expected = action(prepare())
    failures, problems = 0, []

    def attempt(k, count):
        nonlocal failures
        prepared = prepare()
        TABLE.wkz_test_table_refuse(k, count)
        try:
            result = action(prepared)
            completed = True
        except MemoryError:
            completed = False
        except STOPS:
            raise
        except BaseException as error:
            completed = False
            problems.append(f"block {k} of {count}: {type(error).__name__}: {str(error)[:200]}")
        finally:
            TABLE.wkz_test_table_fail_after(-1)
        if completed:
            if result != expected:
                problems.append(f"block {k} of {count}: completed with another result")
            return True
        failures += 1
        try:
            if not same(prepared):
                problems.append(f"block {k} of {count}: not as before after the failure")
        except STOPS:
            raise
        except BaseException as error:
            problems.append(f"block {k} of {count}: after the failure: {type(error).__name__}: {str(error)[:200]}")
        return False

    blocks = next(k for k in range(100_000) if attempt(k, -1))
    for k in range(blocks):
        attempt(k, 1)
    return {"failures": failures, "problems": problems}


def table_row(family):
    r = family.renderer
    long_text = TEXT * 25_000  # more than the encoder keeps for the next call (4 MiB)
    example = family.examples[-1]
    actions = {
        "render_for_sft": lambda _: r.render_for_sft(family.conversation),
        "render_for_completion": lambda _: r.render_for_completion(family.prompt_list)[0],
        "parse": lambda _: family.parser.parse_tokens(family.answer),
        "parse_spans": lambda _: family.parser.parse([chat.TokenSpan(chat.EncodedTextTokenSpan(family.answer))]),
        "pickle": lambda _: pickle.dumps(example),
        "unpickle": lambda _: pickle.loads(family.pickled),
        "encode": lambda _: r.tokenizer.encode_ordinary(long_text),
    }
    row = {}
    for name, action in actions.items():
        row[name] = each_failure(action, lambda _: family.still_works())
    return row


def state_row():
    """Objects changed in place by the operation that runs out: a record restored from a JSON state,
    a setter, an iterator taking its next message, a list giving its JSON text."""
    message = chat.Message(chat.Text("restored " * 50), MODEL)
    state = message.__getstate__()
    # Named authors and channels: copying a message out allocates its strings.
    author = chat.Author(chat.AuthorKind.User, "a user with a long enough name")
    messages = chat.MessageList([chat.Message(chat.Text(f"turn {i} " * 20), author, channel="a channel of its own")
                                 for i in range(5)])
    json_text = messages.to_json()

    def advanced_iterator():
        iterator = iter(messages)
        next(iterator)
        return iterator

    return {
        "__setstate__": each_failure(lambda target: target.__setstate__(state),
                                     lambda target: target == chat.Message.default(),
                                     prepare=chat.Message.default),
        "setter": each_failure(lambda target: setattr(target, "messages", list(messages)),
                               lambda target: target == chat.MessageList([]),
                               prepare=lambda: chat.MessageList([])),
        "next": each_failure(next, lambda iterator: next(iterator) == messages[1], prepare=advanced_iterator),
        "to_json": each_failure(lambda _: messages.to_json(), lambda _: messages.to_json() == json_text),
    }


def comparable(result):
    return result.tolist() if isinstance(result, torch.Tensor) else result


def audio_table_row():
    """A quarter of a second of audio rendered, and each dmel operation on a span of four rows."""
    with tempfile.TemporaryDirectory() as directory:
        audio = Audio(directory, 0.25, 4)
        row = {"render": each_failure(lambda _: audio.render(audio.clip), lambda _: audio.still_works())}
        # An OpenAI input_audio part of the clip, whose frame count its decoding gives.
        with open(audio.clip, "rb") as file:
            data = base64.b64encode(file.read()).decode()
        part = {"role": "user", "content": [{"type": "input_audio", "input_audio": {"data": data, "format": "wav"}}]}
        row["from_oss_dict"] = each_failure(lambda _: chat.OpenAIMessage.from_oss_dict(part).content,
                                            lambda _: audio.still_works())
        for name, action in audio.actions().items():
            # A tensor is compared by its elements.
            row[name] = each_failure(lambda _, action=action: comparable(action()), lambda _: audio.still_works())
        row["__setstate__"] = each_failure(lambda target: target.__setstate__(audio.state),
                                           lambda target: target == chat.DmelTokenSpan.default(),
                                           prepare=chat.DmelTokenSpan.default)
    return row


def first_builds():
    """Tokenizers built on first use (one from gzip data, through zlib, one from the o200k rank
    text) running out at points spread over the build: MemoryError each time, then a build that
    works."""
    from wkz_renderers import tokenizers
    out = {}
    for name in ("DeepSeekV3Tokenizer", "O200kBaseChatTokenizer"):
        make = getattr(tokenizers, name)
        before = blocks_made()
        failures, problems = 0, []
        for k in (0, 2, 30, 1_000, 20_000):
            TABLE.wkz_test_table_fail_after(k)
            try:
                make()
                problems.append(f"block {k}: built")
            except MemoryError:
                failures += 1
            except STOPS:
                raise
            except BaseException as error:
                problems.append(f"block {k}: {type(error).__name__}: {str(error)[:200]}")
            finally:
                TABLE.wkz_test_table_fail_after(-1)
        tokenizer = make()
        if tokenizer.decode(tokenizer.encode_ordinary(TEXT)) not in (TEXT, unicodedata.normalize("NFC", TEXT)):
            problems.append("the tokenizer built after the failures does not give the text back")
        out[name] = {"failures": failures, "problems": problems, "blocks": blocks_made() - before}
    return out


def main():
    rows = {}
    if MODE == "table":
        rows["first builds"] = first_builds()
    for name, make, _ in parse_corpus.FAMILIES:
        family = Family(make)
        rows[name] = limit_row(family) if MODE == "limit" else table_row(family)
    if MODE == "table":
        rows["state"] = state_row()
    rows["audio"] = audio_limit_row() if MODE == "limit" else audio_table_row()
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
