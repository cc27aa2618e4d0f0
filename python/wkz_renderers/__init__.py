"""Chat conversations to exact model token sequences, and sampled tokens back to messages.

`torch` must be imported before this package: the native module attaches to the
libtorch that `torch` has loaded.
"""

from wkz_renderers import _wkz_renderers
from wkz_renderers._wkz_renderers import *  # noqa: F401,F403

# The public submodules, so that `import wkz_renderers` alone reaches
# `wkz_renderers.renderers.Qwen3` and the rest. After the native module: without
# torch, its import error is the one raised.
from wkz_renderers import chat, parse_errors, renderers, tokenizers, v0  # noqa: E402,F401

__all__ = list(_wkz_renderers.__all__) if hasattr(_wkz_renderers, "__all__") else []
