#!/usr/bin/env bash
# Sets up everything (tools/setup.sh), then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh >/dev/null
PYTHONPATH=python exec .venv/bin/python examples/example.py
