#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Picarello needs.
# Idempotent: quiet and quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-image-formats-plugins qt6-l10n-tools qt6-tools-dev-tools
  libqt6svg6
  libpng-dev libisal-dev libjpeg62-turbo-dev libtiff-dev zlib1g-dev liblcms2-dev libgs-common
  libheif-dev libjxl-dev libraw-dev libexiv2-dev nettle-dev libbrotli-dev
  libwebp-dev libavif-dev libaom-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev libomp-dev
  ffmpeg netpbm libjpeg-turbo-progs libimage-exiftool-perl python3
  webp libavif-bin libjxl-tools libtiff-tools liblcms2-utils python3-pil pngcheck
  acl attr
  qt6-translations-l10n
  xvfb xauth xdotool
  desktop-file-utils appstream mandoc lintian shared-mime-info bash-completion
  dpkg-dev fakeroot file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps.sh: installing ${#missing[@]} packages: ${missing[*]}" >&2
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
