#!/usr/bin/env bash
# The installed picarello-convert, run from an unrelated folder with a clean environment:
# it converts, and its failure lines follow the locale variables (German from the
# installed catalog, English without one). The same from a copy of the tree moved to
# another prefix.
#   cli_run.sh ROOT WORKDIR
set -euo pipefail
root=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work/run" "$work/moved"
ffmpeg -loglevel error -y -f lavfi -i "testsrc=size=40x30" -frames:v 1 "$work/run/in.png"
cp -a "$root/." "$work/moved/prefix"

# Each case: environment, then the expected failure line for an existing destination.
exists_en="picarello-convert: in.png: out.png exists; use -y to replace it"
exists_de="picarello-convert: in.png: out.png gibt es schon; mit -y wird es ersetzt"
cases=(
  "LANG=C|$exists_en"
  "LANG=de_DE.UTF-8|$exists_de"
  "LANG=de_AT.UTF-8|$exists_de"
  "LC_MESSAGES=de_CH.UTF-8|$exists_de"
  "LANG=fr_FR.UTF-8 LANGUAGE=it:de|$exists_de"
  "LANG=de_DE.UTF-8 LC_ALL=C|$exists_en"
  "LANG=fr_FR.UTF-8|$exists_en"
)
for program in "$root/bin/picarello-convert" "$work/moved/prefix/bin/picarello-convert"; do
  cd "$work/run"
  rm -f out.png
  env -i "$program" -W 20 in.png out.png || fail "$program did not convert"
  [ "$(file -b out.png | cut -d, -f1-2)" = "PNG image data, 20 x 15" ] || fail "out.png: $(file -b out.png)"
  for case in "${cases[@]}"; do
    environment=${case%%|*}
    expected=${case#*|}
    # shellcheck disable=SC2086
    actual=$(env -i $environment "$program" in.png out.png 2>&1 >/dev/null) && fail "$environment: no failure"
    [ "$actual" = "$expected" ] || fail "$environment: got '$actual', want '$expected'"
  done
  actual=$(env -i LANG=de_DE.UTF-8 "$program" -W 1 in.png tiny.png 2>&1) && fail "-W 1 succeeded"
  [ "$actual" = "picarello-convert: in.png: die Größe ergibt 1 x 0 Pixel (Quelle 40 x 30); nichts geschrieben" ] ||
    fail "German size failure: $actual"
done
python3 "$here/make_samples.py" "$here/../picture/data" "$work/samples"
bash "$here/convert_families.sh" "$root/bin/picarello-convert" "$work/samples" "$work/families"
bash "$here/convert_families.sh" "$work/moved/prefix/bin/picarello-convert" "$work/samples" \
  "$work/families-moved"
echo "installed and moved picarello-convert: ok"
