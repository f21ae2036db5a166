#!/bin/bash
# The repaint probe (bench/repaint_probe/repaint_probe.cpp) under an X server of its own:
# how long the window leaves an uncovered part unpainted while it loads and converts a
# 6000 x 4000 PNG.
#   bash bench/repaint_probe.sh [BUILD_DIR]      (default: build)
set -euo pipefail
build=${1:-build}
program=$(realpath "$build/bin/picarello")
probe=$(realpath "$build/bin/bench_repaint_probe")
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp &
xvfb=$!
for _ in $(seq 100); do
  DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 && break
  sleep 0.05
done
DISPLAY=$display QT_QPA_PLATFORM=xcb "$probe" "$program" "$work"
