#!/usr/bin/env bash
# The Debian package made from this build: its dependencies are computed, its files are the
# installed tree under /usr, and lintian finds no error in it.
#   deb_test.sh BUILD_DIR WORKDIR
set -euo pipefail
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/picarello_*.deb)

depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6widgets6 libqt6gui6 libpng16-16 libjpeg62-turbo libc6 qt6-image-formats-plugins \
  liblcms2-2 libisal2 libbrotli1; do
  grep -q "$package" <<<"$depends" || fail "Depends lacks $package: $depends"
done
dpkg-deb -x "$deb" "$work/root"
bash "$here/check_tree.sh" "$work/root/usr" >/dev/null
# The metainfo together with the desktop entry it launches, as software centres read them.
out=$(appstreamcli validate-tree --no-net "$work/root" 2>&1) || fail "appstreamcli validate-tree: $out"
file "$work/root/usr/bin/picarello" | grep -q ', stripped' || fail "picarello is not stripped"
# The package's programs find their module and files in the package's own tree.
python3 "$here/make_samples.py" "$here/../picture/data" "$work/samples"
bash "$here/convert_families.sh" "$work/root/usr/bin/picarello-convert" "$work/samples" "$work/families"

# lintian exits non-zero on errors; warnings are shown.
lintian --info "$deb"
echo "package: ok ($(basename "$deb"))"
