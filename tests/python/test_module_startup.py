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


def test_importing_the_package_imports_its_public_submodules():
    result = run_python(
        "import sys, types, torch, wkz_renderers\n"
        "for name in ('chat', 'parse_errors', 'renderers', 'tokenizers', 'v0'):\n"
        "    module = getattr(wkz_renderers, name)\n"
        "    assert isinstance(module, types.ModuleType) and sys.modules['wkz_renderers.' + name] is module, name\n"
        "print(wkz_renderers.renderers.Qwen3.__module__, wkz_renderers.chat.Text('x').text)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["wkz_renderers.renderers", "x"]


FRAMEWORK_NAMES = [
    "_ParserBase", "_RendererBase",
    "_DeepSeekParser", "DeepSeekV3", "DeepSeekR1", "DeepSeekV31", "DeepSeekV4", "DeepSeekV41",
    "_HarmonyParser", "GptOss",
    "_GlmParser", "Glm52", "Glm53", "Glm53Flash",
    "_KimiParser", "KimiK2", "KimiK25",
    "_Qwen3Parser", "Qwen3", "Qwen35", "Qwen38", "Nemotron3",
    "Renderer", "Parser", "ParseError", "_dmel_to_tensor_container_bytes",
]


def test_all_lists_every_added_name_once_in_registration_order():
    names = list(_wkz_renderers.__all__)
    assert len(names) == len(set(names))
    assert all(hasattr(_wkz_renderers, name) for name in names)
    assert names[-len(FRAMEWORK_NAMES):] == FRAMEWORK_NAMES
    assert names.index("Tokenizer") < names.index("_ParserBase")


def test_second_module_execution_adds_the_same_classes():
    result = run_python(
        "import sys, torch\n"
        "from wkz_renderers import _wkz_renderers as first\n"
        "del sys.modules['wkz_renderers._wkz_renderers']\n"
        "import importlib\n"
        "second = importlib.import_module('wkz_renderers._wkz_renderers')\n"
        "assert second is not first\n"
        "assert second.__all__ == first.__all__, (second.__all__, first.__all__)\n"
        "function = '_dmel_to_tensor_container_bytes'\n"
        "assert all(getattr(second, n) is getattr(first, n) for n in first.__all__ if n != function)\n"
        "print(getattr(second, function).__self__ is second)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
