#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the three Debian packages (tarvik-sms, tarvik-sms-send,
# tarvik-gateway-demo) from the source package in debian/, then checks them.
#   scripts/package.sh [--no-check] [--jobs N]   everything lands in build-package/
# --jobs: build jobs (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores)
# The tree is copied to build-package/src first (dpkg-buildpackage writes
# its results beside the tree it builds), the binary packages are built
# there with dpkg-buildpackage -us -uc -b and the source package from a
# clean copy; scripts/check-packages.sh then runs lintian on both and checks
# the packages, and autopkgtest runs debian/tests on this machine (the null
# runner, as root: it installs the packages, and they are purged again).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.bash

check=1
while (($#)); do
  case "$1" in
    --no-check) check=0; shift ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -h|--help) sed -n '3,13p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
use_jobs package.sh

scripts/setup-deps.sh package
out=build-package
rm -rf "$out"
mkdir -p "$out/src"

# The tree as it is, without what Git ignores (the build directories):
# the committed files, changed or not, and new ones not yet added.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
    tar --null --files-from=- -cf - | tar -xf - -C "$out/src"
else
  tar --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$out/src"
fi

# The source package, from the clean copy (a native package: one tarball).
(cd "$out" && dpkg-source --build src >dpkg-source.log 2>&1) ||
  { cat "$out/dpkg-source.log" >&2; echo "package.sh: dpkg-source failed" >&2; exit 1; }

# The binary packages.  The test suite does not run here: scripts/test.sh
# runs it on the same sources, under the sanitizers too; debian/rules runs
# it whenever a build is made without nocheck.
log=$out/build.log
echo "package.sh: dpkg-buildpackage -us -uc -b in $out/src (log: $log)"
if ! (cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b -Pnocheck) >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package.sh: the package build failed; the whole log is in $log" >&2
  exit 1
fi
changes=("$out"/*.changes)
dsc=("$out"/*.dsc)
printf 'package.sh: built %s\n' "$out"/*.deb "${dsc[@]}"
((check)) || exit 0

scripts/check-packages.sh "${changes[@]}" "${dsc[@]}"

# autopkgtest with the null runner installs the packages on this machine;
# those that were not installed before are purged afterwards.
if [[ $(id -u) -ne 0 ]]; then
  echo "package.sh: not root, so autopkgtest does not run (check-packages ran its test on the packages' programs)"
  exit 0
fi
packages=(tarvik-sms tarvik-sms-send tarvik-gateway-demo)
installed=()
for package in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true) == "install ok installed" ]] &&
    installed+=("$package")
done
echo "== autopkgtest (null runner): debian/tests on the installed packages"
status=0
autopkgtest --output-dir "$out/autopkgtest" "${changes[@]}" "${dsc[@]}" -- null \
  >"$out/autopkgtest.log" 2>&1 || status=$?
# Its summary: one line a test.
sed -n '/@@@ summary$/,$p' "$out/autopkgtest.log" | grep -E '^[a-z0-9-]+ +(PASS|FAIL|SKIP|FLAKY)' |
  sed 's/^/  /' || true
purge=()
for package in "${packages[@]}"; do
  [[ " ${installed[*]} " == *" $package "* ]] || purge+=("$package")
done
if ((${#purge[@]})); then
  dpkg --purge "${purge[@]}" >/dev/null 2>&1 || true
fi
if ((status != 0)); then
  tail -n 40 "$out/autopkgtest.log" >&2
  echo "package.sh: autopkgtest failed (exit status $status); its log is in $out/autopkgtest.log" >&2
  exit 1
fi
echo "package.sh: the packages are built and checked"
