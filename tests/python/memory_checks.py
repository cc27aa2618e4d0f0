"""A check that repeated calls keep no memory, shared by the tokenizer tests."""

import gc
import tracemalloc


def assert_calls_keep_no_memory(call, times, slack, message):
    """After one call to settle, `times` more calls of `call` leave less than
    `slack` bytes more traced memory than there was before them."""
    tracemalloc.start()
    try:
        call()
        settled = tracemalloc.get_traced_memory()[0]
        for _ in range(times):
            call()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - settled < slack, message
    finally:
        tracemalloc.stop()
