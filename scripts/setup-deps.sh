#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that a task needs, and only those missing.
#   scripts/setup-deps.sh [run|test|package|bench|screenshot|all]...   (default: run)
# run:   build and run the programs and the demo gateway
# test:  run + the test suite, sanitizers, fuzzers, valgrind, and package
# package: run + building the Debian packages (debian/) and checking them
# bench: test + the benchmarks' reference libraries and tools (and an X server)
# screenshot: run + a virtual X server, a window manager and X tools
set -euo pipefail

run_pkgs=(cmake make g++ pkg-config qt6-base-dev libgl-dev libpng-dev libcpp-httplib-dev libssl-dev openssl fonts-noto-cjk)
test_pkgs=(libgtest-dev libgmock-dev desktop-file-utils clang libclang-rt-14-dev
           valgrind file
           # the window as a screen reader and a dock see it (tests/window/desktop_view.sh)
           xvfb x11-utils dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi)
package_pkgs=(dpkg-dev debhelper file scdoc lintian autopkgtest appstream desktop-file-utils bash-completion man-db
              groff-base)
bench_pkgs=(libcurl4-openssl-dev curl strace xvfb libxcb1-dev)
screenshot_pkgs=(xvfb xauth xdotool x11-utils imagemagick xfwm4 dbus)

want=()
[[ $# -eq 0 ]] && set -- run
for group in "$@"; do
  case "$group" in
    run) want+=("${run_pkgs[@]}") ;;
    test) want+=("${run_pkgs[@]}" "${test_pkgs[@]}" "${package_pkgs[@]}") ;;
    package) want+=("${run_pkgs[@]}" "${package_pkgs[@]}") ;;
    bench) want+=("${run_pkgs[@]}" "${test_pkgs[@]}" "${package_pkgs[@]}" "${bench_pkgs[@]}") ;;
    screenshot) want+=("${run_pkgs[@]}" "${screenshot_pkgs[@]}") ;;
    all) want+=("${run_pkgs[@]}" "${test_pkgs[@]}" "${package_pkgs[@]}" "${bench_pkgs[@]}"
                "${screenshot_pkgs[@]}") ;;
    *) echo "setup-deps: unknown group '$group' (run, test, package, bench, screenshot, all)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
# Drop duplicates, keep order.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')
((${#missing[@]})) || exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup-deps: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
echo "setup-deps: installing ${missing[*]}"
log=$(mktemp "${TMPDIR:-/tmp}/tarvik-setup-deps.XXXXXX")
if ! { "${as_root[@]}" apt-get update -qq &&
       "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "setup-deps: apt-get failed; its whole output is in $log" >&2
  exit 1
fi
rm -f "$log"
echo "setup-deps: done"
