#!/usr/bin/env bash
# Installs what is needed, builds, and starts the Picarello window.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "run.sh: installing the packages Picarello needs (once: a minute or two)"
bash scripts/install-deps.sh
echo "run.sh: building the window and picarello-convert in build/"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target picarello picarello-convert
echo "run.sh: starting build/bin/picarello"
exec build/bin/picarello
