#!/usr/bin/env bash
# The installed tree: every file in its place, and each desktop file clean under its
# validator (desktop-file-validate, appstreamcli, mandoc), with MIME type names the shared
# MIME database knows, the same list in the desktop entry and the metainfo, and an icon of
# the entry's name at every size.
#   check_tree.sh ROOT   (the installed prefix, e.g. $DESTDIR/opt/picarello)
set -euo pipefail
root=$1
id=org.picarello.Picarello
fail() { echo "FAIL: $*" >&2; exit 1; }

expected=(
  bin/picarello
  bin/picarello-convert
  share/picarello/gfx/preview
  share/picarello/gfx/logo
  share/picarello/catalogs/de/Picarello.catalog
  share/applications/$id.desktop
  share/metainfo/$id.metainfo.xml
  share/icons/hicolor/scalable/apps/$id.svg
  share/man/man1/picarello.1.gz
  share/man/man1/picarello-convert.1.gz
  share/bash-completion/completions/picarello-convert
  share/doc/picarello/copyright
  share/doc/picarello/changelog.gz
)
sizes=(16 24 32 48 64 128 256)
for size in "${sizes[@]}"; do expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png"); done
# The Qt module, in the library folder the build was configured with (lib/ or lib/<multiarch>/).
module=$(cd "$root" && find lib -path '*/picarello/picarello-qt-reader.so' 2>/dev/null | head -n 1)
[ -n "$module" ] || fail "missing lib/picarello/picarello-qt-reader.so"
tiff_module=$(cd "$root" && find lib -path '*/picarello/picarello-tiff-reader.so' 2>/dev/null | head -n 1)
[ -n "$tiff_module" ] || fail "missing lib/picarello/picarello-tiff-reader.so"
expected+=("$tiff_module")
expected+=("$module" "$(dirname "$module")/picarello-writers.so"
           "$(dirname "$module")/picarello-metadata.so")
for f in "${expected[@]}"; do [ -f "$root/$f" ] || fail "missing $f"; done
[ -x "$root/bin/picarello" ] && [ -x "$root/bin/picarello-convert" ] || fail "programs not executable"
# Nothing else: no test programs or build leftovers.
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$wanted" ] || fail "unexpected files: $(comm -23 <(echo "$actual") <(echo "$wanted") | tr '\n' ' ')"

for size in "${sizes[@]}"; do
  file "$root/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA" ||
    fail "icon $size is not a $size x $size RGBA PNG"
done
grep -q '<svg ' "$root/share/icons/hicolor/scalable/apps/$id.svg" || fail "scalable icon is no SVG"

desktop=$root/share/applications/$id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate says: $out"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Icon)" = "$id" ] || fail "Icon= is not $id"
[ "$(entry Exec)" = "picarello %F" ] || fail "Exec= does not take files"
[ "$(entry 'GenericName\[de\]')" = "Bildkonverter" ] || fail "no German GenericName"

mimes=$(entry MimeType | tr ';' '\n' | sed '/^$/d' | sort)
for required in image/png image/jpeg image/gif image/bmp image/tiff image/webp image/x-ilbm \
  image/x-portable-pixmap image/x-tga image/vnd.microsoft.icon image/x-xpixmap image/x-xbitmap \
  image/heif image/avif image/jxl image/x-adobe-dng image/x-canon-cr2 image/x-nikon-nef \
  image/x-sony-arw image/vnd.adobe.photoshop image/vnd.zbrush.pcx; do
  grep -qx "$required" <<<"$mimes" || fail "MimeType lacks $required"
done
for type in $mimes; do
  [ -f "/usr/share/mime/$type.xml" ] || fail "$type is not in the shared MIME database"
done

metainfo=$root/share/metainfo/$id.metainfo.xml
out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || fail "appstreamcli: $out"
media=$(sed -n 's|.*<mediatype>\(.*\)</mediatype>.*|\1|p' "$metainfo" | sort)
[ "$media" = "$mimes" ] || fail "metainfo mediatypes differ from the desktop entry's MimeType"
for binary in picarello picarello-convert; do
  grep -q "<binary>$binary</binary>" "$metainfo" || fail "metainfo does not provide $binary"
done
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "launchable"

for page in picarello picarello-convert; do
  out=$(mandoc -T lint -W error "$root/share/man/man1/$page.1.gz" 2>&1) || fail "mandoc $page: $out"
done
# The manual has an entry (an .It line) for every option the program's help lists.
help=$("$root/bin/picarello-convert" --help)
entries=$(zcat "$root/share/man/man1/picarello-convert.1.gz" | grep '^\.It ')
for option in $(grep -oE -- '--[a-z-]+' <<<"$help" | sort -u) $(grep -oE -- '(^| )-[a-zA-Z],' <<<"$help" | tr -d ' ,'); do
  grep -qE -- "Fl ${option#-}( |$)" <<<"$entries" || fail "picarello-convert(1) has no entry for $option"
done
echo "tree and validators: ok"
