import subprocess
import sys

import wkz_renderers
from wkz_renderers import _wkz_renderers


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def test_import_without_torch_fails_with_binding_error():
    result = run_python(
        "import sys\n"
        "try:\n"
        "    import wkz_renderers\n"
        "except RuntimeError as e:\n"
        "    print(str(e))\n"
        "    sys.exit(3)\n"
        "assert 'torch' not in sys.modules\n"
    )
    assert result.returncode == 3, result.stderr
    text = result.stdout.strip()
    assert text == (
        "wkz_renderers: could not bind libtorch's stable ABI (load error: no resident libtorch_cpu.so found; "
        "is `torch` imported in this process?). Ensure `torch` is importable."
    )


def test_import_after_torch_succeeds_and_documents_module():
    result = run_python("import torch, wkz_renderers; print(wkz_renderers._wkz_renderers.__name__)")
    assert result.returncode == 0, result.stderr
    assert _wkz_renderers.__doc__ == "wkz_renderers._wkz_renderers - Native extension module for public chat types"
    assert _wkz_renderers.__name__ == "wkz_renderers._wkz_renderers"


def test_public_submodules_import():
    import wkz_renderers.chat
    import wkz_renderers.parse_errors
    import wkz_renderers.renderers
    import wkz_renderers.tokenizers
    import wkz_renderers.v0  # noqa: F401
