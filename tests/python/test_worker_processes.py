"""Renderers and messages cross to worker processes: a renderer pickles as its
class and constructor arguments, messages as their records, so a spawned worker
rebuilds both and renders the same ids as the parent.

A renderer belongs to the thread that made it, and a process pool pickles its
tasks on a thread of its own; so the renderer is pickled here, on its own
thread, and travels as bytes (as a task argument or once per worker through the
pool's initializer). Messages are not bound to a thread and travel as they are.
The workers are spawned (a fresh interpreter, as on macOS and Windows); each
imports this module, and so torch, before it unpickles a renderer."""

import concurrent.futures
import multiprocessing
import pickle

import torch  # noqa: F401  (first: the module attaches to torch's libtorch)

from wkz_renderers import chat, renderers, tokenizers, v0

USER = chat.Author(chat.AuthorKind.User)
MODEL = chat.Author(chat.AuthorKind.Model)


def renderers_with_arguments():
    # Non-default arguments, so that a renderer rebuilt from its class alone
    # would render other ids. (Each worker builds the tokenizers it meets:
    # few families keep the spawned workers quick.)
    return [
        renderers.Qwen3(strip_thinking_from_history=False, vision=True),
        renderers.GptOss.high(current_date="2031-02-03", model_identity="You are a test."),
        renderers.DeepSeekV4(reasoning_effort="max"),
        renderers.Nemotron3.ultra_medium(),
    ]


def conversation(n):
    return chat.MessageList([
        chat.Message(chat.Text(f"Question {n}: what is {n} + {n}?"), USER),
        chat.Message(chat.Thinking(f"{n} + {n} = {2 * n}."), MODEL),
        chat.Message(chat.Text(f"{2 * n}."), MODEL),
        chat.Message(chat.ModelEndSampling(), MODEL),
    ])


def render(renderer, messages):
    """Training ids and weights, and the prompt ids of the first message."""
    examples = renderer.render_for_sft(messages)
    prompt, _ = renderer.render_for_completion(list(messages)[:1])
    return ([[list(s.span.tokens) for s in e.input_token_spans] for e in examples],
            [e.per_token_loss_weight_unshifted for e in examples],
            [list(s.span.tokens) for s in prompt])


def render_pickled(job):
    pickled_renderer, messages = job
    return render(pickle.loads(pickled_renderer), messages)


worker_renderer = None


def load_worker_renderer(pickled_renderer):
    global worker_renderer
    worker_renderer = pickle.loads(pickled_renderer)


def render_with_worker_renderer(messages):
    return render(worker_renderer, messages)


def test_spawned_workers_render_the_parents_ids():
    pairs = [(renderer, conversation(n)) for n, renderer in enumerate(renderers_with_arguments())]
    # A plain list of messages crosses as well as a MessageList.
    pairs.append((renderers.Qwen3.instruct(), list(conversation(7))))
    expected = [render(renderer, messages) for renderer, messages in pairs]
    jobs = [(pickle.dumps(renderer), messages) for renderer, messages in pairs]
    spawn = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as executor:
        assert list(executor.map(render_pickled, jobs)) == expected

    # One renderer per worker, made once by the initializer; only messages travel per task.
    renderer = renderers.Qwen3(strip_thinking_from_history=False, vision=True)
    dataset = [conversation(n) for n in range(8)]
    with spawn.Pool(2, initializer=load_worker_renderer, initargs=(pickle.dumps(renderer),)) as pool:
        assert pool.map(render_with_worker_renderer, dataset) == [render(renderer, m) for m in dataset]
