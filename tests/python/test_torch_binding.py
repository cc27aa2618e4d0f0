import subprocess
import sys

EXPECTED_NO_TORCH = (
    "wkz_renderers: could not bind libtorch's stable ABI (load error: no resident libtorch_cpu.so found; "
    "is `torch` imported in this process?). Ensure `torch` is importable."
)


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def test_import_without_torch_names_the_load_error_and_loads_no_libtorch():
    result = run_python(
        "import sys\n"
        "try:\n"
        "    import wkz_renderers\n"
        "except RuntimeError as e:\n"
        "    print(str(e))\n"
        "    maps = open('/proc/self/maps').read()\n"
        "    assert 'libtorch_cpu.so' not in maps, 'the binding must never load libtorch itself'\n"
        "    sys.exit(3)\n"
    )
    assert result.returncode == 3, result.stderr
    assert result.stdout.strip() == EXPECTED_NO_TORCH


def test_failed_import_can_be_retried_after_torch_is_imported():
    result = run_python(
        "try:\n"
        "    import wkz_renderers\n"
        "except RuntimeError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('import without torch succeeded')\n"
        "import sys\n"
        "for name in [n for n in sys.modules if n.startswith('wkz_renderers')]:\n"
        "    del sys.modules[name]\n"
        "import torch\n"
        "import wkz_renderers\n"
        "print('bound')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "bound"


def test_import_after_torch_binds_every_entry_point():
    # Binding looks up all 37 entry points; a missing one would fail the import.
    result = run_python("import torch, wkz_renderers, wkz_renderers._wkz_renderers; print('ok')")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
