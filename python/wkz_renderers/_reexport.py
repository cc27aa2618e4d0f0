"""Each public submodule re-exports the native names that declare it as their module."""

from wkz_renderers import _wkz_renderers


def reexport(namespace, module_name):
    names = []
    for name in getattr(_wkz_renderers, "__all__", ()):
        value = getattr(_wkz_renderers, name)
        if getattr(value, "__module__", None) == module_name:
            namespace[name] = value
            names.append(name)
    return names
