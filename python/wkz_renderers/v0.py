"""Re-exports of the native classes whose `__module__` is `wkz_renderers.v0`."""

from wkz_renderers._reexport import reexport as _reexport

__all__ = _reexport(globals(), "wkz_renderers.v0")


def _restore_renderer():
    """Unpickles a `Renderer`: one over the o200k public chat tokenizer, the
    vocabulary the v0 format is made for (pickles carry no tokenizer)."""
    from wkz_renderers.tokenizers import O200kBaseChatTokenizer

    return Renderer(O200kBaseChatTokenizer())  # noqa: F821 (re-exported above)
