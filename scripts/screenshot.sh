#!/usr/bin/env bash
# Starts the program under a virtual X server with a sample picture loaded and saves a
# screenshot of each tab: docs/main-tab.png and docs/options-tab.png; then starts it with a
# batch of pictures and saves docs/batch-progress.png while they are converted.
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

# A batch: the pictures as arguments; Alt+C converts, and with no destination yet it opens
# the folder requester, where the folder is typed.
mkdir -p "$work/batch" "$work/out"
for i in $(seq 1 6); do
  ffmpeg -loglevel error -y -f lavfi \
    -i "mandelbrot=size=2400x1800:start_scale=$(awk "BEGIN { print 3 / $i }"):end_pts=1" \
    -frames:v 1 "$work/batch/fractal-$i-a.png"
  for copy in b c d e f g h; do cp "$work/batch/fractal-$i-a.png" "$work/batch/fractal-$i-$copy.png"; done
done
(cd "$work/batch" && exec "$repo/build/bin/picarello" fractal-*.png) &
program=$!
window=$(xdotool search --sync --onlyvisible --name '^Picarello$' | head -n 1)
sleep 1
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers alt+c
sleep 1
xdotool type --delay 5 "$work/out"
xdotool key --clearmodifiers Return
sleep 1
grab docs/batch-progress.png
# The batch ends in one requester; Return closes it.
for _ in $(seq 1 240); do
  [ "$(xdotool search --onlyvisible --name '^Picarello$' | wc -l)" -gt 1 ] && break
  sleep 0.5
done
sleep 0.5
xdotool key --clearmodifiers Return
sleep 0.5
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers ctrl+q
wait "$program"
echo "saved docs/main-tab.png, docs/options-tab.png and docs/batch-progress.png" \
  "($(ls "$work/out" | wc -l) of 48 pictures written)"
