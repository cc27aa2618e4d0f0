"""Re-exports of the native classes whose `__module__` is `wkz_renderers.tokenizers`."""

from wkz_renderers._reexport import reexport as _reexport

__all__ = _reexport(globals(), "wkz_renderers.tokenizers")
