"""Writes every Python program of README.md into a directory, each under the
file name its first line gives (`# declare_tools.py`), the Example section's
code as readme_example.py, so that tools/check_types.sh checks them with
mypy --strict as a user who copies them would.

  .venv/bin/python tools/readme_programs.py DIR
"""

import pathlib
import re
import sys

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def programs(text):
    """(file name, code) of every ```python block of the README."""
    found = []
    for block in re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S):
        named = re.fullmatch(r"# ([\w.-]+\.py)", block.splitlines()[0])
        found.append((named.group(1) if named else "readme_example.py", block))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    found = programs(README.read_text(encoding="utf-8"))
    names = [name for name, _ in found]
    if not found or len(set(names)) != len(names):
        sys.exit(f"readme_programs: expected Python programs with distinct file names in README.md, found {names}")
    for name, code in found:
        (out / name).write_text(code, encoding="utf-8")
    print(f"readme_programs: {', '.join(names)}")


if __name__ == "__main__":
    main()
