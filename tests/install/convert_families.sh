#!/usr/bin/env bash
# One picture of every family the desktop entry offers to open, converted by an installed
# picarello-convert run from an unrelated folder with a clean environment: each must become
# a PNG of its own size, whichever library (or module) reads it; then one picture written in
# every format.
#   convert_families.sh PROGRAM SAMPLES_DIR WORKDIR
set -euo pipefail
program=$1
samples=$2
work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
cd "$work"
env -i "$program" -f iff "$samples/source.png" picture.iff || fail "$program cannot write IFF"
cp "$samples"/picture.* .
while IFS='|' read -r source size; do
  env -i "$program" -y "$source" out.png 2>err.txt || fail "$source: $(cat err.txt)"
  [ "$(file -b out.png | cut -d, -f1-2)" = "PNG image data, $size" ] ||
    fail "$source became $(file -b out.png)"
done < <(cat "$samples/sizes.txt"; echo "picture.iff|40 x 30")
# And every format it writes, the writer module's among them.
for format in iff jpeg png html webp avif jxl tiff; do
  env -i "$program" -y -f "$format" "$samples/source.png" "out.$format" 2>err.txt ||
    fail "cannot write $format: $(cat err.txt)"
  [ -s "out.$format" ] || fail "out.$format is empty"
done
echo "$(ls picture.* | wc -l) families read and 8 formats written by $program: ok"
