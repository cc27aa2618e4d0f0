"""The package's type stubs are those tools/gen_stubs.py writes from the module
as built: a class, member, signature or type-table change that was not
regenerated shows up here."""

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "tools" / "gen_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_stubs_are_the_generated_ones():
    generator = load_generator()
    stubs = generator.build_stubs()
    package = ROOT / "python" / "wkz_renderers"
    stale = [name for name, text in stubs.items() if (package / name).read_text() != text]
    assert not stale, f"regenerate with tools/gen_stubs.py: {stale}"
    assert (package / "py.typed").exists()
    # Every stub file in the package is one the generator writes.
    assert {p.name for p in package.glob("*.pyi")} == set(stubs)

