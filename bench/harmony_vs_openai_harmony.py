"""Harmony render and parse: GptOss against openai-harmony, same conversations,
same run, results checked equal before any figure is reported.

  PYTHONPATH=python .venv/bin/python bench/harmony_vs_openai_harmony.py

openai-harmony reads o200k_base from a temporary TIKTOKEN_ENCODINGS_BASE
holding the project's own rank file; nothing is downloaded. Conversations
avoid the places where the two render differently on purpose (tool
declarations, tool results). Figures are best-of-N wall times; the last table
times one message of growing size on both sides to show that render and parse
stay linear.
"""

import json
import os
import pathlib
import random
import shutil
import tempfile
import time

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

import wkz_renderers
from wkz_renderers import chat
from wkz_renderers.renderers import GptOss

DATA_FILE = pathlib.Path(wkz_renderers.__file__).parent / "data" / "o200k_base.tiktoken"
DATE = "2025-01-31"
USER, MODEL = chat.Author(chat.AuthorKind.User), chat.Author(chat.AuthorKind.Model)
WORDS = ("the model renders every message as a run of special tokens and text naming a role "
         "and a channel while the parser reads sampled ids back into messages 日本語 ça").split()


def text(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words))


def conversation(rng, turns, words):
    """A conversation as (ours, the peer's messages after the system message)."""
    import openai_harmony as h

    ours, theirs = [], []
    for i in range(turns):
        question, answer = text(rng, words), text(rng, words)
        ours.append(chat.Message(chat.Text(question), USER))
        theirs.append(h.Message.from_role_and_content(h.Role.USER, question))
        if i + 1 < turns:
            ours.append(chat.Message(chat.Text(answer), MODEL))
            theirs.append(h.Message.from_role_and_content(h.Role.ASSISTANT, answer).with_channel("final"))
    return ours, theirs


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def completion_ids(tokenizer, thinking, answer):
    ids = [tokenizer.encode_special("channel"), *tokenizer.encode_ordinary("analysis"), tokenizer.encode_special("message")]
    ids += tokenizer.encode_ordinary(thinking)
    ids += [tokenizer.encode_special("end"), tokenizer.encode_special("start"), *tokenizer.encode_ordinary("assistant"),
            tokenizer.encode_special("channel"), *tokenizer.encode_ordinary("final"), tokenizer.encode_special("message")]
    ids += tokenizer.encode_ordinary(answer)
    ids.append(tokenizer.encode_special("return"))
    return ids


def main():
    with tempfile.TemporaryDirectory() as encodings:
        shutil.copy(DATA_FILE, os.path.join(encodings, "o200k_base.tiktoken"))
        os.environ["TIKTOKEN_ENCODINGS_BASE"] = encodings
        os.environ["TIKTOKEN_RS_CACHE_DIR"] = os.path.join(encodings, "cache")
        import openai_harmony as h

        encoding = h.load_harmony_encoding(h.HarmonyEncodingName.HARMONY_GPT_OSS)
        renderer = GptOss("low", DATE)
        system = h.Message.from_role_and_content(
            h.Role.SYSTEM,
            h.SystemContent.new().with_conversation_start_date(DATE).with_reasoning_effort(h.ReasoningEffort.LOW))
        rng = random.Random(7)

        print("| workload | tokens | ours ms | openai-harmony ms | ours × faster (openai-harmony ms / ours) |")
        print("|---|---|---|---|---|")
        for name, turns, words in (("render, 2 turns x 50 words", 2, 50), ("render, 20 turns x 200 words", 20, 200),
                                   ("render, 100 turns x 500 words", 100, 500)):
            ours, theirs = conversation(rng, turns, words)
            peer_conversation = h.Conversation.from_messages([system, *theirs])
            spans, _ = renderer.render_for_completion(ours)
            ids = [t for s in spans for t in s.span.tokens]
            expected = encoding.render_conversation_for_completion(peer_conversation, h.Role.ASSISTANT)
            assert ids == list(expected), name
            repeat = 200 if turns < 10 else 20
            a = best_of(lambda: renderer.render_for_completion(ours), repeat)
            b = best_of(lambda: encoding.render_conversation_for_completion(peer_conversation, h.Role.ASSISTANT), repeat)
            print(f"| {name} | {len(ids)} | {a * 1e3:.3f} | {b * 1e3:.3f} | {b / a:.1f}x |")

        tokenizer = renderer.tokenizer
        for name, words in (("parse, 2 x 50 words", 50), ("parse, 2 x 5,000 words", 5000)):
            thinking, answer = text(rng, words), text(rng, words)
            ids = completion_ids(tokenizer, thinking, answer)
            _, parser = renderer.render_for_completion([chat.Message(chat.Text("q"), USER)])
            ours = parser.parse_tokens(ids)
            theirs = encoding.parse_messages_from_completion_tokens(ids, h.Role.ASSISTANT)
            assert [m.content.text for m in ours[:2]] == ["".join(c.text for c in m.content) for m in theirs], name
            repeat = 200 if words < 1000 else 10
            a = best_of(lambda: parser.parse_tokens(ids), repeat)
            b = best_of(lambda: encoding.parse_messages_from_completion_tokens(ids, h.Role.ASSISTANT), repeat)
            print(f"| {name} | {len(ids)} | {a * 1e3:.3f} | {b * 1e3:.3f} | {b / a:.1f}x |")

        print()
        print("One user message / one sampled answer of growing size, both sides (linear means constant us per KiB):")
        print()
        print("| KiB | render ms | render us/KiB | openai-harmony render us/KiB | parse ms | parse us/KiB"
              " | openai-harmony parse us/KiB |")
        print("|---|---|---|---|---|---|---|")
        for kib in (64, 128, 256, 512):
            body = (text(rng, 200_000) + " ")[: kib * 1024]
            body = body.encode("utf-8")[: kib * 1024].decode("utf-8", "ignore")
            messages = [chat.Message(chat.Text(body), USER)]
            peer_conversation = h.Conversation.from_messages([system, h.Message.from_role_and_content(h.Role.USER, body)])
            spans, _ = renderer.render_for_completion(messages)
            expected = encoding.render_conversation_for_completion(peer_conversation, h.Role.ASSISTANT)
            assert [t for s in spans for t in s.span.tokens] == list(expected), kib
            render = best_of(lambda: renderer.render_for_completion(messages), 5)
            peer_render = best_of(lambda: encoding.render_conversation_for_completion(peer_conversation, h.Role.ASSISTANT), 5)
            ids = completion_ids(tokenizer, "ok", body)
            _, parser = renderer.render_for_completion(messages)
            assert parser.parse_tokens(ids)[1].content.text == body
            assert "".join(c.text for c in encoding.parse_messages_from_completion_tokens(ids, h.Role.ASSISTANT)[1].content) == body
            parse = best_of(lambda: parser.parse_tokens(ids), 5)
            peer_parse = best_of(lambda: encoding.parse_messages_from_completion_tokens(ids, h.Role.ASSISTANT), 5)
            print(f"| {kib} | {render * 1e3:.1f} | {render * 1e6 / kib:.1f} | {peer_render * 1e6 / kib:.0f} "
                  f"| {parse * 1e3:.1f} | {parse * 1e6 / kib:.1f} | {peer_parse * 1e6 / kib:.0f} |")

if __name__ == "__main__":
    main()
