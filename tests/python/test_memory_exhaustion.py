"""Running out of memory inside the module is a MemoryError, never the end of
the process: every family's render_for_sft, render_for_completion, parse,
pickle and tokenizer encode, and the audio and dmel operations (rendering an
audio clip, making a DmelTokenSpan, its container bytes, pickle, JSON state and
tensor), run out of memory in a process of its own
(memory_exhaustion_runs.py), raise MemoryError, leave the objects they used as
they were, and the same process then renders, parses, pickles and encodes a
small conversation exactly as before.

Two ways of running out:
- an address-space cap (RLIMIT_AS) just above what the process maps, with
  workloads far beyond it: the module's own allocator and the C libraries it
  calls fail as on a full machine, wherever the workload happens to be;
- the test allocator table, preloaded so that it serves every block of the
  module, refusing the k-th block and all after it, then the k-th block alone,
  for every k an operation reaches: each allocation point of each operation
  fails, and no handler turns the failure into another error.
The address-space cap also makes libtorch's own allocations fail (the tensors
the dmel encoder and the dmel operations make); those are MemoryError too.
"""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import parse_corpus
import wkz_renderers

HERE = pathlib.Path(__file__).parent
RUNS = HERE / "memory_exhaustion_runs.py"
NATIVE = os.environ.get("WKZ_BIND_TESTING_DIR") or str(HERE / "native")
TABLE = os.path.join(NATIVE, "libwkz_test_allocator_table.so")
FAMILIES = [name for name, _, _ in parse_corpus.FAMILIES]


def run(*args):
    """The rows printed by a run; a run that ends any other way (an abort, a crash) fails here.
    The run imports the package this test imported, and the helpers beside this file."""
    package_root = pathlib.Path(wkz_renderers.__file__).resolve().parents[1]
    path = os.pathsep.join(filter(None, [str(package_root), str(HERE), os.environ.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, str(RUNS), *args], capture_output=True, text=True, timeout=1800,
                            env={**os.environ, "PYTHONPATH": path})
    assert result.returncode == 0, f"exit status {result.returncode}:\n{result.stderr[-4000:]}"
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def limit_rows():
    return run("limit")


@pytest.fixture(scope="module")
def table_rows():
    assert os.path.exists(TABLE), TABLE
    return run("table", TABLE)


@pytest.mark.parametrize("family", FAMILIES)
def test_running_out_of_address_space_is_a_memory_error(limit_rows, family):
    row = limit_rows[family]
    for operation in ("render_for_sft", "render_for_completion", "parse", "pickle", "encode"):
        assert row[operation] == "MemoryError", (operation, row[operation])
    # Twenty thousand short turns fit in what is mapped for some families.
    assert row["render_for_sft, 20000 turns"] in ("MemoryError", "completed")
    assert row["unchanged"], "a small conversation no longer gives what it gave before the failures"


@pytest.mark.parametrize("family", FAMILIES)
def test_every_allocation_point_fails_cleanly(table_rows, family):
    row = table_rows[family]
    for operation, outcome in row.items():
        assert outcome["problems"] == [], operation
        assert outcome["failures"] > 0, f"{operation}: no block of the module was refused"


def test_audio_and_dmel_running_out_of_address_space_is_a_memory_error(limit_rows):
    row = dict(limit_rows["audio"])
    assert row.pop("unchanged"), "the clip, the span or the restored span is not as before the failures"
    for operation, outcomes in row.items():
        for megabytes, outcome in outcomes.items():
            assert outcome in ("MemoryError", "completed"), (operation, megabytes, outcome)
    assert "MemoryError" in row["render"].values(), row["render"]


def test_audio_and_dmel_fail_cleanly_at_every_allocation_point(table_rows):
    for operation, outcome in table_rows["audio"].items():
        assert outcome["problems"] == [], operation
        assert outcome["failures"] > 0, f"{operation}: no block of the module was refused"


def test_objects_changed_in_place_are_as_before_after_a_failure(table_rows):
    for operation, outcome in table_rows["state"].items():
        assert outcome["problems"] == [], operation
        assert outcome["failures"] > 0, operation


def test_a_first_build_that_runs_out_is_built_again_by_the_next_call(table_rows):
    for tokenizer, outcome in table_rows["first builds"].items():
        assert outcome["problems"] == [], tokenizer
        assert outcome["failures"] == 5, tokenizer
