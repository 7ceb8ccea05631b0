#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running tarnivolk needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git python3 ccache clang-format
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the PNG benchmark compares our writer with libpng
  libpng-dev
  # libjpeg decodes the JPEGs whose sampling TurboJPEG has no type for; the image tests write CMYK JPEGs
  # with it, as print programs do, and compare with djpeg's decode
  libjpeg62-turbo-dev libjpeg-turbo-progs
  # base
  libexpected-dev libspdlog-dev libfmt-dev
  # text, fonts, highlighting
  libfontconfig-dev libfreetype-dev libharfbuzz-dev libpango1.0-dev libkf5syntaxhighlighting-dev
  # raster, PDF, SVG, images, archives
  libcairo2-dev librsvg2-dev libxml2-dev libpugixml-dev libdeflate-dev libspng-dev libturbojpeg0-dev
  liblcms2-dev
  libzip-dev libzstd-dev zlib1g-dev
  # configuration, command line, runtime
  libtomlplusplus-dev libcli11-dev libboost1.81-dev libtbb-dev
  # player window
  libsdl2-dev
  # the player looks at the Wayland compositor before SDL connects to it
  libwayland-dev
  # programs the tool runs and the tests use
  ffmpeg xvfb xauth poppler-utils qpdf imagemagick pngcheck
  # the page's editor, copied into web/dist by the build
  libjs-codemirror
  # the browser that loads the front end in the service tests, and what drives it
  chromium chromium-driver python3-selenium
  # driving and inspecting the player window under Xvfb, and a headless Wayland compositor
  xdotool x11-utils weston
  # load for the playback benchmark
  stress-ng
  # peak memory of the benchmarks (GNU time -v)
  time
  # rsvg-convert, the reference for the PDF size benchmark
  librsvg2-bin
  # fonts; fontTools regenerates the committed fixture fonts (tests/fixtures/fonts/make_fonts.py)
  fonts-dejavu-core fonts-noto-color-emoji python3-fonttools
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer's runtime
  clang libclang-rt-14-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
