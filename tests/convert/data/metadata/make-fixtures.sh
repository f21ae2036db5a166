#!/usr/bin/env bash
# Remakes the camera photos of the metadata tests, one per container that carries EXIF and
# XMP: a small picture each, given by exiftool the same camera data as the JPEG the tests
# make themselves (camera, date, GPS, the place in XMP, Orientation 6, a thumbnail).
# Needs ImageMagick, webp, libavif-bin, libjxl-tools and exiftool; the HEIC comes from the
# decoder tests' fixture, as Debian 12's heif-enc is not needed for anything else.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
convert -size 64x48 gradient:red-blue -depth 8 base.png
convert -size 8x6 xc:green thumb.jpg
cwebp -quiet -lossless base.png -o camera.webp
cp "$here/../../../picture/data/rgb.heic" camera.heic
avifenc -l base.png camera.avif >/dev/null
cjxl -d 0 base.png camera.jxl >/dev/null 2>&1
convert base.png -compress none camera.tif
convert base.png camera.psd
python3 "$here/make_dng.py" camera.dng
cp base.png camera.png
convert base.png camera.jpg
for f in camera.*; do
  # -m: exiftool wraps a bare JPEG XL codestream in its container, and says so.
  exiftool -q -m -overwrite_original -n -Make=Acme -Model='Model 7' \
    -DateTimeOriginal='2024:05:06 07:08:09' -Orientation=6 \
    -ExifImageWidth=4000 -ExifImageHeight=3000 -ColorSpace=65535 \
    -GPSLatitude=48.137 -GPSLatitudeRef=N -GPSLongitude=11.575 -GPSLongitudeRef=E \
    -XMP-dc:Description='The square' -XMP-photoshop:City=Munich -XMP-photoshop:State=Bavaria \
    -XMP-photoshop:Country=Germany -XMP-iptcCore:Location=Marienplatz \
    -XMP-exif:GPSLatitude=48.137 -XMP-tiff:Orientation=6 -XMP-exif:ExifImageWidth=4000 \
    -SubjectArea='10 20 30 40' '-ThumbnailImage<=thumb.jpg' "$f"
done
# The PNG has an eXIf chunk; the other keeps the JPEG's blocks as zTXt raw profiles.
{ printf 'Exif\0\0'; exiftool -b -EXIF camera.jpg; } >exif.bin
exiftool -b -XMP camera.jpg >xmp.bin
python3 "$here/make_raw_profile_png.py" base.png exif.bin xmp.bin camera-raw-profile.png
rm camera.jpg
cp camera* "$here/"
