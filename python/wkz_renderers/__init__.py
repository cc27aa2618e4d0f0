"""Chat conversations to exact model token sequences, and sampled tokens back to messages.

`torch` must be imported before this package: the native module attaches to the
libtorch that `torch` has loaded.
"""

from wkz_renderers import _wkz_renderers
from wkz_renderers._wkz_renderers import *  # noqa: F401,F403

__all__ = list(_wkz_renderers.__all__) if hasattr(_wkz_renderers, "__all__") else []
