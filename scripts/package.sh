#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the three Debian packages (tarvik-sms, tarvik-sms-send,
# tarvik-gateway-demo) from a fresh build directory with the distribution's
# hardening flags, then checks them with scripts/check-packages.sh.
#   scripts/package.sh [--no-check] [--jobs N]   the packages land in build-package/
# --jobs: build jobs (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.bash

check=1
while (($#)); do
  case "$1" in
    --no-check) check=0; shift ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -h|--help) sed -n '3,7p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
use_jobs package.sh

scripts/setup-deps.sh package
build=build-package

# The flags Debian builds its packages with: fortified functions, stack
# protector, full RELRO with immediate binding (PIE is the compiler's
# default).  CMake reads no CPPFLAGS, so they go with the compiler flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
# The manual pages carry the release's date, not today's.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -STimestamp)
export SOURCE_DATE_EPOCH

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DTARVIK_MAN=ON \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_STRIP="$PWD/packaging/deb-strip.sh" >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)

debs=("$build"/*.deb)
printf 'package.sh: built %s\n' "${debs[@]}"
if ((check)); then
  scripts/check-packages.sh "${debs[@]}"
fi
