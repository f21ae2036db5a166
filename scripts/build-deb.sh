#!/usr/bin/env bash
# Builds the Debian package picarello_<version>_<arch>.deb in build-deb/ with Debian's
# hardening flags, and checks it with lintian (errors fail the script; warnings are shown).
# Install it with: apt-get install ./build-deb/picarello_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release \
  -DPICARELLO_TESTS=OFF -DPICARELLO_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-deb -j "$(nproc)"
rm -f build-deb/picarello_*.deb
(cd build-deb && cpack -G DEB >/dev/null)
deb=$(ls build-deb/picarello_*.deb)
# lintian exits non-zero on errors only.
lintian --info "$deb"
echo "$deb"
