#!/usr/bin/env bash
# Starts the program under a virtual X server with a sample picture loaded and saves a
# screenshot of each tab: docs/main-tab.png and docs/options-tab.png.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build >/dev/null
  cmake --build build -j "$(nproc)" --target picarello picarello_gfx >/dev/null
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inside
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample="$work/mandelbrot.png"
ffmpeg -loglevel error -y -f lavfi -i "mandelbrot=size=640x480:end_pts=1" -frames:v 1 "$sample"

# PICARELLO_SOURCE takes the picture as the source at start, as if dropped on the window.
# Started in the sample's folder, the source field shows just the file name.
repo=$PWD
(cd "$work" && PICARELLO_SOURCE=mandelbrot.png exec "$repo/build/bin/picarello") &
program=$!
window=$(xdotool search --sync --onlyvisible --name '^Picarello$' | head -n 1)
sleep 1

grab() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${WIDTH}x${HEIGHT}" \
    -i "${DISPLAY}+${X},${Y}" -frames:v 1 "$1"
}

mkdir -p docs
xdotool windowfocus --sync "$window"
grab docs/main-tab.png
xdotool key --clearmodifiers alt+o
sleep 0.5
grab docs/options-tab.png
xdotool key --clearmodifiers ctrl+q
wait "$program"
echo "saved docs/main-tab.png and docs/options-tab.png"
