# The native module attaches to the libtorch that torch loaded, so torch comes first.
import torch  # noqa: F401
