#!/usr/bin/env bash
# The installed window program opened with a file, as "Open With" starts it, from a folder
# of its own, and the conversion done from the keyboard on a virtual X display: Convert
# (Alt+C) asks for the destination, its name is typed, Return; the Finished requester is
# closed with Return and the program with Ctrl+Q. A file that is no picture gets the load
# error requester instead; two files are a batch into a folder; an option the program does
# not know is a usage error.
#   window_run.sh PROGRAM WORKDIR   (run on an X display: with_xvfb.sh)
set -euo pipefail
program=$1
work=$2
rm -rf "$work" && mkdir -p "$work/pictures" "$work/elsewhere"
ffmpeg -loglevel error -y -f lavfi -i "testsrc=size=64x48" -frames:v 1 "$work/pictures/open me.png"
echo "no picture" > "$work/pictures/notes.png"
cd "$work/elsewhere"

find_window() {  # NAME: waits up to 20 s for a visible window of that title
  local id
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before its window showed" >&2; return 1; }
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  echo "no window named $1" >&2
  return 1
}

# A second window of the program's title: a requester. Waits up to 20 s for it.
find_requester() {
  local id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name '^Picarello$' 2>/dev/null | grep -vx "$window" | head -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  echo "no requester" >&2
  return 1
}

close_requester_and_quit() {
  xdotool windowfocus --sync "$1"
  xdotool key --clearmodifiers Return
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name '^Picarello$' 2>/dev/null | grep -qx "$1" || break
    sleep 0.2
  done
  xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers ctrl+q
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then echo "the program did not quit" >&2; exit 1; fi
  wait "$pid"
}

if "$program" --no-such-option 2>/dev/null; then echo "an unknown option was taken" >&2; exit 1; fi
"$program" --version | grep -qE "^picarello [0-9]" || { echo "no version" >&2; exit 1; }

"$program" ../pictures/notes.png &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
window=$(find_window '^Picarello$')
close_requester_and_quit "$(find_requester)"
echo "a file that is no picture gets a requester"

# Qt's own options are Qt's.
"$program" -style Fusion "../pictures/open me.png" &
pid=$!
window=$(find_window '^Picarello$')
xdotool windowfocus --sync "$window"
sleep 0.5
xdotool key --clearmodifiers alt+c
dialog=$(find_window '^Select Filename$')
xdotool windowfocus --sync "$dialog"
sleep 0.3
xdotool type --delay 5 "$work/out.iff"
xdotool key --clearmodifiers Return

for _ in $(seq 100); do [ -s "$work/out.iff" ] && break; sleep 0.2; done
[ -s "$work/out.iff" ] || { echo "nothing written" >&2; exit 1; }
close_requester_and_quit "$(find_requester)"  # Finished
trap - EXIT

# The file is the whole 64 x 48 source as IFF ILBM.
header=$(od -A n -t x1 -j 0 -N 12 "$work/out.iff" | tr -d ' \n')
case $header in 464f524d????????494c424d) ;; *) echo "not an ILBM: $header" >&2; exit 1 ;; esac
size=$(od -A n -t u1 -j 20 -N 4 "$work/out.iff" | awk '{print $1 * 256 + $2 "x" $3 * 256 + $4}')
[ "$size" = "64x48" ] || { echo "BMHD says $size" >&2; exit 1; }
echo "converted from the keyboard: $size"

# Several files are one batch: Convert asks for a folder, each picture goes into it under its
# own name, and one requester ends it.
mkdir -p "$work/batch"
"$program" "../pictures/open me.png" ../pictures/notes.png &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
window=$(find_window '^Picarello$')
xdotool windowfocus --sync "$window"
sleep 0.5
xdotool key --clearmodifiers alt+c
dialog=$(find_window '^Select Folder$')
xdotool windowfocus --sync "$dialog"
sleep 0.3
xdotool type --delay 5 "$work/batch"
xdotool key --clearmodifiers Return
for _ in $(seq 100); do [ -s "$work/batch/open me.iff" ] && break; sleep 0.2; done
[ -s "$work/batch/open me.iff" ] || { echo "the batch wrote nothing" >&2; exit 1; }
close_requester_and_quit "$(find_requester)"  # the batch's summary
trap - EXIT
[ "$(ls "$work/batch")" = "open me.iff" ] || { echo "the batch wrote $(ls "$work/batch")" >&2; exit 1; }
echo "a batch from the keyboard"
