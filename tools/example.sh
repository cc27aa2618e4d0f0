#!/usr/bin/env bash
# Sets up everything (tools/setup.sh, which shows each step it takes and the
# build's progress, or "setup: up to date"), then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
PYTHONPATH=python exec .venv/bin/python examples/example.py
