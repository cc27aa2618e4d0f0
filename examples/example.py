"""The main job of wkz_renderers, end to end."""

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

import wkz_renderers
from wkz_renderers import _wkz_renderers

print(_wkz_renderers.__doc__)
print("exported names:", len(getattr(_wkz_renderers, "__all__", [])))
