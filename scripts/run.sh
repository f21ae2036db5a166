#!/usr/bin/env bash
# Installs what is needed, builds, and starts the Picarello window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/picarello
