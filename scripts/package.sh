#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the three Debian packages (tarvik-sms, tarvik-sms-send,
# tarvik-gateway-demo) from a fresh build directory with the distribution's
# hardening flags, then checks them with scripts/check-packages.sh.
#   scripts/package.sh [--no-check]    the packages land in build-package/
set -euo pipefail
cd "$(dirname "$0")/.."

check=1
for arg in "$@"; do
  case "$arg" in
    --no-check) check=0 ;;
    -h|--help) sed -n '3,6p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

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
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)

debs=("$build"/*.deb)
printf 'package.sh: built %s\n' "${debs[@]}"
if ((check)); then
  scripts/check-packages.sh "${debs[@]}"
fi
