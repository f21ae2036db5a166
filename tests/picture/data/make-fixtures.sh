#!/usr/bin/env bash
# Remakes the HEIF, AVIF and JPEG XL fixtures of the decoder tests with Debian's encoders
# (libheif-examples, libavif-bin, libjxl-tools; ffmpeg for one animation). Every source is
# the tests' 7 x 5 picture (fixtures::pixel), with alpha (x * 37 + y * 71) % 256 where it
# has one; wide.icc is a matrix display profile with wider primaries and gamma 2.2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$here/make_sources.py"
cp wide.icc "$here/"

# HEVC lossless; the RGB to YCbCr step around it rounds by at most 1.
heif-enc -L -p chroma=444 rgb.png -o "$here/rgb.heic" >/dev/null
heif-enc -L -p chroma=444 rgba.png -o "$here/rgba.heic" >/dev/null
heif-enc -L -p chroma=444 icc.png -o "$here/icc.heic" >/dev/null
# Colours stored premultiplied by their alpha, and flagged so.
heif-enc -L -p chroma=444 --premultiplied-alpha premultiplied.png -o "$here/premultiplied.heic" >/dev/null

avifenc -l rgb.png "$here/rgb.avif" >/dev/null
avifenc -l rgba.png "$here/rgba.avif" >/dev/null
avifenc -l icc.png "$here/icc.avif" >/dev/null
# Turned a quarter clockwise by irot, with an EXIF orientation 6 that says the same.
avifenc -l --irot 3 --exif exif6.tif rgb.png "$here/turned.avif" >/dev/null

cjxl -d 0 rgb.png "$here/rgb.jxl" >/dev/null 2>&1
cjxl -d 0 --container=1 rgb.png "$here/rgb-container.jxl" >/dev/null 2>&1
cjxl -d 0 rgba.png "$here/rgba.jxl" >/dev/null 2>&1
cjxl -d 0 icc.png "$here/icc.jxl" >/dev/null 2>&1
# cjxl turns the PNG's EXIF orientation 6 into the codestream's orientation.
cjxl -d 0 exif6.png "$here/turned.jxl" >/dev/null 2>&1
# Lossy, for the colour-managed (XYB) path; within a stated PSNR of the source.
cjxl -d 1 rgb.png "$here/lossy.jxl" >/dev/null 2>&1

# Display P3 named by nclx code points (primaries 12, sRGB curve 13, identity matrix 0).
avifenc -l --cicp 12/13/0 rgb.png "$here/p3.avif" >/dev/null

# Two frames, the source first: ffmpeg makes an APNG of them for cjxl.
cp rgb.png frame1.png
cp second-frame.png frame2.png
ffmpeg -loglevel error -y -framerate 2 -i frame%d.png -plays 0 -f apng animation.apng
cjxl -d 0 animation.apng "$here/animation.jxl" >/dev/null 2>&1
