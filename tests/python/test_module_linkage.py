"""The built module's links: FFmpeg is inside it (a private static build with
only the codecs it reads), so it needs no FFmpeg library nor any of the
hundred-odd libraries Debian's FFmpeg loads, and exports none of FFmpeg's
symbols to the libraries loaded beside it."""

import re
import subprocess
import sys
from pathlib import Path

from wkz_renderers import _wkz_renderers

MODULE = Path(_wkz_renderers.__file__)
# The shared libraries the module may need, by name without the version: the
# C and C++ runtimes, and PCRE2, ICU and zlib, which it uses itself.
ALLOWED_NEEDED = {"libc", "libm", "libstdc++", "libgcc_s", "libpcre2-8", "libicuuc", "libz"}
FFMPEG_LIBRARY = re.compile(r"^lib(av|sw|postproc)")


def soname_stem(name):
    return name.split(".so")[0]


def needed_libraries():
    dynamic = subprocess.run(["readelf", "-d", str(MODULE)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def test_the_module_needs_no_ffmpeg_library_and_nothing_ffmpeg_pulls_in():
    needed = needed_libraries()
    assert "libc.so.6" in needed  # the list was read
    assert [name for name in needed if FFMPEG_LIBRARY.match(name)] == []
    dynamic_loader = re.compile(r"^ld-linux")
    assert [name for name in needed if soname_stem(name) not in ALLOWED_NEEDED and not dynamic_loader.match(name)] == []


def test_the_module_exports_no_ffmpeg_symbol():
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(MODULE)], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    names = [line.split()[-1] for line in symbols if line.strip()]
    assert "PyInit__wkz_renderers" in names
    # FFmpeg's public (av*, swr_*) and internal (ff_*, avpriv_*) symbols; the
    # module's own are C++ names or PyInit.
    assert [name for name in names if re.match(r"^(av|ff_|swr_|swresample|postproc)", name)] == []
    assert [name for name in names if not (name.startswith("_Z") or name == "PyInit__wkz_renderers")] == []


def test_importing_the_module_loads_only_the_libraries_it_needs():
    code = (
        "import torch\n"
        "def mapped():\n"
        "    return {line.split()[5] for line in open('/proc/self/maps') if len(line.split()) >= 6 and '.so' in line}\n"
        "before = mapped()\n"
        "import wkz_renderers\n"
        "print('\\n'.join(sorted(mapped() - before)))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    loaded = [Path(path).name for path in result.stdout.split()]
    assert MODULE.name in loaded
    # ICU keeps its data in a library of its own.
    others = [name for name in loaded if name != MODULE.name
              and soname_stem(name) not in ALLOWED_NEEDED | {"libicudata"}]
    assert others == []
